#pragma once

// Internal to the GIF encoder: the file writer in streaming form, so that the encoder can write
// each batch as it is encoded instead of keeping every encoded frame until the end.

#include "GIF/GIFEncoder.h"

#include <memory>

namespace VelkoCore::GIFEncoder {

// Produces the same bytes as write() over the same frames and durations, given one at a time.
class FileWriter {
public:
    FileWriter(int width, int height, const std::optional<std::vector<PaletteColor>>& globalPalette,
               int loopCount);
    ~FileWriter();

    void add(const EncodedFrame& frame, double duration);
    // Appends the trailer and hands over the file.
    std::vector<std::uint8_t> finish();

private:
    class Chunks;
    std::unique_ptr<Chunks> chunks_;
    std::vector<std::uint8_t> staging_; // one frame's blocks
    double seconds_ = 0.0;              // source time so far
    long long written_ = 0;             // hundredths written so far
};

} // namespace VelkoCore::GIFEncoder
