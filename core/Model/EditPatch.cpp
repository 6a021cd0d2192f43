#include "EditPatch.h"

#include "JSON.h"
#include "Text.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace VelkoCore {

namespace {

using nlohmann::json;

// Clamps into lo…hi; NaN becomes lo. Written with comparisons so that an upper bound below the
// lower one (a negative duration) cannot trip std::clamp's precondition.
double clampValue(double value, double lo, double hi)
{
    if (std::isnan(value))
        return lo;
    if (value > hi)
        value = hi;
    if (value < lo)
        value = lo;
    return value;
}

std::int64_t clampInt(std::int64_t value, std::int64_t lo, std::int64_t hi)
{
    return std::min(std::max(value, lo), hi);
}

} // namespace

bool EditPatch::isEmpty() const
{
    return *this == EditPatch();
}

Project EditPatch::apply(const Project& project) const
{
    Project out = project;
    EditState& e = out.edits;
    ExportSettings& x = out.exportSettings;
    const double d = project.duration;

    if (trimStart)
        e.trimStart = clampValue(*trimStart, 0, d);
    if (trimEnd)
        e.trimEnd = clampValue(*trimEnd, 0, d);
    if (clearTrimEnd.value_or(false))
        e.trimEnd.reset();
    else if (e.trimEnd && *e.trimEnd < e.trimStart)
        e.trimEnd = e.trimStart;

    if (speed)
        e.speed = clampValue(*speed, 0.25, 4);
    if (loop)
        e.loop = *loop;
    if (idleTrim)
        e.idleTrim = *idleTrim;
    if (cursorVisible)
        e.cursor.visible = *cursorVisible;
    if (clicks)
        e.cursor.clicks = *clicks;
    if (keys)
        e.keys = *keys;
    if (idleThreshold)
        e.idleThreshold = clampValue(*idleThreshold, 0.3, 10);
    if (cursorScale)
        e.cursor.scale = clampValue(*cursorScale, 0.5, 3);
    if (cursorSmoothing)
        e.cursor.smoothing = clampValue(*cursorSmoothing, 0, 1);

    if (fps)
        x.fps = clampInt(*fps, 1, 60);
    if (sizeScale)
        x.sizeScale = clampValue(*sizeScale, 0.1, 4);
    if (quality)
        x.quality = clampValue(*quality, 0, 1);
    if (loopCount)
        x.loopCount = clampInt(*loopCount, 0, 65535);
    if (title)
        out.title = *title;
    if (starred)
        out.starred = *starred;
    if (format)
        x.format = *format;
    // A target below 10 kB cannot be met by any GIF worth having.
    if (clearMaxBytes.value_or(false))
        x.maxBytes.reset();
    else if (maxBytes)
        x.maxBytes = std::max<std::int64_t>(*maxBytes, 10000);
    return out;
}

EditPatch EditPatch::decode(std::string_view text)
{
    const json document = JSON::parse(text);
    JSON::ObjectReader r(document, "");
    EditPatch p;
    p.trimStart = r.optionalDouble("trimStart");
    p.trimEnd = r.optionalDouble("trimEnd");
    p.clearTrimEnd = r.optionalBool("clearTrimEnd");
    p.speed = r.optionalDouble("speed");
    if (const json* loop = r.find("loop"))
        p.loop = JSON::toEnum<LoopMode>(*loop, r.pathOf("loop"), loopMode);
    p.idleTrim = r.optionalBool("idleTrim");
    p.idleThreshold = r.optionalDouble("idleThreshold");
    p.cursorVisible = r.optionalBool("cursorVisible");
    p.cursorScale = r.optionalDouble("cursorScale");
    p.cursorSmoothing = r.optionalDouble("cursorSmoothing");
    p.clicks = r.optionalBool("clicks");
    p.keys = r.optionalBool("keys");
    if (const json* format = r.find("format"))
        p.format = JSON::toEnum<ExportFormat>(*format, r.pathOf("format"), exportFormat);
    p.fps = r.optionalInt("fps");
    p.sizeScale = r.optionalDouble("sizeScale");
    p.quality = r.optionalDouble("quality");
    p.maxBytes = r.optionalInt("maxBytes");
    p.clearMaxBytes = r.optionalBool("clearMaxBytes");
    p.loopCount = r.optionalInt("loopCount");
    p.title = r.optionalString("title");
    p.starred = r.optionalBool("starred");
    return p;
}

