#pragma once

#include "Model/Error.h"
#include "Model/Project.h"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace VelkoCapture {

// What to record. Rectangles are points with the origin at the top left of the primary
// display, y downwards; on X11 points are pixels of the root window.
struct RecordingTarget {
    struct Region {
        std::uint32_t displayID = 0;
        VelkoCore::Rect rect;
        friend bool operator==(const Region&, const Region&) = default;
    };
    struct Window {
        std::uint32_t windowID = 0;
        friend bool operator==(const Window&, const Window&) = default;
    };
    struct Display {
        std::uint32_t displayID = 0;
        friend bool operator==(const Display&, const Display&) = default;
    };

    std::variant<Region, Window, Display> value;

    static RecordingTarget region(std::uint32_t displayID, VelkoCore::Rect rect)
    {
        return {Region{displayID, rect}};
    }
    static RecordingTarget window(std::uint32_t windowID) { return {Window{windowID}}; }
    static RecordingTarget display(std::uint32_t displayID) { return {Display{displayID}}; }

    friend bool operator==(const RecordingTarget&, const RecordingTarget&) = default;
};

struct RecordingOptions {
    std::int32_t fps = 30;
    bool trackCursor = true; // cursor tracked separately and left out of the video
    bool recordKeys = false;
    bool excludeNotifications = true; // no effect on X11: root captures cannot leave windows out

    friend bool operator==(const RecordingOptions&, const RecordingOptions&) = default;
};

// The resolved target, known once the recorder has started.
struct CaptureInfo {
    VelkoCore::CaptureSource::Kind kind = VelkoCore::CaptureSource::Kind::display;
    VelkoCore::Rect rect; // global points; the window frame for windows
    double scale = 1;     // pixels per point
    int pixelWidth = 0;   // always even
    int pixelHeight = 0;  // always even
    std::optional<std::uint32_t> displayID;
    std::optional<std::uint32_t> windowID;
    std::optional<std::string> windowTitle;
    std::optional<std::string> appName;

    friend bool operator==(const CaptureInfo&, const CaptureInfo&) = default;
};

class RecorderError : public VelkoCore::Error {
public:
    enum class Kind { writer, permissionDenied, targetNotFound, noFrames };

    static RecorderError writer(std::string text) { return RecorderError(Kind::writer, std::move(text)); }
    static RecorderError permissionDenied() { return RecorderError(Kind::permissionDenied); }
    static RecorderError targetNotFound() { return RecorderError(Kind::targetNotFound); }
    static RecorderError noFrames() { return RecorderError(Kind::noFrames); }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }

private:
    explicit RecorderError(Kind kind, std::string text = {})
        : Error(describe(kind, text)), kind_(kind), text_(std::move(text))
    {
    }
    static std::string describe(Kind kind, const std::string& text);

    Kind kind_;
    std::string text_;
};

} // namespace VelkoCapture
