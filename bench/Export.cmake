# Movie writer benchmarks: our APNG chunk writer beside FFmpeg's own apng encoder and muxer on the
# same frames, and the MP4 writer's frames per second.
pkg_check_modules(VELKO_BENCH_AV REQUIRED IMPORTED_TARGET libavformat libavcodec libavutil)
add_executable(velko_export_bench ${CMAKE_CURRENT_LIST_DIR}/ExportBench.cpp)
target_compile_definitions(velko_export_bench PRIVATE VELKO_SAMPLE="${PROJECT_SOURCE_DIR}/samples/terminal.mp4")
target_link_libraries(velko_export_bench PRIVATE velko_export PkgConfig::VELKO_BENCH_AV benchmark::benchmark)

# The WebP benchmark's decoder (bench/compare-webp): libwebp's animation decoder to raw frames.
pkg_check_modules(VELKO_BENCH_WEBPDEMUX REQUIRED IMPORTED_TARGET libwebpdemux)
add_executable(velko_webp_frames ${CMAKE_CURRENT_LIST_DIR}/WebPFrames.cpp)
target_link_libraries(velko_webp_frames PRIVATE PkgConfig::VELKO_BENCH_WEBPDEMUX velko_warnings)
