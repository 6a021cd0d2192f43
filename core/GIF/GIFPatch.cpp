// Patch encoder: palette choice, nearest-colour index mapping, transparency, LZW.
#include "GIFPatch.h"
#include "LZW.h"

#include <algorithm>
#include <cassert>
#include <cmath>
#include <cstring>
#include <span>

namespace VelkoCore::GIFEncoder {

namespace {

// Exact-colour cache: repeated colours (most of a screen) cost one hashed slot instead of a
// palette search. A slot holds the last colour that landed there; a collision just swaps it out.
// Besides the nearest colour a slot can hold the colour's dither pair, found the first time a
// pixel of that colour is dithered against a global palette.
class ColorCache {
public:
    static constexpr int slots = 8192;

    struct Slot {
        std::uint32_t key;
        float distance;      // to `index`
        std::int16_t index;  // the nearest colour
        std::int16_t second; // the other colour of the pair, −1 until it is looked for
        std::int16_t mix;    // how many of ditherLevels pattern cells show `second`
    };

    void reset()
    {
        for (Slot& s : slots_)
            s.key = 0xFFFFFFFFu; // empty: never an RGB key
    }

    static std::uint32_t slotOf(std::uint32_t key) { return (key * 2654435761u) >> 19; }

    // The nearest palette colour to the 24-bit colour `key`, and its distance.
    Slot& lookup(std::uint32_t key, PaletteSearch& search)
    {
        Slot& s = slots_[slotOf(key)];
        if (s.key != key) {
            const auto [index, distance] =
                search.nearest(static_cast<float>(key >> 16), static_cast<float>((key >> 8) & 0xFF),
                               static_cast<float>(key & 0xFF));
            s = {key, distance, static_cast<std::int16_t>(index), -1, 0};
        }
        return s;
    }

private:
    Slot slots_[slots];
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
    std::vector<float> errors;                 // the dithering's two rows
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

// Whether no channel of the pixel at (x, y) differs from a 4-neighbour in the patch by more
// than `step`.
bool nearItsNeighbours(const Patch& patch, int x, int y, int step)
{
    const std::uint8_t* c = patch.rgb.data() + (static_cast<std::size_t>(y) * patch.w + x) * 3;
    auto near = [&](const std::uint8_t* n) {
        return std::abs(int{c[0]} - int{n[0]}) <= step && std::abs(int{c[1]} - int{n[1]}) <= step &&
               std::abs(int{c[2]} - int{n[2]}) <= step;
    };
    const std::size_t row = static_cast<std::size_t>(patch.w) * 3;
    return (x == 0 || near(c - 3)) && (x + 1 == patch.w || near(c + 3)) && (y == 0 || near(c - row)) &&
           (y + 1 == patch.h || near(c + row));
}

// A pixel whose 4-neighbours in the patch differ from it by at most `flatStep` on every channel
// counts `flatWeight` times in its frame's palette: smooth areas show every step of the palette
// as a band, while noise and texture hide theirs. At quality 0.8, against every pixel counting
// once, it took the butteraugli distance of a page of photographs from 5.18 to 4.58 and of a
// gradient film from 7.37 to 6.78, with fewer bytes on every clip; a browser page (3.99, 4.04), a
// plasma film (7.51, 7.44) and terminal recordings moved within noise.
constexpr int flatStep = 12;
constexpr std::uint32_t flatWeight = 8;

// Colours of a frame's own palette kept for the bins farthest from the rest, among those holding
// a smooth pixel (or as many others): the edges of a film's colours, which the means pull inwards.
// At quality 0.8, against none, 4 took the butteraugli distance of a plasma film from 7.21 to 6.81
// (7.66 to 6.91 at quality 0.6), a gradient film from 6.73 to 6.66 and a browser page from 4.04
// to 3.95, with fewer bytes on each; 8 took the plasma to 6.79 but a page of photographs from 4.55
// to 4.92, where 4 leave it at 4.63. Only palettes of full size set them aside: taken from the
// smaller palettes of lower qualities they widened a ramp's bands (1.34 to 1.72 levels of block
// mean at quality 0.4, beside a photograph).
constexpr int outlyingColors = 4;

// From quality 0.75 up, histograms of up to this many bins, a frame of text and interface colours
// rather than a film's or a photograph's, are cut where the halves leave the least error over all
// three channels. At quality 0.8 it took terminal recordings from 111,093 to 105,731 and
// 1,205,222 to 1,138,517 bytes at butteraugli 0.99 and 1.02, 1.21 and 1.10; films and pages
// changed by under 0.2 % in bytes and not in butteraugli (alike for limits of 1000 to 10000). For
// all sizes it took a plasma film from 6.81 to 7.00 and a gradient film from 6.66 to 7.27: there
// the widest axis, cut first, keeps the edges of the colours apart. At qualities 0.3 to 0.7, with
// their wider tolerance, it cost the 1080p terminal 0.17 to 0.27 in butteraugli.
constexpr std::size_t leastErrorBins = 4096;

std::vector<PaletteColor> localPalette(const Patch& patch, double quality, ColorHistogram& histogram)
{
    histogram.clear();
    for (int y = 0; y < patch.h; ++y) {
        for (int x = 0; x < patch.w; ++x) {
            const std::size_t p =
                static_cast<std::size_t>(y) * static_cast<std::size_t>(patch.w) + static_cast<std::size_t>(x);
            if (!patch.changed[p])
                continue;
            const std::uint8_t* c = patch.rgb.data() + p * 3;
            histogram.add(c[0], c[1], c[2], nearItsNeighbours(patch, x, y, flatStep) ? flatWeight : 1);
        }
    }
    // The brightness weights make a box of nearly equal colours look wider than the shared
    // weights do, so the tolerance grows by half with them, up to its value at quality 0.5 (below
    // that the palette limit trims colours): terminal recordings at quality 0.8 kept 7 % more
    // colours and bytes without it (1.29 MB against 1.21 MB, butteraugli 1.19 and 1.21).
    const float tolerance = paletteTolerance(quality);
    const int limit = paletteLimit(quality);
    return Quantizer::palette(histogram, limit,
                              std::max(tolerance, std::min(1.5f * tolerance, paletteTolerance(0.5))),
                              framePaletteWeights,
                              Quantizer::PaletteRules{limit >= 255 ? outlyingColors : 0, flatWeight,
                                                      quality >= 0.75 ? leastErrorBins : 0});
}

// The ordered-dither pattern: an 8 × 8 Bayer matrix, each of ditherLevels thresholds once, read at
// the pixel's place in the whole frame, so a colour that stays put keeps its pattern from frame to
// frame however the patches around it are cut.
constexpr int ditherLevels = 64;
constexpr float maxDitherReach = 23.0f; // levels per channel
constexpr std::uint8_t bayer8[8][8] = {
    {0, 32, 8, 40, 2, 34, 10, 42},    {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
    {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},    {51, 19, 59, 27, 49, 17, 57, 25},
    {15, 47, 7, 39, 13, 45, 5, 37},   {63, 31, 55, 23, 61, 29, 53, 21},
};

// The colour's dither pair: besides its nearest colour p, the nearest to its mirror image 2c − p,
// or failing that to points further out on the same ray, and the share of pattern cells that shows the second
// colour so that the two average to c along the line between them (in the weighted distance). A colour within
// `deadZone` of p, or with no second colour on its far side, is not dithered.
void findPair(ColorCache::Slot& s, std::span<const PaletteColor> palette, PaletteSearch& search,
              float deadZone)
{
    s.second = s.index;
    s.mix = 0;
    if (s.distance <= deadZone)
        return;
    const float c[3] = {static_cast<float>(s.key >> 16), static_cast<float>((s.key >> 8) & 0xFF),
                        static_cast<float>(s.key & 0xFF)};
    const PaletteColor p = palette[static_cast<std::size_t>(s.index)];
    const float pc[3] = {static_cast<float>(p.r), static_cast<float>(p.g), static_cast<float>(p.b)};
    // Past the mirror image as well, 4 times the error away, for colours that lie much
    // nearer p than the colour beyond: its first neighbour on the far side.
    int second = s.index;
    for (float reach = 1.0f; reach <= 3.0f && second == s.index; reach = 2.0f * reach + 1.0f) {
        float far[3];
        for (int i = 0; i < 3; ++i)
            far[i] = std::clamp(c[i] + reach * (c[i] - pc[i]), 0.0f, 255.0f);
        second = search.nearest(far[0], far[1], far[2]).first;
    }
    if (second == s.index)
        return;
    const PaletteColor q = palette[static_cast<std::size_t>(second)];
    const float qc[3] = {static_cast<float>(q.r), static_cast<float>(q.g), static_cast<float>(q.b)};
    // A second colour further than this from c on any channel shows as noise, not as a finer tone.
    for (int i = 0; i < 3; ++i)
        if (std::abs(qc[i] - c[i]) > maxDitherReach)
            return;
    constexpr float weight[3] = {sharedPaletteWeights.r, sharedPaletteWeights.g, sharedPaletteWeights.b};
    float along = 0.0f, length = 0.0f;
    for (int i = 0; i < 3; ++i) {
        along += weight[i] * (c[i] - pc[i]) * (qc[i] - pc[i]);
        length += weight[i] * (qc[i] - pc[i]) * (qc[i] - pc[i]);
    }
    if (!(length > 0.0f) || !(along > 0.0f))
        return;
    s.second = static_cast<std::int16_t>(second);
    s.mix = static_cast<std::int16_t>(
        std::clamp(static_cast<int>(std::lround(along / length * ditherLevels)), 0, ditherLevels / 2));
}

// Where the eye sees banding: no channel differs from a 4-neighbour in the patch by more than this.
// Edges, text and the lines of an interface differ by more and are never dithered.
constexpr int smoothStep = 24;

bool isSmooth(const Patch& patch, int x, int y)
{
    return nearItsNeighbours(patch, x, y, smoothStep);
}

// How much of a dithered pixel's error its neighbours take. Full Floyd–Steinberg (1) costs bytes
// and SSIM for a little less butteraugli distance, half of it leaves the finest gradients
// stepped; at quality 0.8 on a browser page 1, 0.75 and 0.5 gave 292, 275 and 258 kB at
// butteraugli 4.96, 3.99 and 4.22.
constexpr float diffusion = 0.75f;

// Maps every changed pixel to a palette colour; unchanged ones keep `n`, the transparent index.
// Pixels of smooth areas (gradients, photographs) are dithered, everything else takes its nearest
// colour: flat colours the palette holds map to themselves, and edges and text stay crisp.
//
// A frame's own palette is dithered by error diffusion (Floyd–Steinberg weights, left to right,
// `diffusion` of the error passed on; edges and colours in the dead zone pass none on). Error only
// flows between changed pixels, so a still region stays transparent whatever moves beside it.
// Ordered dithering between two colours left more error in colours far from the line between the
// pair: at quality 0.8 it gave a browser page 281 kB at butteraugli 4.45, a film 6.18 MB at 7.77,
// where diffusion gives 275 kB at 3.99 and 6.10 MB at 7.51, with higher SSIM on both.
//
// A global palette, shared by a whole recording and coarser for any one gradient, keeps the
// ordered pattern read at the pixel's place in the frame: diffusion's grain on such a palette
// moves 8 × 8 block means of a ramp by up to 4.9 levels, against 3.5 for the pattern.
//
// A short run of unchanged pixels between changed ones in a row (still pixels of moving content)
// is coded with the colour it now has when the palette holds that within `fillLimit`: scattered
// transparent pixels break the index strings that LZW would otherwise repeat, and showing the
// new colour is no worse than keeping the old one, which was already within the tolerance.
void mapPixels(const Patch& patch, std::span<const PaletteColor> palette, PaletteSearch& search, bool diffuse,
               float fillLimit, float deadZone, ColorCache& cache, std::vector<float>& errors,
               std::vector<std::uint8_t>& raster)
{
    constexpr int shortRun = 8;
    const int w = patch.w;
    cache.reset();
    auto slot = [&](std::size_t p) -> ColorCache::Slot& {
        const std::uint8_t* c = patch.rgb.data() + p * 3;
        return cache.lookup(std::uint32_t{c[0]} << 16 | std::uint32_t{c[1]} << 8 | c[2], search);
    };
    auto patterned = [&](ColorCache::Slot& s, int x, int y) -> int {
        if (s.distance <= deadZone || !isSmooth(patch, x, y))
            return s.index;
        if (s.second < 0)
            findPair(s, palette, search, deadZone);
        return bayer8[(patch.y + y) & 7][(patch.x + x) & 7] < s.mix ? s.second : s.index;
    };
    // Two rows of error, this one and the next, each with a cell either side of the patch so
    // that no neighbour needs a bounds test.
    const std::size_t rowCells = diffuse ? (static_cast<std::size_t>(w) + 2) * 3 : 0;
    errors.assign(2 * rowCells, 0.0f);
    float* here = errors.data();
    float* below = errors.data() + rowCells;
    auto diffused = [&](const ColorCache::Slot& s, std::size_t p, int x, int y) -> int {
        if (s.distance <= deadZone || !isSmooth(patch, x, y))
            return s.index;
        const std::uint8_t* c = patch.rgb.data() + p * 3;
        const float* e = here + (static_cast<std::size_t>(x) + 1) * 3;
        const float t[3] = {std::clamp(static_cast<float>(c[0]) + diffusion * e[0], 0.0f, 255.0f),
                            std::clamp(static_cast<float>(c[1]) + diffusion * e[1], 0.0f, 255.0f),
                            std::clamp(static_cast<float>(c[2]) + diffusion * e[2], 0.0f, 255.0f)};
        const int index = search.nearest(t[0], t[1], t[2]).first;
        const PaletteColor q = palette[static_cast<std::size_t>(index)];
        const float error[3] = {t[0] - static_cast<float>(q.r), t[1] - static_cast<float>(q.g),
                                t[2] - static_cast<float>(q.b)};
        float* right = here + (static_cast<std::size_t>(x) + 2) * 3;
        float* under = below + static_cast<std::size_t>(x) * 3; // below left, below, below right
        for (int k = 0; k < 3; ++k) {
            right[k] += error[k] * (7.0f / 16.0f);
            under[k] += error[k] * (3.0f / 16.0f);
            under[3 + k] += error[k] * (5.0f / 16.0f);
            under[6 + k] += error[k] * (1.0f / 16.0f);
        }
        return index;
    };

    for (int y = 0; y < patch.h; ++y) {
        const std::size_t rowStart = static_cast<std::size_t>(y) * static_cast<std::size_t>(w);
        int lastChanged = -1;
        for (int x = 0; x < w; ++x) {
            const std::size_t p = rowStart + static_cast<std::size_t>(x);
            if (!patch.changed[p])
                continue;
            ColorCache::Slot& s = slot(p);
            raster[p] = static_cast<std::uint8_t>(diffuse ? diffused(s, p, x, y) : patterned(s, x, y));
            const int gap = x - lastChanged - 1;
            if (lastChanged >= 0 && gap > 0 && gap <= shortRun) {
                // Filled pixels take no part in the diffusion: they stand for colours already shown.
                for (int u = lastChanged + 1; u < x; ++u) {
                    const std::size_t q = rowStart + static_cast<std::size_t>(u);
                    ColorCache::Slot& f = slot(q);
                    if (f.distance <= fillLimit)
                        raster[q] = static_cast<std::uint8_t>(diffuse ? f.index : patterned(f, u, y));
                }
            }
            lastChanged = x;
        }
        if (diffuse) {
            std::swap(here, below);
            std::fill(below, below + rowCells, 0.0f);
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

// Colours this near their palette colour are neither dithered nor pass error on: one level of
// green, at every quality, so flat colours the palette holds map to themselves. A dead zone that
// shrank as quality rose dithered more at higher qualities and lost more SSIM there than the
// larger palette gained (0.923 at 0.6, 0.917 at 0.8 on a test photograph).
float ditherDeadZone(double)
{
    return 5.0f;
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
        search = &localSearch.emplace(local, framePaletteWeights);
    }
    const std::vector<PaletteColor>& palette = globalPalette_ ? *globalPalette_ : local;
    assert(!palette.empty() && palette.size() <= 255);
    const int n = static_cast<int>(palette.size());

    std::vector<std::uint8_t> raster(static_cast<std::size_t>(patch.w) * static_cast<std::size_t>(patch.h),
                                     static_cast<std::uint8_t>(n));
    mapPixels(patch, palette, *search, !globalPalette_, fillLimit(options.quality),
              ditherDeadZone(options.quality), t.cache, t.errors, raster);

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
