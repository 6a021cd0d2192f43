#pragma once

#include "GIF/ZeroedBuffer.h"

#include <cstdint>
#include <span>
#include <vector>

namespace VelkoCore::LZW {

// Packs a palette-index raster (one index per pixel, rows top to bottom) into the variable-width
// LZW code stream of a GIF image block: codes LSB first, starting with a clear code and ending with
// the end code. The minimum-code-size byte and the 255-byte sub-blocks are the file writer's job.
// Indices are masked to their low `minCodeSize` bits. `minCodeSize` is 2 to 8.
std::vector<std::uint8_t> encode(std::span<const std::uint8_t> indices, int minCodeSize);

// The string table: a direct-indexed array with one slot per (prefix code, next index) pair, so a
// lookup is a single load with no hashing or probing. A slot holds the stamp of the generation that
// wrote it in its high 16 bits and the code in its low 16 bits, so code and validity share a cache
// line. A clear code only advances the generation: one increment instead of re-zeroing megabytes,
// which happens only when the 16-bit stamp wraps (once per 65535 clears). Slots are grouped by next
// index (index × 4096 + prefix), not by prefix: a flat region repeats one index, so its lookups stay
// within one 16 KiB block that lives in L1.
//
// A task that codes many rasters keeps one dictionary and passes it to every call: each stream
// starts a new generation, as good as a freshly zeroed table but without its page faults.
class Dictionary {
public:
    // Room for codes of up to `minCodeSize` bits (8 covers every raster). Only the pages that
    // streams touch are ever mapped. Huge pages pay off for one large raster, but not for a
    // dictionary kept for many small ones: zeroing 2 MiB pages is then the larger cost.
    explicit Dictionary(int minCodeSize = 8, bool hugePages = false);

    std::uint32_t* slots() const { return slots_.data(); }
    std::size_t slotCount() const { return slots_.size(); }
    // Starts a stream: every slot becomes invalid. Returns the generation to stamp with.
    std::uint32_t begin();
    std::uint32_t advanceGeneration();

    // Test seam: jumps the stamp forward to `generation` (at most 65535), so that the wrap comes
    // after a few clears instead of 65535. Sound because every slot holds an older stamp.
    void skipToGeneration(std::uint32_t generation);

private:
    ZeroedBuffer<std::uint32_t> slots_;
    std::uint32_t generation_ = 1;
    bool used_ = false;
};

// The same, with a dictionary the caller reuses across calls (not concurrently).
std::vector<std::uint8_t> encode(std::span<const std::uint8_t> indices, int minCodeSize,
                                 Dictionary& dictionary);

} // namespace VelkoCore::LZW
