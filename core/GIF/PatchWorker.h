#pragma once

// Internal to the GIF encoder: the patch encoder's working tables, kept by one encoding task for
// all the patches it encodes.

#include "GIF/GIFEncoder.h"

#include <memory>
#include <optional>
#include <vector>

namespace VelkoCore::GIFEncoder {

class PatchWorker {
public:
    explicit PatchWorker(const std::optional<std::vector<PaletteColor>>& globalPalette);
    ~PatchWorker();
    PatchWorker(const PatchWorker&) = delete;
    PatchWorker& operator=(const PatchWorker&) = delete;

    // encodePatch with this worker's tables. Not to be called concurrently on one worker.
    EncodedFrame encode(const Patch& patch, const GIFOptions& options);

private:
    struct Tables;
    const std::optional<std::vector<PaletteColor>>& globalPalette_;
    std::unique_ptr<Tables> tables_;
};

} // namespace VelkoCore::GIFEncoder
