# GIF codec benchmarks. giflib is the peer the LZW coder is measured against.
find_package(GIF REQUIRED)
add_executable(velko_gif_bench ${CMAKE_CURRENT_LIST_DIR}/GIFBench.cpp)
target_link_libraries(velko_gif_bench PRIVATE velko_gif GIF::GIF benchmark::benchmark)
add_executable(velko_gif_peak_memory ${CMAKE_CURRENT_LIST_DIR}/GIFPeakMemory.cpp)
target_link_libraries(velko_gif_peak_memory PRIVATE velko_gif)
