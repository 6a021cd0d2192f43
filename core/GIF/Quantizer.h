#pragma once

#include "GIF/ZeroedBuffer.h"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace VelkoCore {

// One palette entry; its position in a palette is its GIF colour index.
struct PaletteColor {
    std::uint8_t r = 0;
    std::uint8_t g = 0;
    std::uint8_t b = 0;

    bool operator==(const PaletteColor&) const = default;
};

// Weights of the colour distance r·ΔR² + g·ΔG² + b·ΔB².
struct ColorWeights {
    float r, g, b;
};

// For a palette shared by a whole recording, which is coarse for any one gradient in it: near
// equal weights keep every channel's steps fine. (With such a palette the weights below moved the
// 8 × 8 block means of a ramp's blue by up to 5.5 levels, where these keep them within 3.5.)
inline constexpr ColorWeights sharedPaletteWeights{2.0f, 4.0f, 3.0f};

// For a frame's own palette: near the channels' shares of brightness (0.30, 0.59, 0.11), with
// blue raised above its share so that dark blues keep their colours. Against the weights above
// they cut the butteraugli distance at quality 0.8 from 5.30 to 4.51 on a browser page, 5.99 to
// 5.35 on a page of photographs, 10.13 to 7.57 on a gradient film.
inline constexpr ColorWeights framePaletteWeights{3.0f, 5.0f, 1.5f};

// Weighted colour distance in 32-bit floats. Every nearest-colour search of the GIF encoder uses
// it, and on equal distances the lowest palette index wins.
inline float colorDistance(float r, float g, float b, PaletteColor c, ColorWeights w = sharedPaletteWeights)
{
    const float dr = r - static_cast<float>(c.r);
    const float dg = g - static_cast<float>(c.g);
    const float db = b - static_cast<float>(c.b);
    return w.r * dr * dr + w.g * dg * dg + w.b * db * db;
}

// Nearest-colour search over one palette. The result is exactly that of scanning from index 0
// and keeping an entry only when its distance is strictly smaller. Instead of all entries it scans
// the few that can be nearest anywhere in the query's 16 × 16 × 16 colour cell, a list built the
// first time the cell is asked for. Such a list is a subset of the list of the cell twice as wide
// around it, so lists are built from their parent's (built the same lazy way), not from the whole
// palette. Not thread-safe: one search per task.
class PaletteSearch {
public:
    // Cells are 2^cellBits levels wide per channel: finer cells hold fewer candidates but cost
    // more lists to build, which pays when many queries share the palette.
    explicit PaletteSearch(std::span<const PaletteColor> palette, ColorWeights weights = sharedPaletteWeights,
                           int cellBits = 4);

    // Index of the nearest colour to (r, g, b), channels 0…255, and its distance.
    std::pair<int, float> nearest(float r, float g, float b);

private:
    // One grid of cells; level 0 is the one queries read, each further level has cells twice as wide.
    struct Level {
        int cellBits;
        int axisBits;                     // 8 − cellBits: bits of a cell coordinate
        std::vector<std::int32_t> start;  // into the pools, −1 until built
        std::vector<std::uint16_t> count; // candidates, without the padding
    };

    // The candidate list of `cell` of `level`, built if need be; returns its start in the pools.
    std::size_t cellList(std::size_t level, int cell);
    void buildCell(std::size_t level, int cell);

    int count_;
    ColorWeights weights_;
    std::vector<float> r_, g_, b_;
    std::vector<Level> levels_;
    // Candidates of each cell, ascending by index: their indices, and their channels side by side
    // in runs padded to whole vectors, so that distances to all of them are computed in SIMD.
    std::vector<std::uint8_t> poolIndex_;
    std::vector<float> poolR_, poolG_, poolB_;
    std::vector<float> near_, far_; // buildCell's working rows
};

// A 6-bit-per-channel histogram of RGB colours. Each bin keeps the channel sums of what was added
// to it, so it stands for the exact mean of its colours rather than its cell's corner.
class ColorHistogram {
public:
    static constexpr int bins = 1 << 18;

    ColorHistogram();
    ColorHistogram(const ColorHistogram& other);
    ColorHistogram& operator=(const ColorHistogram& other);
    ColorHistogram(ColorHistogram&&) noexcept = default;
    ColorHistogram& operator=(ColorHistogram&&) noexcept = default; // leaves the source unusable

    // Red most significant: (r >> 2) << 12 | (g >> 2) << 6 | (b >> 2).
    static int bin(std::uint8_t r, std::uint8_t g, std::uint8_t b)
    {
        return (r >> 2) << 12 | (g >> 2) << 6 | (b >> 2);
    }

