#pragma once

#include "Model/Project.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace VelkoCore {

class AsideFile;

// A finished GIF export: bytes in memory, or a file written beside its destination and not yet
// moved over it.
struct GIFResult {
    std::vector<std::uint8_t> data;  // empty when the GIF went to `file`
    std::shared_ptr<AsideFile> file; // absent when it is held in `data`
    std::int64_t byteCount = 0;
    ExportSettings settings; // what the returned file was made with (after any size search)
    int width = 0;
    int height = 0;
    int frameCount = 0;
    bool exceedsTarget = false; // a byte target was set and even the last attempt is larger
};

} // namespace VelkoCore
