add_executable(VideoSourceTest ${CMAKE_CURRENT_LIST_DIR}/VideoSourceTest.cpp)
target_link_libraries(VideoSourceTest PRIVATE velko_video velko_test_support GTest::gtest_main)
gtest_discover_tests(VideoSourceTest DISCOVERY_TIMEOUT 60)
add_executable(VideoScaleTest ${CMAKE_CURRENT_LIST_DIR}/VideoScaleTest.cpp)
target_link_libraries(VideoScaleTest PRIVATE velko_video velko_test_support GTest::gtest_main)
gtest_discover_tests(VideoScaleTest DISCOVERY_TIMEOUT 60)

# Its own program: it replaces the global allocator to make one chosen allocation fail.
add_executable(VideoFrameOwnershipTest ${CMAKE_CURRENT_LIST_DIR}/VideoFrameOwnershipTest.cpp)
target_link_libraries(VideoFrameOwnershipTest PRIVATE velko_video velko_test_support GTest::gtest_main)
# GCC takes the replaced pair for mismatched once it inlines malloc and free into them.
target_compile_options(VideoFrameOwnershipTest PRIVATE -Wno-mismatched-new-delete)
gtest_discover_tests(VideoFrameOwnershipTest DISCOVERY_TIMEOUT 60)
