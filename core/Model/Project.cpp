#include "Project.h"

#include <climits>
#include <cmath>

namespace VelkoCore {

namespace {

double captureScale(double scale)
{
    return scale > 0.01 ? scale : 0.01;
}

// Rounds halves away from zero and keeps the result inside int, so that absurd settings (infinite
// or NaN scale factors) give a usable size instead of undefined behaviour.
int toSide(double value)
{
    if (std::isnan(value))
        return 16;
    double rounded = std::round(value);
    if (rounded >= static_cast<double>(INT_MAX))
        return INT_MAX;
    if (rounded <= 16)
        return 16;
    return static_cast<int>(rounded);
}

} // namespace

std::pair<double, double> Project::pointSize() const
{
    // A NaN scale fails the "greater than" test too and counts as 0.01.
    double s = captureScale(source.scale);
    return {static_cast<double>(pixelWidth) / s, static_cast<double>(pixelHeight) / s};
}

Size Project::outputSize(const ExportSettings& settings) const
{
    const auto [pointWidth, pointHeight] = pointSize();
    double w = pointWidth * settings.sizeScale;
    double h = settings.sizeScale * pointHeight;
    // NaN (a NaN size factor) falls back to the full pixel size like a too-large one does.
    if (std::isnan(w) || std::isnan(h) || w > static_cast<double>(pixelWidth) ||
        h > static_cast<double>(pixelHeight)) {
        w = static_cast<double>(pixelWidth);
        h = static_cast<double>(pixelHeight);
    }
    return Size{toSide(w), toSide(h)};
}

std::string_view rawValue(CaptureSource::Kind kind)
{
    switch (kind) {
    case CaptureSource::Kind::region:
        return "region";
    case CaptureSource::Kind::window:
        return "window";
    case CaptureSource::Kind::display:
        return "display";
    case CaptureSource::Kind::video:
        return "video";
    }
    return "region";
}

std::string_view rawValue(LoopMode mode)
{
    switch (mode) {
    case LoopMode::forward:
        return "forward";
    case LoopMode::reverse:
        return "reverse";
    case LoopMode::pingpong:
        return "pingpong";
    }
    return "forward";
}

std::string_view rawValue(ExportFormat format)
{
    switch (format) {
    case ExportFormat::gif:
        return "gif";
    case ExportFormat::mp4:
        return "mp4";
    case ExportFormat::apng:
        return "apng";
    }
    return "gif";
}

std::optional<CaptureSource::Kind> captureKind(std::string_view raw)
{
    for (auto kind : {CaptureSource::Kind::region, CaptureSource::Kind::window, CaptureSource::Kind::display,
                      CaptureSource::Kind::video})
        if (rawValue(kind) == raw)
            return kind;
    return std::nullopt;
}

std::optional<LoopMode> loopMode(std::string_view raw)
{
    for (auto mode : {LoopMode::forward, LoopMode::reverse, LoopMode::pingpong})
        if (rawValue(mode) == raw)
            return mode;
    return std::nullopt;
}

std::optional<ExportFormat> exportFormat(std::string_view raw)
{
    for (auto format : {ExportFormat::gif, ExportFormat::mp4, ExportFormat::apng})
        if (rawValue(format) == raw)
            return format;
    return std::nullopt;
}

std::string_view title(LoopMode mode)
{
    switch (mode) {
    case LoopMode::forward:
        return "正放";
    case LoopMode::reverse:
        return "倒放";
    case LoopMode::pingpong:
        return "来回";
    }
    return "正放";
}

std::string_view title(ExportFormat format)
{
    switch (format) {
    case ExportFormat::gif:
        return "GIF";
    case ExportFormat::mp4:
        return "MP4";
    case ExportFormat::apng:
        return "APNG";
    }
    return "GIF";
}

std::string_view fileExtension(ExportFormat format)
{
    switch (format) {
    case ExportFormat::gif:
        return "gif";
    case ExportFormat::mp4:
        return "mp4";
    case ExportFormat::apng:
        return "png";
    }
    return "gif";
}

} // namespace VelkoCore
