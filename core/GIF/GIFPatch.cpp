// Patch encoder: palette choice, index mapping with selective dithering, transparency, LZW.
#include "LZW.h"
#include "PatchWorker.h"
#include "ZeroedBuffer.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>

namespace VelkoCore::GIFEncoder {

namespace {

// Exact-colour cache: repeated colours (most of a screen) cost one hashed slot instead of a
// palette search. A slot holds the last colour that landed there; a collision just swaps it out.
class ColorCache {
public:
    static constexpr int slots = 8192;

    void reset() { std::memset(keys_, 0xFF, sizeof keys_); } // 0xFFFFFFFF: empty, never an RGB key

    static std::uint32_t slotOf(std::uint32_t key) { return (key * 2654435761u) >> 19; }

    // Index and distance of the nearest palette colour to the 24-bit colour `key`.
    std::pair<int, float> lookup(std::uint32_t key, PaletteSearch& search)
    {
        const std::uint32_t s = slotOf(key);
        if (keys_[s] != key) {
            const auto [index, distance] =
                search.nearest(static_cast<float>(key >> 16), static_cast<float>((key >> 8) & 0xFF),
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

// Nearest palette colour per 6-bit colour cell, for dithered pixels, searched once per cell and
// patch. An entry holds its patch's 8-bit stamp and index + 1, so a new patch only bumps the stamp.
class DitherTable {
public:
    DitherTable() : cells_(ColorHistogram::bins, false, true) {}

    void reset()
    {
        if (++stamp_ == 256) {
            std::memset(cells_.data(), 0, cells_.size() * sizeof(std::uint16_t));
            stamp_ = 1;
        }
    }

    int lookup(int rt, int gt, int bt, PaletteSearch& search)
    {
        const int cell = ColorHistogram::bin(static_cast<std::uint8_t>(rt), static_cast<std::uint8_t>(gt),
                                             static_cast<std::uint8_t>(bt));
        std::uint16_t& slot = cells_[static_cast<std::size_t>(cell)];
        if ((slot >> 8) != stamp_) {
            // Measured from the cell's centre, so the whole cell shares one answer.
            const int index =
                search
                    .nearest(static_cast<float>(rt & 0xFC) + 1.5f, static_cast<float>(gt & 0xFC) + 1.5f,
                             static_cast<float>(bt & 0xFC) + 1.5f)
                    .first;
            slot = static_cast<std::uint16_t>(stamp_ << 8 | (index + 1));
        }
        return (slot & 0xFF) - 1;
    }

private:
    ZeroedBuffer<std::uint16_t> cells_;
    unsigned stamp_ = 0;
};

int codeSizeFor(int n)
{
    int bits = 1;
    while ((1 << bits) <= n)
        ++bits;
    return std::max(2, bits);
}

} // namespace

// Per-call memory is fixed apart from the raster and two error rows: the cache, the dither table,
// and the histogram and LZW dictionary, each made once per task and reset per patch.
struct PatchWorker::Tables {
    ColorCache cache;
    std::unique_ptr<DitherTable> dither;       // made on the first dithered pixel
    std::unique_ptr<ColorHistogram> histogram; // local palettes only
    std::unique_ptr<LZW::Dictionary> dictionary;
    std::optional<PaletteSearch> globalSearch; // cells filled in once for all patches
    std::vector<float> errors;
};

PatchWorker::PatchWorker(const std::optional<std::vector<PaletteColor>>& globalPalette)
    : globalPalette_(globalPalette), tables_(std::make_unique<Tables>())
{
}

PatchWorker::~PatchWorker() = default;

namespace {

std::vector<PaletteColor> localPalette(const Patch& patch, double quality, ColorHistogram& histogram)
{
    histogram.clear();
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
// style, left to right, with the error clamped so that a bad match cannot smear across the frame.
// An unchanged pixel takes no error and passes none on.
void mapPixels(const Patch& patch, const std::vector<PaletteColor>& palette, PaletteSearch& search,
               float strength, int threshold, ColorCache& cache, std::unique_ptr<DitherTable>& dither,
               std::vector<float>& errors, std::vector<std::uint8_t>& raster)
{
    const int w = patch.w;
    const std::size_t rowLength = static_cast<std::size_t>(w + 2) * 3;
    errors.assign(rowLength * 2, 0.0f);
    float* current = errors.data();
    float* next = errors.data() + rowLength;
    const auto limit = static_cast<float>(threshold);
    cache.reset();
    bool ditherReady = false;

    for (int y = 0; y < patch.h; ++y) {
        std::fill(next, next + rowLength, 0.0f);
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
            if (!ditherReady) {
                if (!dither)
                    dither = std::make_unique<DitherTable>();
                dither->reset();
                ditherReady = true;
            }
            const int k = dither->lookup(truncated[0], truncated[1], truncated[2], search);
            raster[p] = static_cast<std::uint8_t>(k);
            const PaletteColor& kc = palette[static_cast<std::size_t>(k)];
            const float target[3] = {static_cast<float>(kc.r), static_cast<float>(kc.g),
                                     static_cast<float>(kc.b)};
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

// The quality helpers clamp rather than fail, and read a NaN as the lowest quality.
int paletteLimit(double quality)
{
    if (std::isnan(quality))
        quality = 0.0;
    if (quality >= 0.6)
        return 255;
    const double limit = quality * 300.0 + 64.0;
    return limit >= 32.0 ? static_cast<int>(limit) : 32; // limit < 244 here
}

float ditherStrength(double quality)
{
    if (std::isnan(quality) || quality < 0.35)
        return 0.0f;
    return static_cast<float>((quality - 0.35) * 0.75 + 0.45);
}

int ditherThreshold(double quality)
{
    return quality >= 0.9 ? 30 : 80;
}

EncodedFrame PatchWorker::encode(const Patch& patch, const GIFOptions& options)
{
    Tables& t = *tables_;
    std::vector<PaletteColor> local;
    std::optional<PaletteSearch> localSearch;
    PaletteSearch* search;
    if (globalPalette_) {
        if (!t.globalSearch)
            t.globalSearch.emplace(*globalPalette_);
        search = &*t.globalSearch;
    } else {
        if (!t.histogram)
            t.histogram = std::make_unique<ColorHistogram>();
        local = localPalette(patch, options.quality, *t.histogram);
        search = &localSearch.emplace(local);
    }
    const std::vector<PaletteColor>& palette = globalPalette_ ? *globalPalette_ : local;
    assert(!palette.empty() && palette.size() <= 255);
    const int n = static_cast<int>(palette.size());

    std::vector<std::uint8_t> raster(static_cast<std::size_t>(patch.w) * static_cast<std::size_t>(patch.h),
                                     static_cast<std::uint8_t>(n));
    mapPixels(patch, palette, *search, ditherStrength(options.quality), ditherThreshold(options.quality),
              t.cache, t.dither, t.errors, raster);

    EncodedFrame frame;
    frame.x = patch.x;
    frame.y = patch.y;
    frame.w = patch.w;
    frame.h = patch.h;
    frame.minCodeSize = codeSizeFor(n);
    if (!t.dictionary)
        t.dictionary = std::make_unique<LZW::Dictionary>();
    frame.data = LZW::encode(raster, frame.minCodeSize, *t.dictionary);
    if (!globalPalette_)
        frame.localPalette = std::move(local);
    if (globalPalette_ || patch.hasUnchanged)
        frame.transparentIndex = n;
    return frame;
}

EncodedFrame encodePatch(const Patch& patch, const std::optional<std::vector<PaletteColor>>& globalPalette,
                         const GIFOptions& options)
{
    PatchWorker worker(globalPalette);
    return worker.encode(patch, options);
}

} // namespace VelkoCore::GIFEncoder