    // A bin's count saturates at 2^32 − 1; the sums keep counting.
    void add(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint32_t weight)
    {
        if (weight == 0)
            return;
        const int i = bin(r, g, b);
        std::uint64_t& word = occupied_[static_cast<std::size_t>(i >> 6)];
        const std::uint64_t bit = std::uint64_t{1} << (i & 63);
        total_ += weight;
        if (!(word & bit)) {
            // The slot of a bin not yet in use is written without being read: a fresh page is
            // then faulted in once, for writing, instead of twice.
            word |= bit;
            slot_[static_cast<std::size_t>(i)] = static_cast<std::uint32_t>(used_.size());
            used_.push_back(
                {std::uint64_t{r} * weight, std::uint64_t{g} * weight, std::uint64_t{b} * weight, weight});
            return;
        }
        Bin& bin = used_[slot_[static_cast<std::size_t>(i)]];
        const std::uint64_t count = std::uint64_t{bin.count} + weight;
        bin.count = count > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(count);
        bin.sumR += std::uint64_t{r} * weight;
        bin.sumG += std::uint64_t{g} * weight;
        bin.sumB += std::uint64_t{b} * weight;
    }

    std::uint32_t count(int bin) const { return find(bin).count; }
    std::uint64_t sumR(int bin) const { return find(bin).sumR; }
    std::uint64_t sumG(int bin) const { return find(bin).sumG; }
    std::uint64_t sumB(int bin) const { return find(bin).sumB; }
    std::uint64_t total() const { return total_; }
    bool isEmpty() const { return total_ == 0; }
    // Back to empty, in time proportional to the bins in use.
    void clear();

    // Calls f(bin) for every non-empty bin in ascending order, skipping empty regions wholesale,
    // so a histogram of a small patch is read in time proportional to its colours.
    template <class F> void forEachNonEmpty(F&& f) const
    {
        for (int w = 0; w < bins / 64; ++w) {
            for (std::uint64_t bits = occupied_[static_cast<std::size_t>(w)]; bits != 0; bits &= bits - 1)
                f(w * 64 + __builtin_ctzll(bits));
        }
    }

private:
    struct Bin {
        std::uint64_t sumR;
        std::uint64_t sumG;
        std::uint64_t sumB;
        std::uint32_t count;
    };

    const Bin& find(int bin) const
    {
        static constexpr Bin empty{0, 0, 0, 0};
        const bool used = (occupied_[static_cast<std::size_t>(bin >> 6)] >> (bin & 63)) & 1;
        return used ? used_[slot_[static_cast<std::size_t>(bin)]] : empty;
    }

    // Sums live densely, one record per bin in use, found through a 1 MiB slot table whose
    // untouched pages cost nothing: a frame's histogram takes memory in proportion to its colours.
    ZeroedBuffer<std::uint32_t> slot_;
    std::vector<std::uint64_t> occupied_; // one bit per bin
    std::vector<Bin> used_;
    std::uint64_t total_ = 0;
};

namespace Quantizer {

// Weighted median cut over the histogram's non-empty bins, then nearest-colour refinement.
// `maxColors` is clamped to 1…256. Returns at least one colour: [(0, 0, 0)] for an empty histogram.
std::vector<PaletteColor> palette(const ColorHistogram& histogram, int maxColors);

// The same, except that a box whose every bin mean lies within `tolerance` (weighted colour
// distance) of the box's mean colour is left whole: fewer colours where fewer do. A tolerance
// of 0 is the plain palette above.
std::vector<PaletteColor> palette(const ColorHistogram& histogram, int maxColors, float tolerance,
                                  ColorWeights weights = sharedPaletteWeights);

// Rules a frame's own palette adds to the plain cut.
//
// Outlying colours: with `outlyingColors` above 0, when the histogram has more bins than the
// palette has room, the cut and its refinement make all but that many colours; each of the rest is
// then the bin, among those counting at least `outlyingMinCount`, that lies farthest from the
// colours chosen so far (fewer where none is away from them). A mean cannot reach the edges of a
// histogram's colours, and error diffusion cannot show a colour outside the palette's hull.
//
// Least-error cuts: a histogram of at most `leastErrorBins` bins has each box cut on whichever
// axis, and at whichever level, leaves the two halves the least squared error over all three
// channels, instead of on its widest axis.
struct PaletteRules {
    int outlyingColors = 0;
    std::uint32_t outlyingMinCount = 1;
    std::size_t leastErrorBins = 0;
};

std::vector<PaletteColor> palette(const ColorHistogram& histogram, int maxColors, float tolerance,
                                  ColorWeights weights, PaletteRules rules);

} // namespace Quantizer

} // namespace VelkoCore
