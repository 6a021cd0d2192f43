// Patch encoder: palette choice, index mapping with selective dithering, transparency, LZW.
#include "GIFEncoder.h"
#include "LZW.h"
#include "ZeroedBuffer.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace VelkoCore::GIFEncoder {

namespace {

// Exact-colour cache: repeated colours (most of a screen) cost one hashed slot instead of a
// palette scan. A slot holds the last colour that landed there; a collision just swaps it out.
class ColorCache {
public:
    static constexpr int slots = 8192;

    ColorCache() { std::memset(keys_, 0xFF, sizeof keys_); } // 0xFFFFFFFF: empty, never an RGB key

    static std::uint32_t slotOf(std::uint32_t key) { return (key * 2654435761u) >> 19; }

    // Index and distance of the nearest palette colour to the 24-bit colour `key`.
    std::pair<int, float> lookup(std::uint32_t key, const PaletteSearch& search)
    {
        const std::uint32_t s = slotOf(key);
        if (keys_[s] != key) {
            const auto [index, distance] = search.nearest(static_cast<float>(key >> 16),
                                                          static_cast<float>((key >> 8) & 0xFF),
                                                          static_cast<float>(key & 0xFF));
            keys_[s] = key;
            index_[s] = static_cast<std::int16_t>(index);
            distance_[s] = distance;
        }
        return {index_[s], distance_[s]};
    }

private:
    std::uint32_t keys_[slots];
    std::int16_t index_[slots];
    float distance_[slots];
};

// Nearest palette colour per 6-bit colour cell, for dithered pixels, searched once per cell.
// Holds index + 1 so that the zero pages of a fresh table mean "not computed yet".
class DitherTable {
public:
    DitherTable() : cells_(ColorHistogram::bins) {}

