add_executable(CompositorTest
    ${CMAKE_CURRENT_LIST_DIR}/CompositorTest.cpp
    ${CMAKE_CURRENT_LIST_DIR}/CompositorPictureTest.cpp)
pkg_check_modules(VELKO_CAIRO_TEST REQUIRED IMPORTED_TARGET cairo pangocairo)
target_link_libraries(CompositorTest PRIVATE velko_compositor velko_test_support PkgConfig::VELKO_CAIRO_TEST GTest::gtest_main)
gtest_discover_tests(CompositorTest)
