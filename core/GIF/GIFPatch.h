#pragma once

// Not part of the GIF module's interface; for its .cpp files and tests. The patch encoder: the
// cut-out pixels of one planned frame in, a palette and the LZW code stream of its indices out.

#include "GIF/GIFEncoder.h"
#include "GIF/Quantizer.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace VelkoCore::GIFEncoder {

// The cut-out pixels of one planned frame.
struct Patch {
    int x = 0, y = 0, w = 0, h = 0;
    std::vector<std::uint8_t> rgb;     // w × h × 3, every pixel's new colour
    std::vector<std::uint8_t> changed; // w × h, 1 where the pixel changed
    bool hasUnchanged = false;
};

// One frame ready for the file writer.
struct EncodedFrame {
    int x = 0, y = 0, w = 0, h = 0;
    std::optional<std::vector<PaletteColor>> localPalette; // absent with a global palette
    std::optional<int> transparentIndex;                   // the palette size when present
    int minCodeSize = 2;
    std::vector<std::uint8_t> data; // LZW code stream of the index raster
};

// Values derived from the quality setting.
int changeTolerance(double quality);    // per channel; a larger difference is a visible change
int paletteLimit(double quality);       // maxColors for the quantizer, 32…255
float paletteTolerance(double quality); // the quantizer's box tolerance (weighted distance), 0 at 1
float fillLimit(double quality);        // how near an unchanged pixel's colour must be to be coded
float ditherDeadZone(double quality);   // how far a colour may be from its palette colour undithered

// Maps a patch to palette indices (global palette, or a local one built from its changed pixels):
// each changed pixel to its nearest colour, unchanged pixels transparent except short runs
// between changed ones that the palette matches within fillLimit.
// Pure: safe to call concurrently. A global palette holds 1 to 255 colours.
EncodedFrame encodePatch(const Patch& patch, const std::optional<std::vector<PaletteColor>>& globalPalette,
                         const GIFOptions& options);

// The patch encoder's working tables, kept by one encoding task for all the patches it encodes.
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
