#pragma once

#include "Project.h"

#include <optional>
#include <string>
#include <string_view>

namespace VelkoCore {

// 2025-03-14T09:26:53.589Z: UTC, milliseconds (truncated toward the past), "Z".
std::string formatISODate(Date date);

// The written form with 1 to 9 fraction digits, or the same without a fraction
// (2025-03-14T09:26:53Z). Nothing for any other text and for instants the clock cannot hold.
std::optional<Date> parseISODate(std::string_view text);

} // namespace VelkoCore
