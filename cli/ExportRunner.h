#pragma once

#include "Model/Project.h"
#include "Storage/ProjectBundle.h"

#include <filesystem>

namespace VelkoCLI {

// Exports project (already patched, not necessarily saved) from bundle to the file `to`, showing
// progress on standard error, then prints the result line.
void runExport(const VelkoCore::ProjectBundle& bundle, const VelkoCore::Project& project,
               const std::filesystem::path& to);

} // namespace VelkoCLI
