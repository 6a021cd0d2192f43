#include "XvfbServer.h"

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace VelkoTest {

XvfbServer::XvfbServer(int width, int height)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    const VelkoCore::UniqueFd reader(fds[0]);
    VelkoCore::UniqueFd writer(fds[1]);
    // -displayfd makes the server take the first free display number and write it back,
    // which avoids racing other servers for a number.
    const std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
    SpawnOptions options;
    options.output = Stream::inherit();
    options.error = Stream::null();
    options.searchPath = true;
    options.keepOpen = {writer.get()};
    Process server = spawn({"Xvfb", "-displayfd", std::to_string(writer.get()), "-screen", "0", screen,
                            "-nolisten", "tcp", "-noreset"},
                           currentEnvironment(), options);
    writer.reset();
    if (!server.started())
        return;
    std::string number;
    pollfd p{reader.get(), POLLIN, 0};
    while (poll(&p, 1, 10000) > 0) {
        char ch;
        if (read(reader.get(), &ch, 1) != 1 || ch == '\n')
            break;
        number += ch;
    }
    if (number.empty()) {
        server.signal(SIGTERM);
        server.wait();
        return;
    }
    server_ = std::move(server);
    display_ = ":" + number;
    setenv("DISPLAY", display_.c_str(), 1);
    // Run from a Wayland desktop, the tests would otherwise record through its portal.
    unsetenv("WAYLAND_DISPLAY");
    setenv("XDG_SESSION_TYPE", "x11", 1);
}

XvfbServer::~XvfbServer()
{
    // Xvfb can lose a SIGTERM that arrives just before it goes to sleep (seen once: a teardown
    // waited seven minutes), so it gets a few seconds and is then killed.
    server_.stop(std::chrono::seconds(5));
}

bool xdotool(const std::string& arguments)
{
    const std::string command = "xdotool " + arguments + " >/dev/null 2>&1";
    return std::system(command.c_str()) == 0;
}

namespace {

xcb_screen_t* screenOf(xcb_connection_t* c)
{
    return xcb_setup_roots_iterator(xcb_get_setup(c)).data;
}

xcb_atom_t atom(xcb_connection_t* c, const char* name)
{
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, std::strlen(name), name), nullptr);
    const xcb_atom_t a = r ? r->atom : 0;
    std::free(r);
    return a;
}

void sync(xcb_connection_t* c)
{
    std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
}

} // namespace

TestWindow::TestWindow(int x, int y, int width, int height, std::uint32_t rgb, const char* title,
                       const char* appClass, bool managed)
    : width_(width), height_(height)
{
    c_ = xcb_connect(nullptr, nullptr);
    xcb_screen_t* screen = screenOf(c_);
    window_ = xcb_generate_id(c_);
    const std::uint32_t values[] = {rgb, managed ? 0u : 1u}; // background pixel, override-redirect
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, std::int16_t(x), std::int16_t(y),
                      std::uint16_t(width), std::uint16_t(height), 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      screen->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT, values);
    if (title) {
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, atom(c_, "_NET_WM_NAME"),
                            atom(c_, "UTF8_STRING"), 8, std::strlen(title), title);
    }
    if (appClass) {
        std::string value = std::string("test") + '\0' + appClass + '\0';
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                            value.size(), value.data());
    }
    if (managed) {
        // The position the test asked for, which window managers honour as the user's (USPosition).
        std::uint32_t hints[18] = {1 | 2}; // USPosition | USSize
        hints[1] = std::uint32_t(x);
        hints[2] = std::uint32_t(y);
        hints[3] = std::uint32_t(width);
        hints[4] = std::uint32_t(height);
        xcb_change_property(c_, XCB_PROP_MODE_REPLACE, window_, XCB_ATOM_WM_NORMAL_HINTS,
                            XCB_ATOM_WM_SIZE_HINTS, 32, 18, hints);
    }
    gc_ = xcb_generate_id(c_);
    xcb_create_gc(c_, gc_, window_, XCB_GC_FOREGROUND, &rgb);
    xcb_map_window(c_, window_);
    fill(rgb);
}

TestWindow::~TestWindow()
{
    destroy();
    xcb_disconnect(c_);
}

int TestWindow::waitFramed(std::chrono::milliseconds limit)
{
    using namespace std::chrono_literals;
    const xcb_atom_t extents = atom(c_, "_NET_FRAME_EXTENTS");
    const xcb_atom_t wmState = atom(c_, "WM_STATE");
    for (auto waited = 0ms; waited < limit; waited += 20ms) {
        xcb_get_property_reply_t* state = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, window_, wmState, XCB_ATOM_ANY, 0, 2), nullptr);
        xcb_get_property_reply_t* frame = xcb_get_property_reply(
            c_, xcb_get_property(c_, 0, window_, extents, XCB_ATOM_CARDINAL, 0, 4), nullptr);
        xcb_get_window_attributes_reply_t* attributes =
            xcb_get_window_attributes_reply(c_, xcb_get_window_attributes(c_, window_), nullptr);
        int top = -1;
        if (state && state->type != XCB_ATOM_NONE && frame && xcb_get_property_value_length(frame) == 16 &&
            attributes && attributes->map_state == XCB_MAP_STATE_VIEWABLE)
            top = int(static_cast<const std::uint32_t*>(xcb_get_property_value(frame))[2]);
        std::free(state);
        std::free(frame);
        std::free(attributes);
        if (top >= 0) {
            fill(colour_);
            return top;
        }
        std::this_thread::sleep_for(20ms);
    }
    return 0;
}

