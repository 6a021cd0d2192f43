#pragma once

#include "JSONValue.h"
#include "Uuid.h"

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace VelkoCore {

struct Rect {
    double x = 0;
    double y = 0;
    double width = 0;
    double height = 0;

    friend bool operator==(const Rect&, const Rect&) = default;
};

struct CaptureSource {
    enum class Kind { region, window, display, video };

    Kind kind = Kind::region;
    Rect rect;
    double scale = 1;
    std::optional<std::uint32_t> displayID;
    std::optional<std::string> windowTitle;
    std::optional<std::string> appName;
    std::optional<std::string> originalFileName;

    friend bool operator==(const CaptureSource&, const CaptureSource&) = default;
};

enum class LoopMode { forward, reverse, pingpong };

struct CursorStyle {
    bool visible = true;
    double scale = 1.0;
    double smoothing = 0.3;
    bool clicks = true;

    friend bool operator==(const CursorStyle&, const CursorStyle&) = default;
};

struct EditState {
    double trimStart = 0;
    std::optional<double> trimEnd;
    double speed = 1.0;
    LoopMode loop = LoopMode::forward;
    bool idleTrim = true;
    double idleThreshold = 1.0;
    double idleKeep = 0.4;
    CursorStyle cursor;
    bool keys = true;

    friend bool operator==(const EditState&, const EditState&) = default;
};

enum class ExportFormat { gif, mp4, apng, webp };

struct ExportSettings {
    ExportFormat format = ExportFormat::gif;
    std::int64_t fps = 15;
    double sizeScale = 1.0;
    double quality = 0.8;
    std::optional<std::int64_t> maxBytes;
    std::int64_t loopCount = 0;

    friend bool operator==(const ExportSettings&, const ExportSettings&) = default;
};

using Date = std::chrono::system_clock::time_point;

struct Size {
    int width = 0;
    int height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

struct Project {
    static constexpr std::int64_t currentSchemaVersion = 1;

    std::int64_t schemaVersion = currentSchemaVersion;
    Uuid id;
    std::string title = "录制";
    Date createdAt;
    double duration = 0;
    std::int64_t pixelWidth = 0;
    std::int64_t pixelHeight = 0;
    CaptureSource source;
    bool hasCursorTrack = false;
    bool hasKeyTrack = false;
    EditState edits;
    ExportSettings exportSettings; // JSON key "export" (a C++ keyword)
    bool starred = false;
    std::map<std::string, JSONValue> metadata;

    // The capture's size in points.
    std::pair<double, double> pointSize() const;
    // The pixel size of exported frames: never above the captured pixels, never below 16.
    Size outputSize(const ExportSettings& settings) const;

    friend bool operator==(const Project&, const Project&) = default;
};

std::string_view rawValue(CaptureSource::Kind kind);
std::string_view rawValue(LoopMode mode);
std::string_view rawValue(ExportFormat format);
std::optional<CaptureSource::Kind> captureKind(std::string_view raw);
std::optional<LoopMode> loopMode(std::string_view raw);
std::optional<ExportFormat> exportFormat(std::string_view raw);

std::string_view title(LoopMode mode);               // "正放", "倒放", "来回"
std::string_view title(ExportFormat format);         // "GIF", "MP4", "APNG", "WebP"
std::string_view fileExtension(ExportFormat format); // "gif", "mp4", "png", "webp"

} // namespace VelkoCore
