#pragma once

#include "Process.h"

#include <chrono>
#include <cstdint>
#include <string>

#include <xcb/xcb.h>

// Test support: a private X server and a tiny client that draws into it.
namespace VelkoTest {

// Starts Xvfb on a display number it picks itself and points $DISPLAY at it (and the session
// type at X11); stops it by its process id. `available()` is false where Xvfb cannot be run.
class XvfbServer {
public:
    XvfbServer(int width, int height);
    ~XvfbServer();
    XvfbServer(const XvfbServer&) = delete;
    XvfbServer& operator=(const XvfbServer&) = delete;

    bool available() const { return server_.started(); }
    const std::string& display() const { return display_; }

private:
    Process server_;
    std::string display_;
};

// Runs xdotool with the arguments on $DISPLAY and waits for it; true on success.
bool xdotool(const std::string& arguments);

// A window manager (openbox) on $DISPLAY, for tests that need decorations around their windows;
// running() is false where it cannot be started. Stopped by its process id.
class WindowManager {
public:
    WindowManager();
    ~WindowManager();
    WindowManager(const WindowManager&) = delete;
    WindowManager& operator=(const WindowManager&) = delete;

    bool running() const { return running_; }

private:
    Process wm_;
    bool running_ = false;
};

// The area of a window in root coordinates, without decorations.
struct WindowArea {
    int x = 0, y = 0, width = 0, height = 0;
};

// A window of the test's own, filled with one colour that can be changed. It is override-redirect
// (no window manager touches it) unless `managed`, when a window manager frames it.
class TestWindow {
public:
    TestWindow(int x, int y, int width, int height, std::uint32_t rgb, const char* title = nullptr,
               const char* appClass = nullptr, bool managed = false);
    ~TestWindow();

    // For a managed window: waits until the window manager has framed and shown it; the height
    // of the decoration above it (0 when it never got one).
    int waitFramed(std::chrono::milliseconds limit = std::chrono::seconds(10));
    WindowArea area() const;

    std::uint32_t id() const { return window_; }
    void fill(std::uint32_t rgb);
    // Gives the window a cursor from the standard cursor font (e.g. 60 for the hand).
    void setCursor(int glyph);
    void move(int x, int y);
    void destroy();

private:
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
    int width_, height_;
    std::uint32_t colour_ = 0;
};

// Fills the whole root window, so the screen starts from a known picture.
void fillRoot(std::uint32_t rgb);

// The colour (0xRRGGBB) shown on the screen at (x, y), windows included.
std::uint32_t screenPixel(int x, int y);

} // namespace VelkoTest