WindowArea TestWindow::area() const
{
    xcb_screen_t* screen = screenOf(c_);
    xcb_translate_coordinates_reply_t* at = xcb_translate_coordinates_reply(
        c_, xcb_translate_coordinates(c_, window_, screen->root, 0, 0), nullptr);
    WindowArea area{0, 0, width_, height_};
    if (at) {
        area.x = at->dst_x;
        area.y = at->dst_y;
    }
    std::free(at);
    return area;
}

void TestWindow::fill(std::uint32_t rgb)
{
    if (!window_)
        return;
    colour_ = rgb;
    xcb_change_gc(c_, gc_, XCB_GC_FOREGROUND, &rgb);
    const xcb_rectangle_t all{0, 0, std::uint16_t(width_), std::uint16_t(height_)};
    xcb_poly_fill_rectangle(c_, window_, gc_, 1, &all);
    sync(c_);
}

void TestWindow::setCursor(int glyph)
{
    const xcb_font_t font = xcb_generate_id(c_);
    xcb_open_font(c_, font, 6, "cursor");
    const xcb_cursor_t cursor = xcb_generate_id(c_);
    xcb_create_glyph_cursor(c_, cursor, font, font, glyph, glyph + 1, 0, 0, 0, 0xFFFF, 0xFFFF, 0xFFFF);
    xcb_change_window_attributes(c_, window_, XCB_CW_CURSOR, &cursor);
    sync(c_);
}

void TestWindow::move(int x, int y)
{
    const std::uint32_t values[] = {std::uint32_t(x), std::uint32_t(y)};
    xcb_configure_window(c_, window_, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, values);
    sync(c_);
}

void TestWindow::destroy()
{
    if (!window_)
        return;
    xcb_destroy_window(c_, window_);
    sync(c_);
    window_ = 0;
}

WindowManager::WindowManager()
{
    using namespace std::chrono_literals;
    SpawnOptions options;
    options.output = Stream::null();
    options.error = Stream::null();
    options.searchPath = true;
    wm_ = spawn({"openbox", "--sm-disable"}, currentEnvironment(), options);
    if (!wm_.started())
        return;
    // Managing once it names itself on the root window.
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    const xcb_atom_t check = atom(c, "_NET_SUPPORTING_WM_CHECK");
    for (int i = 0; i < 500 && !running_ && !wm_.poll(); ++i) {
        xcb_get_property_reply_t* r = xcb_get_property_reply(
            c, xcb_get_property(c, 0, screenOf(c)->root, check, XCB_ATOM_WINDOW, 0, 1), nullptr);
        running_ = r && xcb_get_property_value_length(r) == 4;
        std::free(r);
        if (!running_)
            std::this_thread::sleep_for(20ms);
    }
    xcb_disconnect(c);
    // It names itself before it takes over the root window: managing only once a window of ours
    // is framed.
    // A probe mapped in between is never framed, so a new one is tried each time.
    bool managing = false;
    for (int i = 0; running_ && !managing && i < 20; ++i) {
        TestWindow probe(0, 0, 16, 16, 0, nullptr, nullptr, true);
        managing = probe.waitFramed(500ms) > 0;
    }
    running_ = managing;
}

WindowManager::~WindowManager()
{
    wm_.stop(std::chrono::seconds(5));
}

void fillRoot(std::uint32_t rgb)
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_screen_t* screen = screenOf(c);
    xcb_change_window_attributes(c, screen->root, XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(c, 0, screen->root, 0, 0, 0, 0);
    sync(c);
    xcb_disconnect(c);
}

} // namespace VelkoTest

namespace VelkoTest {

std::uint32_t screenPixel(int x, int y)
{
    xcb_connection_t* c = xcb_connect(nullptr, nullptr);
    xcb_get_image_reply_t* image =
        xcb_get_image_reply(c,
                            xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, screenOf(c)->root, std::int16_t(x),
                                          std::int16_t(y), 1, 1, ~0u),
                            nullptr);
    std::uint32_t pixel = 0;
    if (image && xcb_get_image_data_length(image) >= 4)
        std::memcpy(&pixel, xcb_get_image_data(image), 4);
    std::free(image);
    xcb_disconnect(c);
    return pixel & 0xFFFFFF;
}

} // namespace VelkoTest