std::string EditPatch::encode() const
{
    json out = json::object();
    auto put = [&out](const char* key, const auto& field) {
        if (field)
            out[key] = *field;
    };
    put("trimStart", trimStart);
    put("trimEnd", trimEnd);
    put("clearTrimEnd", clearTrimEnd);
    put("speed", speed);
    if (loop)
        out["loop"] = rawValue(*loop);
    put("idleTrim", idleTrim);
    put("idleThreshold", idleThreshold);
    put("cursorVisible", cursorVisible);
    put("cursorScale", cursorScale);
    put("cursorSmoothing", cursorSmoothing);
    put("clicks", clicks);
    put("keys", keys);
    if (format)
        out["format"] = rawValue(*format);
    put("fps", fps);
    put("sizeScale", sizeScale);
    put("quality", quality);
    put("maxBytes", maxBytes);
    put("clearMaxBytes", clearMaxBytes);
    put("loopCount", loopCount);
    put("title", title);
    put("starred", starred);
    return JSON::write(out, JSON::Layout::compact);
}

std::optional<std::int64_t> parseByteSize(std::string_view input)
{
    std::string text = asciiLowercased(trimSpaces(input));
    std::erase(text, ' ');

    struct Unit {
        std::string_view suffix;
        double multiplier;
    };
    static constexpr Unit units[] = {{"gb", 1e9}, {"mb", 1e6}, {"kb", 1e3}, {"g", 1e9},
                                     {"m", 1e6},  {"k", 1e3},  {"b", 1}};
    for (const Unit& unit : units) {
        if (!text.ends_with(unit.suffix))
            continue;
        std::optional<double> number =
            parseCNumber(std::string_view(text).substr(0, text.size() - unit.suffix.size()));
        if (!number)
            return std::nullopt;
        return truncatedInt64(*number * unit.multiplier);
    }

    if (text.empty())
        return std::nullopt;
    std::size_t pos = text[0] == '+' || text[0] == '-' ? 1 : 0;
    if (pos == text.size())
        return std::nullopt;
    std::uint64_t magnitude = 0;
    for (std::size_t i = pos; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return std::nullopt;
        unsigned digit = static_cast<unsigned>(text[i] - '0');
        if (magnitude > (UINT64_MAX - digit) / 10)
            return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    bool negative = text[0] == '-';
    if (negative ? magnitude > 9223372036854775808ull : magnitude > 9223372036854775807ull)
        return std::nullopt;
    return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

std::string formatByteSize(std::int64_t count)
{
    // As the platform's decimal byte-count formatter shows sizes: kilobytes without a fraction,
    // megabytes with one digit, gigabytes with two, trailing zeros dropped.
    const double bytes = static_cast<double>(count);
    const double magnitude = std::fabs(bytes);
    struct Unit {
        const char* name;
        double size;
        int digits;
    };
    Unit unit = magnitude >= 999.95e6  ? Unit{"GB", 1e9, 2}
                : magnitude >= 999.5e3 ? Unit{"MB", 1e6, 1}
                                       : Unit{"kB", 1e3, 0};
    char buffer[64];
    std::snprintf(buffer, sizeof buffer, "%.*f", unit.digits, bytes / unit.size);
    std::string number = buffer;
    if (number.find('.') != std::string::npos) {
        while (number.back() == '0')
            number.pop_back();
        if (number.back() == '.')
            number.pop_back();
    }
    if (number == "-0")
        number = "0";
    return number + " " + unit.name;
}

} // namespace VelkoCore
