#include "JSON.h"

#include "Text.h"

#include <charconv>
#include <cmath>
#include <vector>

namespace VelkoCore::JSON {

DecodingError DecodingError::missing(const std::string& path)
{
    return DecodingError("JSON 数据缺少「" + path + "」");
}

DecodingError DecodingError::wrongType(const std::string& path, std::string_view expected)
{
    return DecodingError("JSON 数据有误：「" + path + "」应为" + std::string(expected));
}

DecodingError DecodingError::outOfRange(const std::string& path)
{
    return DecodingError("JSON 数据有误：「" + path + "」超出范围");
}

DecodingError DecodingError::badValue(const std::string& path, std::string_view value)
{
    return DecodingError("JSON 数据有误：「" + path + "」的值「" + std::string(value) + "」无法识别");
}

namespace {

// Nesting depth of the brackets outside strings. Malformed text is left to the parser.
bool nestsTooDeep(std::string_view bytes)
{
    int depth = 0;
    bool inString = false;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        char c = bytes[i];
        if (inString) {
            if (c == '\\')
                ++i;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            if (++depth > maxDepth)
                return true;
        } else if (c == ']' || c == '}') {
            --depth;
        }
    }
    return false;
}

void writeString(std::string& out, std::string_view text)
{
    std::string valid = validUTF8(text);
    out.push_back('"');
    for (char ch : valid) {
        unsigned char c = static_cast<unsigned char>(ch);
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                static const char hex[] = "0123456789abcdef";
                out += "\\u00";
                out.push_back(hex[c >> 4]);
                out.push_back(hex[c & 0xF]);
            } else {
                out.push_back(ch);
            }
        }
    }
    out.push_back('"');
}

void newline(std::string& out, Layout layout, int depth)
{
    if (layout == Layout::pretty) {
        out.push_back('\n');
        out.append(static_cast<std::size_t>(depth) * 2, ' ');
    }
}

void writeValue(std::string& out, const nlohmann::json& value, Layout layout, int depth)
{
    using Type = nlohmann::json::value_t;
    switch (value.type()) {
    case Type::null:
    case Type::discarded:
        out += "null";
        break;
    case Type::boolean:
        out += value.get<bool>() ? "true" : "false";
        break;
    case Type::number_integer:
        out += std::to_string(value.get<std::int64_t>());
        break;
    case Type::number_unsigned:
        out += std::to_string(value.get<std::uint64_t>());
        break;
    case Type::number_float:
        out += formatNumber(value.get<double>());
        break;
    case Type::string:
        writeString(out, value.get_ref<const std::string&>());
        break;
    case Type::binary:
        out += "null";
        break;
    case Type::array: {
        if (value.empty()) {
            out += "[]";
            break;
        }
        out.push_back('[');
        bool first = true;
        for (const auto& element : value) {
            if (!first)
                out.push_back(',');
            first = false;
            newline(out, layout, depth + 1);
            writeValue(out, element, layout, depth + 1);
        }
        newline(out, layout, depth);
        out.push_back(']');
        break;
    }
    case Type::object: {
        if (value.empty()) {
            out += "{}";
            break;
        }
        out.push_back('{');
        bool first = true;
        for (const auto& [key, member] : value.items()) {
            if (!first)
                out.push_back(',');
            first = false;
            newline(out, layout, depth + 1);
            writeString(out, key);
            out += layout == Layout::pretty ? " : " : ":";
            writeValue(out, member, layout, depth + 1);
        }
        newline(out, layout, depth);
        out.push_back('}');
        break;
    }
    }
}

} // namespace

nlohmann::json parse(std::string_view bytes)
{
    if (nestsTooDeep(bytes))
        throw DecodingError("JSON 嵌套过深");
    try {
        return nlohmann::json::parse(bytes.begin(), bytes.end());
    } catch (const nlohmann::json::parse_error& error) {
        if (error.byte >= bytes.size() + 1 || bytes.empty())
            throw DecodingError("JSON 格式错误：内容不完整");
        throw DecodingError("JSON 格式错误（第 " + std::to_string(error.byte) + " 字节）");
    } catch (const nlohmann::json::out_of_range&) {
        throw DecodingError("JSON 格式错误：数字超出范围");
    } catch (const nlohmann::json::exception&) {
        throw DecodingError("JSON 格式错误");
    }
}

