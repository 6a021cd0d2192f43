#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace VelkoCore {

// The random-access frame source the GIF encoder (and the MP4, APNG and preview writers) read.
// Frames are R, G, B, A, row-major, top row first, no row padding.
class FrameProvider {
public:
    virtual ~FrameProvider() = default;

    virtual int width() const = 0;
    virtual int height() const = 0;
    virtual int count() const = 0;
    // Display time of frame `index` in seconds.
    virtual double duration(int index) const = 0;
    // Frame `index`: at least width × height × 4 bytes. The view stays valid until the next call
    // with the same scratch buffer; a provider that holds frames in memory may return a view of its
    // own storage and leave scratch alone. May throw.
    virtual std::span<const std::uint8_t> rgba(int index, std::vector<std::uint8_t>& scratch) const = 0;
};

} // namespace VelkoCore
