#pragma once

#include "Model/Project.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <vector>

// The seam between the recorder, the tracker and the window system: X11 through xcb, and
// Wayland through the desktop portal's ScreenCast interface and PipeWire. Neither's types
// appear here.
namespace VelkoCapture {

struct DisplayInfo {
    std::uint32_t displayID = 0;
    VelkoCore::Rect frame; // global points, top-left origin
    bool primary = false;
    double scale = 1; // pixels per point
};

struct WindowInfo {
    std::uint32_t windowID = 0;
    VelkoCore::Rect frame; // the window's own area in global points
    std::optional<std::string> title;
    std::optional<std::string> appName;
    double scale = 1; // pixels per point
};

// What one capture grabs: pixelWidth × pixelHeight pixels from the top left of either a
// rectangle of the screen (global points) or a window's own contents.
struct CaptureArea {
    std::optional<std::uint32_t> windowID;
    int x = 0;
    int y = 0;
    int pixelWidth = 0;
    int pixelHeight = 0;
    bool drawCursor = false; // the window system never includes the cursor in captures
};

struct Grab {
    double hostTime = 0;                // RecordingClock::hostNow() at the moment of capture
    std::span<const std::uint8_t> bgra; // pixelWidth × pixelHeight × 4, rows packed, B G R x
};

// Used from one thread only (the recorder's capture thread).
class FrameSource {
public:
    virtual ~FrameSource() = default;
    // A new capture, or nothing when the window system reports that nothing in the area can
    // have changed since the previous one (unless `force`). Throws MessageError when the
    // stream cannot go on, for example because the window has closed.
    virtual std::optional<Grab> grab(bool force) = 0;
    // Pictures the window system delivered since the source opened, where it pushes them (a
    // PipeWire stream); nothing where captures are taken on demand.
    virtual std::optional<std::int64_t> delivered() const { return std::nullopt; }
};

struct PointerState {
    double x = 0; // global points
    double y = 0;
    int buttons = 0; // bit 0 primary, bit 1 secondary
    // The pointer is not over the recorded source (a window stream's cursor outside the
    // window); x and y are then where it was last seen.
    bool hidden = false;
};

struct CursorPicture {
    int width = 0;
    int height = 0;
    int hotX = 0;
    int hotY = 0;
    std::uint64_t serial = 0;        // changes whenever the system cursor changes
    std::vector<std::uint32_t> argb; // premultiplied, 0xAARRGGBB, rows top first
    double scale = 1;                // picture pixels per point
};

enum Modifier : unsigned { control = 1, option = 2, shift = 4, command = 8 };

enum class SpecialKey {
    none,
    returnKey,
    tab,
    escape,
    backspace,
    forwardDelete,
    left,
    right,
    up,
    down,
    space,
    home,
    end,
    pageUp,
    pageDown
};

struct InputEvent {
    enum class Kind { mouseDown, keyDown };
    Kind kind = Kind::mouseDown;
    int button = 0; // mouseDown: 0 primary, 1 secondary
    SpecialKey key = SpecialKey::none;
    std::string characters; // keyDown: the key's text ignoring modifiers (UTF-8)
    unsigned modifiers = 0; // keyDown: Modifier bits held at the press
};

// Used from one thread only (the input tracker's).
class InputSource {
public:
    virtual ~InputSource() = default;
    virtual PointerState pointer() = 0;
    virtual std::optional<CursorPicture> cursorPicture() = 0;
    // Waits at most `timeoutSeconds` for global mouse-down and key-down events.
    virtual std::vector<InputEvent> waitEvents(double timeoutSeconds) = 0;
    // True when global key presses are being delivered.
    virtual bool keysMonitored() const = 0;
};

enum class SourceKind { monitor, window };

// What the window system lets a recording observe besides the picture.
struct BackendFeatures {
    bool clicksAndKeys = true; // global presses and key-downs reach us
    bool cursorTrack = true;   // cursor position and shape come apart from the picture
};

// One connection to the window system. Its queries are safe from any thread; each source it
// opens has a connection of its own.
class CaptureBackend {
public:
    virtual ~CaptureBackend() = default;
    // Lets the user pick the monitor or window to record where the window system asks (the
    // portal's dialog); `cursorInVideo` asks for the cursor drawn into the frames. Throws
    // CancelledError when `stop` is requested first, MessageError when the user refuses and
    // RecorderError::targetNotFound when the source goes away. Nothing to do on X11.
    virtual void selectSource(SourceKind, bool /*cursorInVideo*/, std::stop_token) {}
    // Called by selectSource just before the window system's dialog opens (never when a
    // remembered choice skips it), on the calling thread: the user should know to look for it.
    std::function<void()> onDialog;
    // False where windows have no numbers a user could give (Wayland): the window is picked.
    virtual bool windowsByNumber() const { return true; }
    // Lets the user point at the window to record (X11: a crosshair and a click) and gives its
    // id; `ready` runs once the pointer is ours. Throws CancelledError on Escape, a right click
    // or `stop`. Nothing where selectSource picks the window (the portal's dialog).
    virtual std::optional<std::uint32_t> pickWindow(std::stop_token, const std::function<void()>& /*ready*/)
    {
        return std::nullopt;
    }
    // Lets the user drag the rectangle to record over a dimmed picture of the screen and gives it
    // in global points; on Wayland after selectSource chose the monitor, within it. `ready` runs
    // once the picture is up and the pointer is ours. Throws CancelledError on Escape, a right
    // click or `stop`.
    virtual VelkoCore::Rect pickRegion(std::stop_token, const std::function<void()>& ready);
    virtual BackendFeatures features() const { return {}; }
    // The displays, the primary one first.
    virtual std::vector<DisplayInfo> displays() = 0;
    // An on-screen window, or nothing when there is none with that id.
    virtual std::optional<WindowInfo> window(std::uint32_t windowID) = 0;
    // Throws RecorderError::targetNotFound when the area cannot be captured.
    virtual std::unique_ptr<FrameSource> openFrames(const CaptureArea& area) = 0;
    virtual std::unique_ptr<InputSource> openInput(bool keys) = 0;
};

// The platform's backend, or nothing when no window system can be reached: the portal's in a
// Wayland session, even with DISPLAY set, and when DISPLAY names an XWayland server; else X11's.
// One instance per window system and process: while one is held, every caller gets the same (a
// portal session means a dialog). Throws MessageError where the portal is needed but unusable.
std::shared_ptr<CaptureBackend> openCaptureBackend();

// The display a region belongs to: the first display (primary first) whose frame contains the
// region's centre, left and top edges inclusive; the main display's id when none does.
std::uint32_t displayForRegion(std::span<const DisplayInfo> displays, const VelkoCore::Rect& region);
// The primary display's id (the first one's when none is marked), 0 without displays.
std::uint32_t mainDisplayID(std::span<const DisplayInfo> displays);

} // namespace VelkoCapture
