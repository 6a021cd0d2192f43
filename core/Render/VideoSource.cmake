# The movie reader: FFmpeg demuxing, decoding and scaling behind our own types.
pkg_check_modules(VELKO_FFMPEG REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil libswscale)

add_library(velko_video STATIC ${CMAKE_CURRENT_LIST_DIR}/VideoSource.cpp)
target_link_libraries(velko_video PUBLIC velko_model PRIVATE PkgConfig::VELKO_FFMPEG Threads::Threads)
