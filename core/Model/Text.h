#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace VelkoCore {

// Removes spaces, tabs and the other Unicode space separators (not line breaks) from both ends.
std::string_view trimSpaces(std::string_view text);

// A complete floating-point number in C-locale notation as strtod reads it (sign, decimal or
// hexadecimal digits with optional exponent, inf, infinity, nan). Leading white space, trailing
// characters and the empty text give nothing.
std::optional<double> parseCNumber(std::string_view text);

// The number truncated toward zero, or nothing when it is not finite or the result does not fit a
// signed 64-bit integer, so that converting it can never be undefined.
std::optional<std::int64_t> truncatedInt64(double value);

// A-Z made a-z; every other byte, UTF-8 included, is kept. For command words, units and ids,
// which are ASCII, so the user's locale must not change how they compare.
std::string asciiLowercased(std::string_view text);

// Replaces every invalid UTF-8 sequence by U+FFFD.
std::string validUTF8(std::string_view bytes);

// The ICU locale id of the user's time formatting: LC_ALL, else LC_TIME, else LANG, without the
// encoding and modifier ("zh_CN.UTF-8" is "zh_CN"); C and POSIX are "en_US_POSIX". Empty means
// ICU's default.
std::string userTimeLocale();

} // namespace VelkoCore
