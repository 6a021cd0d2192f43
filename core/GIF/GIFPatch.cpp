// Patch encoder: palette choice, nearest-colour index mapping, transparency, LZW.
#include "GIFPatch.h"
#include "LZW.h"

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

int codeSizeFor(int n)
{
    int bits = 1;
    while ((1 << bits) <= n)
        ++bits;
    return std::max(2, bits);
}

} // namespace

// Per-call memory is fixed apart from the raster: the cache, and the histogram and LZW
// dictionary, each made once per task and reset per patch.
struct PatchWorker::Tables {
    ColorCache cache;
    std::unique_ptr<ColorHistogram> histogram; // local palettes only
    std::unique_ptr<LZW::Dictionary> dictionary;
    std::optional<PaletteSearch> globalSearch; // cells filled in once for all patches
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
    return Quantizer::palette(histogram, paletteLimit(quality), paletteTolerance(quality));
}

// Maps every changed pixel to its nearest palette colour; unchanged ones keep `n`, the
// transparent index. No dithering: on the benchmark's recordings error diffusion at any strength
// cost both bytes and fidelity (a browser page at quality 0.8: 262 kB at SSIM 0.888 with it,
// 241 kB at 0.906 without; a film: 7.8 MB at 0.707 against 5.1 MB at 0.797), since its noise
// changes from frame to frame and SSIM counts it as lost structure.
//
// A short run of unchanged pixels between changed ones in a row (still pixels of moving content)
// is coded with the colour it now has when the palette holds that within `fillLimit`: scattered
// transparent pixels break the index strings that LZW would otherwise repeat, and showing the
// new colour is no worse than keeping the old one, which was already within the tolerance.
void mapPixels(const Patch& patch, PaletteSearch& search, float fillLimit, ColorCache& cache,
               std::vector<std::uint8_t>& raster)
{
    constexpr int shortRun = 8;
    const int w = patch.w;
    cache.reset();
    auto nearest = [&](std::size_t p) {
        const std::uint8_t* c = patch.rgb.data() + p * 3;
        return cache.lookup(std::uint32_t{c[0]} << 16 | std::uint32_t{c[1]} << 8 | c[2], search);
    };

    for (int y = 0; y < patch.h; ++y) {
        const std::size_t rowStart = static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
        int lastChanged = -1;
        for (int x = 0; x < w; ++x) {
            const std::size_t p = rowStart + static_cast<std::size_t>(x);
            if (!patch.changed[p])
                continue;
            raster[p] = static_cast<std::uint8_t>(nearest(p).first);
            const int gap = x - lastChanged - 1;
            if (lastChanged >= 0 && gap > 0 && gap <= shortRun) {
                for (int u = lastChanged + 1; u < x; ++u) {
                    const std::size_t q = rowStart + static_cast<std::size_t>(u);
                    const auto [index, distance] = nearest(q);
                    if (distance <= fillLimit)
                        raster[q] = static_cast<std::uint8_t>(index);
                }
            }
            lastChanged = x;
        }
    }
}

} // namespace

// Out-of-range qualities clamp to the 0…255 channel range, and a NaN reads as quality 0.
int changeTolerance(double quality)
{
    if (std::isnan(quality))
        quality = 0.0;
    if (quality >= 0.95)
        return 0;
    return static_cast<int>(std::min(std::round((1.0 - quality) * 10.0), 255.0));
}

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

// A palette box is left whole when all its colours lie within (1 − quality) × this many levels
// per channel of its mean: 3 levels at quality 0.8, none at 1.
constexpr double paletteSpread = 15.0;

float paletteTolerance(double quality)
{
    if (std::isnan(quality))
        quality = 0.0;
    const double spread = std::max(1.0 - quality, 0.0) * paletteSpread;
    return static_cast<float>(9.0 * spread * spread);
}

// About 5 levels per channel, or the change tolerance where that is larger. Measured on the film
// recording at quality 0.8: a limit of 9 (one level at quality 0.9) kept 5.02 MB at SSIM 0.798,
// 250 gave 4.62 MB at 0.800; the terminal and the page moved by less than 1 %.
float fillLimit(double quality)
{
    const double t = changeTolerance(quality);
    return static_cast<float>(std::max(250.0, 9.0 * t * t));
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
    mapPixels(patch, *search, fillLimit(options.quality), t.cache, raster);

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