std::string formatNumber(double value)
{
    if (!std::isfinite(value))
        throw MessageError("无法写入 JSON：数字不是有限值");
    // Negative zero reads back as an integer 0 in most parsers; writing "0" keeps saves stable.
    if (value == 0)
        return "0";
    char buffer[64];
    std::to_chars_result result;
    if (value == std::trunc(value) && std::fabs(value) < 1e21)
        result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    else
        result = std::to_chars(buffer, buffer + sizeof buffer, value);
    return std::string(buffer, result.ptr);
}

std::string write(const nlohmann::json& value, Layout layout)
{
    std::string out;
    writeValue(out, value, layout, 0);
    return out;
}

double toDouble(const nlohmann::json& value, const std::string& path)
{
    if (!value.is_number())
        throw DecodingError::wrongType(path, "数字");
    double number = value.get<double>();
    if (!std::isfinite(number))
        throw DecodingError::outOfRange(path);
    return number;
}

std::int64_t toInt(const nlohmann::json& value, const std::string& path)
{
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        std::uint64_t number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(INT64_MAX))
            throw DecodingError::outOfRange(path);
        return static_cast<std::int64_t>(number);
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isfinite(number) && number != std::trunc(number))
            throw DecodingError::wrongType(path, "整数");
        const std::optional<std::int64_t> whole = truncatedInt64(number);
        if (!whole)
            throw DecodingError::outOfRange(path);
        return *whole;
    }
    throw DecodingError::wrongType(path, "整数");
}

bool toBool(const nlohmann::json& value, const std::string& path)
{
    if (!value.is_boolean())
        throw DecodingError::wrongType(path, "true 或 false");
    return value.get<bool>();
}

std::string toString(const nlohmann::json& value, const std::string& path)
{
    if (!value.is_string())
        throw DecodingError::wrongType(path, "文本");
    return value.get<std::string>();
}

ObjectReader::ObjectReader(const nlohmann::json& value, std::string path)
    : object_(value), path_(std::move(path))
{
    if (!value.is_object())
        throw DecodingError::wrongType(path_.empty() ? std::string("（顶层）") : path_, "对象");
}

const nlohmann::json* ObjectReader::find(std::string_view key) const
{
    auto it = object_.find(key);
    if (it == object_.end() || it->is_null())
        return nullptr;
    return &*it;
}

std::string ObjectReader::pathOf(std::string_view key) const
{
    return path_.empty() ? std::string(key) : path_ + "." + std::string(key);
}

std::optional<double> ObjectReader::optionalDouble(std::string_view key) const
{
    const nlohmann::json* v = find(key);
    return v ? std::optional(toDouble(*v, pathOf(key))) : std::nullopt;
}

std::optional<std::int64_t> ObjectReader::optionalInt(std::string_view key) const
{
    const nlohmann::json* v = find(key);
    return v ? std::optional(toInt(*v, pathOf(key))) : std::nullopt;
}

std::optional<bool> ObjectReader::optionalBool(std::string_view key) const
{
    const nlohmann::json* v = find(key);
    return v ? std::optional(toBool(*v, pathOf(key))) : std::nullopt;
}

std::optional<std::string> ObjectReader::optionalString(std::string_view key) const
{
    const nlohmann::json* v = find(key);
    return v ? std::optional(toString(*v, pathOf(key))) : std::nullopt;
}

const nlohmann::json& ObjectReader::required(std::string_view key) const
{
    const nlohmann::json* v = find(key);
    if (!v)
        throw DecodingError::missing(pathOf(key));
    return *v;
}

double ObjectReader::requiredDouble(std::string_view key) const
{
    return toDouble(required(key), pathOf(key));
}
std::int64_t ObjectReader::requiredInt(std::string_view key) const
{
    return toInt(required(key), pathOf(key));
}
bool ObjectReader::requiredBool(std::string_view key) const
{
    return toBool(required(key), pathOf(key));
}
std::string ObjectReader::requiredString(std::string_view key) const
{
    return toString(required(key), pathOf(key));
}

} // namespace VelkoCore::JSON
