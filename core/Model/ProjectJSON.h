#pragma once

#include "JSON.h"
#include "JSONValue.h"
#include "Project.h"

#include <string>
#include <string_view>

namespace VelkoCore {

// The "project.json" document: pretty layout, keys sorted, absent optionals left out.
std::string encodeProject(const Project& project);

// Reads "project.json". Missing optional keys (and null values) take their defaults; a missing
// createdAt becomes `now`. Throws JSON::DecodingError, "无法识别的日期：…" for a bad date.
Project decodeProject(std::string_view bytes);
Project decodeProject(std::string_view bytes, Date now);

nlohmann::json toJSON(const JSONValue& value);
// Throws JSON::DecodingError for a number that is not finite.
JSONValue fromJSON(const nlohmann::json& value, const std::string& path);

} // namespace VelkoCore
