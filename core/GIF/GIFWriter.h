#pragma once

// Not part of the GIF module's interface; for its .cpp files and tests. The GIF89a file writer,
// whole or in streaming form, so that the encoder can write each batch as it is encoded instead
// of keeping every encoded frame until the end.

#include "GIF/GIFEncoder.h"
#include "GIF/GIFPatch.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace VelkoCore::GIFEncoder {

// Assembles a GIF89a file: looping extension, disposal "do not dispose" on every frame, delays
// rounded on the cumulative time. `durations` holds one entry per frame, in seconds.
std::vector<std::uint8_t> write(int width, int height, const std::vector<EncodedFrame>& frames,
                                const std::vector<double>& durations,
                                const std::optional<std::vector<PaletteColor>>& globalPalette, int loopCount);

// Produces the same bytes as write() over the same frames and durations, given one at a time,
// each frame's blocks handed to the sink as soon as the frame is added.
class FileWriter {
public:
    FileWriter(int width, int height, const std::optional<std::vector<PaletteColor>>& globalPalette,
               int loopCount, Sink sink);

    void add(const EncodedFrame& frame, double duration);
    // Hands over the trailer.
    void finish();

private:
    Sink sink_;
    std::vector<std::uint8_t> staging_; // one frame's blocks
    double seconds_ = 0.0;              // source time so far
    long long written_ = 0;             // hundredths written so far
};

// A file gathered in memory, for the callers that want the GIF as bytes.
class MemoryFile {
public:
    MemoryFile();
    ~MemoryFile();
    Sink sink();
    // The bytes so far, in one vector of the exact size.
    std::vector<std::uint8_t> take();

private:
    class Chunks;
    std::unique_ptr<Chunks> chunks_;
};

} // namespace VelkoCore::GIFEncoder
