# The compositor: Cairo for shapes and pictures, Pango for key captions.
pkg_check_modules(VELKO_CAIRO REQUIRED IMPORTED_TARGET cairo pangocairo)

add_library(velko_compositor STATIC ${CMAKE_CURRENT_LIST_DIR}/Compositor.cpp)
target_link_libraries(velko_compositor PUBLIC velko_model PRIVATE PkgConfig::VELKO_CAIRO)
# The source picture comes from the video library, which scales it into our bitmap.
target_link_libraries(velko_compositor PUBLIC velko_video)
