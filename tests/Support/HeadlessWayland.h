#pragma once

#include "Process.h"

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Test support: a private headless GNOME Wayland session (mutter, PipeWire, WirePlumber and the
// desktop portals on a D-Bus bus of its own), a client that draws into it, and pointer and key
// injection through mutter's remote-desktop interface.
namespace VelkoTest {

class HeadlessWayland {
public:
    // Starts everything with a private XDG_RUNTIME_DIR and HOME under the temporary folder and
    // points this process's environment at the session (DISPLAY unset). `available()` is false,
    // with the reason in `whyNot()`, where the compositor cannot run.
    // `shell` runs gnome-shell (which lists windows for the portal's dialog, on a private
    // system bus of its own) instead of mutter alone. `xwayland` lets the compositor start its
    // Xwayland, as a desktop session does (`xDisplay()`, `xAuthority()`).
    HeadlessWayland(int width, int height, bool shell = false, bool xwayland = false);
    // Stops every process it started, and those the bus started for it, by their ids.
    ~HeadlessWayland();
    HeadlessWayland(const HeadlessWayland&) = delete;
    HeadlessWayland& operator=(const HeadlessWayland&) = delete;

    bool available() const { return ready_; }
    const std::string& whyNot() const { return whyNot_; }
    const std::filesystem::path& root() const { return root_; }
    const std::filesystem::path& home() const { return home_; }
    // The session's variables, NAME=value, for spawning programs into it.
    std::vector<std::string> environment() const;
    // The compositor's Xwayland (":N") and the cookie file it wants; empty without one.
    const std::string& xDisplay() const { return xDisplay_; }
    const std::filesystem::path& xAuthority() const { return xAuthority_; }

    // Stores a screencast permission for the virtual monitor in the portal's permission store,
    // as a past dialog would have, and returns its restore token.
    std::string seedMonitorToken();
    // The compositor's process, for measuring it beside the recorder.
    pid_t compositor() const { return compositor_; }
    // Kills xdg-desktop-portal as a crash would (SIGKILL).
    void killPortal();
    // Starts it again unless the bus has already activated a new one; true once it is there.
    bool restartPortal();
    // A D-Bus method call on the session bus through gdbus; true when it succeeded.
    bool call(const std::string& arguments, std::string* output = nullptr);

private:
    // A program of the session, its standard input empty and both its outputs in `log`.
    Process launch(const std::vector<std::string>& argv, const std::string& log) const;
    // Launches and keeps the program until stopAll(); its process id, -1 where it did not start.
    pid_t spawn(const std::vector<std::string>& argv, const std::string& log);
    bool waitForName(const std::string& name, double seconds);
    // Waits for the compositor's Xwayland; false when none answers within ten seconds.
    bool findXwayland();
    void stopAll();

    std::filesystem::path root_;
    std::filesystem::path runtime_;
    std::filesystem::path home_;
    std::map<std::string, std::string> variables_;
    std::map<std::string, std::optional<std::string>> saved_;
    std::vector<Process> processes_; // in start order
    pid_t compositor_ = -1;
    std::string xDisplay_;
    std::filesystem::path xAuthority_;
    std::size_t portal_ = 0; // its index in processes_
    bool ready_ = false;
    std::string whyNot_;
};

// An xdg-shell window of the test's own, drawn through wl_shm in one colour that can be changed;
// it sets a small cursor of its own whenever the pointer enters it. Fullscreen, or a floating
// window of the given size placed by the compositor.
class WaylandWindow {
public:
    WaylandWindow();
    WaylandWindow(int width, int height);
    ~WaylandWindow();
    WaylandWindow(const WaylandWindow&) = delete;
    WaylandWindow& operator=(const WaylandWindow&) = delete;

    bool shown() const;
    int width() const;
    int height() const;
    // Fills the window with 0xRRGGBB and waits until the compositor has it.
    void fill(std::uint32_t rgb);
    // Repaints the whole window with `paint` (0xAARRGGBB pixels, rows packed) and tells the
    // compositor only the rectangle changed; waits until it has it. False when it did not.
    bool draw(const std::function<void(std::uint32_t* pixels, int width, int height)>& paint, int x, int y,
              int width, int height);
    // Pictures the compositor has presented (frame callbacks done).
    std::uint64_t presented() const;
    // A floating window takes the new size with its next picture, filled with 0xRRGGBB.
    bool resize(int width, int height, std::uint32_t rgb);
    // Waits until the pointer is over the window (or, `inside` false, off it) as the client is
    // told; where it is on the window, in surface pixels, or nothing when it is off.
    std::optional<std::pair<double, double>>
    waitForPointer(bool inside, std::chrono::milliseconds limit = std::chrono::seconds(5)) const;

    static constexpr int cursorSize = 16;
    static constexpr std::uint32_t cursorColour = 0xFF00FF; // opaque magenta square

    struct State;

private:
    std::unique_ptr<State> state_;
};

// A remote-desktop session of mutter's, linked to a screen-cast stream of its monitor so that
// pointer positions are in that monitor's pixels.
class RemoteInput {
public:
    RemoteInput();
    ~RemoteInput();
    RemoteInput(const RemoteInput&) = delete;
    RemoteInput& operator=(const RemoteInput&) = delete;

    bool ready() const { return !stream_.empty(); }
    bool movePointer(double x, double y);
    bool key(std::uint32_t keysym); // press and release
    bool click(double x, double y); // the primary button, at a monitor pixel
    // Presses or releases a button where the pointer is (0x110 BTN_LEFT, 0x111 BTN_RIGHT).
    bool button(bool pressed, std::int32_t code = 0x110);

private:
    std::string session_;
    std::string screenCastSession_;
    std::string stream_;
    struct Bus;
    std::unique_ptr<Bus> bus_;
};

} // namespace VelkoTest
