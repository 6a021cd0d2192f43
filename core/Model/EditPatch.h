#pragma once

#include "Project.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace VelkoCore {

// A partial change to a project: only the fields that are set change it, clamped into range when
// applied. Its JSON form is an object keyed by the field names.
struct EditPatch {
    std::optional<double> trimStart;
    std::optional<double> trimEnd;
    std::optional<bool> clearTrimEnd;
    std::optional<double> speed;
    std::optional<LoopMode> loop;
    std::optional<bool> idleTrim;
    std::optional<double> idleThreshold;
    std::optional<bool> cursorVisible;
    std::optional<double> cursorScale;
    std::optional<double> cursorSmoothing;
    std::optional<bool> clicks;
    std::optional<bool> keys;
    std::optional<ExportFormat> format;
    std::optional<std::int64_t> fps;
    std::optional<double> sizeScale;
    std::optional<double> quality;
    std::optional<std::int64_t> maxBytes;
    std::optional<bool> clearMaxBytes;
    std::optional<std::int64_t> loopCount;
    std::optional<std::string> title;
    std::optional<bool> starred;

    // True when no field is set; a field set to false or 0 counts as set.
    bool isEmpty() const;
    // A copy of project with the set fields applied and clamped; project itself is unchanged.
    Project apply(const Project& project) const;

    // Decodes the JSON form. Throws JSON::DecodingError for bad syntax, a top level that is not an
    // object, a wrong type, an unknown loop or format text, or an integer that is not whole or
    // does not fit 64 bits.
    static EditPatch decode(std::string_view json);
    // The JSON form on one line, unset fields left out; the empty patch is {}.
    std::string encode() const;

    friend bool operator==(const EditPatch&, const EditPatch&) = default;
};

// Reads sizes such as "10MB", "1.5 mb", "2g", "512": decimal units gb, mb, kb, g, m, k, b (any
// case, spaces ignored); without a unit a whole number of bytes. Nothing for anything else,
// including products that are not finite or do not fit 64 bits (nanmb, 1e30gb).
std::optional<std::int64_t> parseByteSize(std::string_view text);

// Short display text in decimal units, kB, MB or GB only: "532 kB", "1.2 MB", "1.25 GB".
std::string formatByteSize(std::int64_t count);

} // namespace VelkoCore