    int lookup(int rt, int gt, int bt, const PaletteSearch& search)
    {
        const int cell = ColorHistogram::bin(static_cast<std::uint8_t>(rt), static_cast<std::uint8_t>(gt),
                                             static_cast<std::uint8_t>(bt));
        std::uint8_t& slot = cells_[static_cast<std::size_t>(cell)];
        if (slot == 0) {
            // Measured from the cell's centre, so the whole cell shares one answer.
            const int index = search
                                  .nearest(static_cast<float>(rt & 0xFC) + 1.5f, static_cast<float>(gt & 0xFC) + 1.5f,
                                           static_cast<float>(bt & 0xFC) + 1.5f)
                                  .first;
            slot = static_cast<std::uint8_t>(index + 1);
        }
        return slot - 1;
    }

private:
    ZeroedBuffer<std::uint8_t> cells_;
};

int codeSizeFor(int n)
{
    int bits = 1;
    while ((1 << bits) <= n)
        ++bits;
    return std::max(2, bits);
}

std::vector<PaletteColor> localPalette(const Patch& patch, double quality)
{
    ColorHistogram histogram;
    const std::size_t pixels = patch.changed.size();
    const std::uint8_t* rgb = patch.rgb.data();
    for (std::size_t p = 0; p < pixels; ++p) {
        if (patch.changed[p])
            histogram.add(rgb[p * 3], rgb[p * 3 + 1], rgb[p * 3 + 2], 1);
    }
    return Quantizer::palette(histogram, paletteLimit(quality));
}

// Maps changed pixels to indices; unchanged ones keep `n`, the transparent index. Pixels the
// palette matches within `threshold` are mapped plainly; the others are dithered Floyd–Steinberg
// style, left to right, with the error clamped so a bad match cannot smear across the frame. An
// unchanged pixel takes no error and passes none on.
void mapPixels(const Patch& patch, const std::vector<PaletteColor>& palette, float strength, int threshold,
               std::vector<std::uint8_t>& raster)
{
    const int w = patch.w;
    const PaletteSearch search(palette);
    ColorCache cache;
    std::unique_ptr<DitherTable> dither; // made on the first dithered pixel
    std::vector<float> rowA(static_cast<std::size_t>(w + 2) * 3, 0.0f);
    std::vector<float> rowB(rowA.size(), 0.0f);
    float* current = rowA.data();
    float* next = rowB.data();
    const auto limit = static_cast<float>(threshold);

    for (int y = 0; y < patch.h; ++y) {
        std::fill(next, next + rowA.size(), 0.0f);
        const std::size_t rowStart = static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
        for (int x = 0; x < w; ++x) {
            const std::size_t p = rowStart + static_cast<std::size_t>(x);
            if (!patch.changed[p])
                continue;
            const std::uint8_t* c = patch.rgb.data() + p * 3;
            const std::uint32_t key = std::uint32_t{c[0]} << 16 | std::uint32_t{c[1]} << 8 | c[2];
            const auto [index, distance] = cache.lookup(key, search);
            if (strength == 0.0f || distance <= limit) {
                raster[p] = static_cast<std::uint8_t>(index);
                continue;
            }

            float* e = current + (x + 1) * 3;
            float adjusted[3];
            int truncated[3];
            for (int ch = 0; ch < 3; ++ch) {
                adjusted[ch] = static_cast<float>(c[ch]) + strength * e[ch];
                truncated[ch] = static_cast<int>(std::clamp(adjusted[ch], 0.0f, 255.0f));
            }
            if (!dither)
                dither = std::make_unique<DitherTable>();
            const int k = dither->lookup(truncated[0], truncated[1], truncated[2], search);
            raster[p] = static_cast<std::uint8_t>(k);
            const PaletteColor& kc = palette[static_cast<std::size_t>(k)];
            const float target[3] = {static_cast<float>(kc.r), static_cast<float>(kc.g), static_cast<float>(kc.b)};
            float* below = next + (x + 1) * 3;
            for (int ch = 0; ch < 3; ++ch) {
                const float err = std::clamp(adjusted[ch] - target[ch], -48.0f, 48.0f);
                e[3 + ch] += err * 7.0f * 0.0625f;
                below[ch - 3] += err * 3.0f * 0.0625f;
                below[ch] += err * 5.0f * 0.0625f;
                below[ch + 3] += err * 1.0f * 0.0625f;
            }
        }
        std::swap(current, next);
    }
}

} // namespace

int paletteLimit(double quality)
{
    if (quality >= 0.6)
        return 255;
    return std::max(32, static_cast<int>(quality * 300.0 + 64.0));
}

float ditherStrength(double quality)
{
    if (quality < 0.35)
        return 0.0f;
    return static_cast<float>((quality - 0.35) * 0.75 + 0.45);
}

int ditherThreshold(double quality)
{
    return quality >= 0.9 ? 30 : 80;
}

EncodedFrame encodePatch(const Patch& patch, const std::optional<std::vector<PaletteColor>>& globalPalette,
                         const GIFOptions& options)
{
    std::vector<PaletteColor> local;
    if (!globalPalette)
        local = localPalette(patch, options.quality);
    const std::vector<PaletteColor>& palette = globalPalette ? *globalPalette : local;
    assert(!palette.empty() && palette.size() <= 255);
    const int n = static_cast<int>(palette.size());

    std::vector<std::uint8_t> raster(static_cast<std::size_t>(patch.w) * static_cast<std::size_t>(patch.h),
                                     static_cast<std::uint8_t>(n));
    mapPixels(patch, palette, ditherStrength(options.quality), ditherThreshold(options.quality), raster);

    EncodedFrame frame;
    frame.x = patch.x;
    frame.y = patch.y;
    frame.w = patch.w;
    frame.h = patch.h;
    if (!globalPalette)
        frame.localPalette = std::move(local);
    if (globalPalette || patch.hasUnchanged)
        frame.transparentIndex = n;
    frame.minCodeSize = codeSizeFor(n);
    frame.data = LZW::encode(raster, frame.minCodeSize);
    return frame;
}

} // namespace VelkoCore::GIFEncoder
