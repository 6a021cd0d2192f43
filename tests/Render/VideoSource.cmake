add_executable(VideoSourceTest ${CMAKE_CURRENT_LIST_DIR}/VideoSourceTest.cpp)
target_link_libraries(VideoSourceTest PRIVATE velko_video GTest::gtest_main)
gtest_discover_tests(VideoSourceTest DISCOVERY_TIMEOUT 60)
