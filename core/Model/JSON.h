#pragma once

#include "Error.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Reading goes through nlohmann::json; writing is our own, because the documents' layout is fixed
// byte for byte (sorted keys, " : ", two-space indent, shortest round-trip numbers, raw UTF-8).
namespace VelkoCore::JSON {

// A document that cannot be read: bad syntax, wrong shape, a bad value. The message names the
// key path, e.g. JSON 数据有误：「edits.speed」应为数字.
class DecodingError : public Error {
public:
    explicit DecodingError(std::string message) : Error(std::move(message)) {}

    static DecodingError missing(const std::string& path);
    static DecodingError wrongType(const std::string& path, std::string_view expected);
    static DecodingError outOfRange(const std::string& path);
    static DecodingError badValue(const std::string& path, std::string_view value);
};

// Deeper nesting than this is refused before parsing, so that converting and freeing the parsed
// tree cannot exhaust the stack.
inline constexpr int maxDepth = 200;

// Parses one JSON document (valid UTF-8 only). Throws DecodingError.
nlohmann::json parse(std::string_view bytes);

enum class Layout {
    pretty,  // two-space indent, "key" : value, one member per line
    compact, // no white space at all
};

// Writes a parsed or built value. Object keys come out sorted (nlohmann's object is a std::map,
// byte order = code-point order); integral doubles without a fraction; invalid UTF-8 in strings is
// replaced by U+FFFD. Throws MessageError for a number that is not finite.
std::string write(const nlohmann::json& value, Layout layout);

// Shortest text that reads back to the same double; integral values below 1e21 without fraction
// or exponent. The value must be finite.
std::string formatNumber(double value);

// Typed access to the members of one object, with the key path for error messages. Absent keys
// and null values read as nothing for the optional getters.
class ObjectReader {
public:
    // Throws DecodingError when value is not an object.
    ObjectReader(const nlohmann::json& value, std::string path);

    const nlohmann::json* find(std::string_view key) const; // null for absent or JSON null
    std::string pathOf(std::string_view key) const;

    std::optional<double> optionalDouble(std::string_view key) const;
    std::optional<std::int64_t> optionalInt(std::string_view key) const;
    std::optional<bool> optionalBool(std::string_view key) const;
    std::optional<std::string> optionalString(std::string_view key) const;

    double requiredDouble(std::string_view key) const;
    std::int64_t requiredInt(std::string_view key) const;
    bool requiredBool(std::string_view key) const;
    std::string requiredString(std::string_view key) const;
    const nlohmann::json& required(std::string_view key) const;

private:
    const nlohmann::json& object_;
    std::string path_;
};

// Conversions of a single value, for members and array elements alike.
double toDouble(const nlohmann::json& value, const std::string& path);
std::int64_t toInt(const nlohmann::json& value, const std::string& path);
bool toBool(const nlohmann::json& value, const std::string& path);
std::string toString(const nlohmann::json& value, const std::string& path);

// A text value looked up by lookup (one of the model's raw-value readers); a text it does not
// know is a bad value.
template <class Enum, class Lookup>
Enum toEnum(const nlohmann::json& value, const std::string& path, Lookup lookup)
{
    const std::string text = toString(value, path);
    const std::optional<Enum> result = lookup(text);
    if (!result)
        throw DecodingError::badValue(path, text);
    return *result;
}

} // namespace VelkoCore::JSON
