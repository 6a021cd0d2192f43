#pragma once

#include "Model/Project.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace VelkoCLI {

// "✓ <path>  <size>  <seconds> 秒", plus how the size target was met when the requested settings
// carry one and the settings used differ from them.
std::string resultLine(const std::filesystem::path& output, std::int64_t bytes, double seconds,
                       const VelkoCore::ExportSettings& requested, const VelkoCore::ExportSettings& used);

// "⚠️ 压到最低仍超过目标大小 <target>" when the requested settings carry a target the file
// misses.
std::optional<std::string> targetWarning(const VelkoCore::ExportSettings& requested, std::int64_t bytes);

} // namespace VelkoCLI
