# Recording benchmark (run it through bench/record-bench.sh, which starts Xvfb and pins 2 cores).
pkg_check_modules(VELKO_BENCH_XCB REQUIRED IMPORTED_TARGET xcb)
add_executable(velko_record_bench ${CMAKE_CURRENT_LIST_DIR}/RecordBench.cpp)
target_link_libraries(velko_record_bench PRIVATE velko_capture PkgConfig::VELKO_BENCH_XCB)
# The portal path: a headless GNOME session from the tests' support code.
if(VELKO_TESTS)
    add_executable(velko_wayland_bench_session ${CMAKE_CURRENT_LIST_DIR}/WaylandBenchSession.cpp)
    target_link_libraries(velko_wayland_bench_session PRIVATE velko_capture velko_wayland_test_support)
endif()
