# The movie reader: FFmpeg demuxing, decoding and scaling behind our own types.
add_library(velko_video STATIC ${CMAKE_CURRENT_LIST_DIR}/VideoSource.cpp)
target_link_libraries(velko_video PUBLIC velko_model PRIVATE velko_ffmpeg Threads::Threads)
