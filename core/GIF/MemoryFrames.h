#pragma once

#include "Model/FrameProvider.h"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace VelkoCore {

// A FrameProvider over bitmaps held in memory (tests, previews, small animations).
class MemoryFrames : public FrameProvider {
public:
    MemoryFrames(int width, int height, std::vector<std::vector<std::uint8_t>> frames,
                 std::vector<double> durations)
        : frames(std::move(frames)), durations(std::move(durations)), width_(width), height_(height)
    {
    }

    int width() const override { return width_; }
    int height() const override { return height_; }
    int count() const override { return static_cast<int>(frames.size()); }
    double duration(int index) const override { return durations[static_cast<std::size_t>(index)]; }
    std::span<const std::uint8_t> rgba(int index, std::vector<std::uint8_t>&) const override
    {
        return frames[static_cast<std::size_t>(index)];
    }

    std::vector<std::vector<std::uint8_t>> frames; // one RGBA bitmap per frame
    std::vector<double> durations;                 // seconds, one per frame

private:
    int width_;
    int height_;
};

} // namespace VelkoCore
