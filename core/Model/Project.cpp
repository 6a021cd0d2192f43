#include "Project.h"

#include <climits>
#include <cmath>
#include <type_traits>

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

namespace {

// One row per value: the name stored in project.json, and what users read.
struct KindRow {
    CaptureSource::Kind kind;
    std::string_view raw;
};
constexpr KindRow kindRows[] = {
    {CaptureSource::Kind::region, "region"},
    {CaptureSource::Kind::window, "window"},
    {CaptureSource::Kind::display, "display"},
    {CaptureSource::Kind::video, "video"},
};

struct LoopRow {
    LoopMode mode;
    std::string_view raw;
    std::string_view title;
};
constexpr LoopRow loopRows[] = {
    {LoopMode::forward, "forward", "正放"},
    {LoopMode::reverse, "reverse", "倒放"},
    {LoopMode::pingpong, "pingpong", "来回"},
};

struct FormatRow {
    ExportFormat format;
    std::string_view raw;
    std::string_view title;
    std::string_view extension;
};
constexpr FormatRow formatRows[] = {
    {ExportFormat::gif, "gif", "GIF", "gif"},
    {ExportFormat::mp4, "mp4", "MP4", "mp4"},
    {ExportFormat::apng, "apng", "APNG", "png"},
    {ExportFormat::webp, "webp", "WebP", "webp"},
};

// The row of a value; an out-of-range value (a cast gone wrong) reads as the first row.
template <typename Row, std::size_t N, typename Value, typename Field>
const Row& rowOf(const Row (&rows)[N], Value value, Field field)
{
    for (const Row& row : rows)
        if (row.*field == value)
            return row;
    return rows[0];
}

template <typename Row, std::size_t N, typename Field>
auto valueOf(const Row (&rows)[N], std::string_view raw, Field field)
    -> std::optional<std::remove_cvref_t<decltype(rows[0].*field)>>
{
    for (const Row& row : rows)
        if (row.raw == raw)
            return row.*field;
    return std::nullopt;
}

} // namespace

std::string_view rawValue(CaptureSource::Kind kind)
{
    return rowOf(kindRows, kind, &KindRow::kind).raw;
}

std::string_view rawValue(LoopMode mode)
{
    return rowOf(loopRows, mode, &LoopRow::mode).raw;
}

std::string_view rawValue(ExportFormat format)
{
    return rowOf(formatRows, format, &FormatRow::format).raw;
}

std::optional<CaptureSource::Kind> captureKind(std::string_view raw)
{
    return valueOf(kindRows, raw, &KindRow::kind);
}

std::optional<LoopMode> loopMode(std::string_view raw)
{
    return valueOf(loopRows, raw, &LoopRow::mode);
}

std::optional<ExportFormat> exportFormat(std::string_view raw)
{
    return valueOf(formatRows, raw, &FormatRow::format);
}

std::string_view title(LoopMode mode)
{
    return rowOf(loopRows, mode, &LoopRow::mode).title;
}

std::string_view title(ExportFormat format)
{
    return rowOf(formatRows, format, &FormatRow::format).title;
}

std::string_view fileExtension(ExportFormat format)
{
    return rowOf(formatRows, format, &FormatRow::format).extension;
}

} // namespace VelkoCore
