# Rendering throughput beside FFmpeg's decode + scale floor, and the peak memory of GIF exports of
# 10 s and 60 s 1920x1080 recordings. Needs Xvfb the first time (it records its own movie).
add_executable(velko_render_bench ${CMAKE_CURRENT_LIST_DIR}/RenderBench.cpp)
target_compile_definitions(velko_render_bench PRIVATE VELKO_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
target_link_libraries(velko_render_bench PRIVATE velko_export velko_storage velko_timeline benchmark::benchmark)
