#include "GIF/GIFPatch.h"
#include "GifDecode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>

using namespace VelkoCore;
using GIFEncoder::EncodedFrame;
using GIFEncoder::Patch;

namespace {

struct RGB {
    std::uint8_t r, g, b;
};

// A patch from row-major colours and change flags. Unchanged pixels carry their new colour too,
// as the encoder's patches do.
Patch makePatch(int w, int h, const std::vector<RGB>& colours, const std::vector<bool>& changed)
{
    Patch p;
    p.x = 3;
    p.y = 4;
    p.w = w;
    p.h = h;
    p.rgb.assign(colours.size() * 3, 0);
    p.changed.assign(colours.size(), 0);
    for (std::size_t i = 0; i < colours.size(); ++i) {
        p.rgb[i * 3] = colours[i].r;
        p.rgb[i * 3 + 1] = colours[i].g;
        p.rgb[i * 3 + 2] = colours[i].b;
        p.changed[i] = changed[i] ? 1 : 0;
        p.hasUnchanged = p.hasUnchanged || !changed[i];
    }
    return p;
}

// The same from a list where std::nullopt marks an unchanged pixel, whose colour is `still`.
Patch makePatch(int w, int h, const std::vector<std::optional<RGB>>& pixels, RGB still = {0, 0, 0})
{
    std::vector<RGB> colours;
    std::vector<bool> changed;
    for (const auto& c : pixels) {
        colours.push_back(c.value_or(still));
        changed.push_back(c.has_value());
    }
    return makePatch(w, h, colours, changed);
}

std::vector<std::uint8_t> indicesOf(const EncodedFrame& f)
{
    bool ok = false;
    auto indices = VelkoTest::decodeLZWWithGiflib(f.data, f.minCodeSize, f.w, f.h, &ok);
    EXPECT_TRUE(ok);
    return indices;
}

GIFOptions quality(double q)
{
    return GIFOptions{q, 0, false};
}

int nearestByScan(const std::vector<PaletteColor>& palette, RGB c)
{
    int best = 0;
    float bestD = colorDistance(c.r, c.g, c.b, palette[0]);
    for (std::size_t i = 1; i < palette.size(); ++i) {
        const float d = colorDistance(c.r, c.g, c.b, palette[i]);
        if (d < bestD) {
            bestD = d;
            best = static_cast<int>(i);
        }
    }
    return best;
}

} // namespace

TEST(GIFPatchTest, QualityDerivedValues)
{
    struct Case {
        double q;
        int maxColors;
        float paletteTolerance; // 9 × ((1 − q) × 15)²
        float fillLimit;        // max(250, 9 × tolerance²)
        int tolerance;
    };
    const Case cases[] = {
        {1.0, 255, 0.0f, 250.0f, 0},
        {0.95, 255, 5.0625f, 250.0f, 0},
        {0.9, 255, 20.25f, 250.0f, 1},
        {0.8, 255, 81.0f, 250.0f, 2},
        {0.6, 255, 324.0f, 250.0f, 4},
        {0.5, 214, 506.25f, 250.0f, 5},
        {0.3, 154, 992.25f, 441.0f, 7},
        {0.0, 64, 2025.0f, 900.0f, 10},
        // Out of range: clamped, never undefined.
        {1.5, 255, 0.0f, 250.0f, 0},
        {-1.0, 32, 8100.0f, 3600.0f, 20},
        {std::nan(""), 64, 2025.0f, 900.0f, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.q);
        EXPECT_EQ(GIFEncoder::paletteLimit(c.q), c.maxColors);
        EXPECT_FLOAT_EQ(GIFEncoder::paletteTolerance(c.q), c.paletteTolerance);
        EXPECT_FLOAT_EQ(GIFEncoder::fillLimit(c.q), c.fillLimit);
        EXPECT_EQ(GIFEncoder::changeTolerance(c.q), c.tolerance);
    }
    // Higher quality never means a coarser palette or a looser fill.
    for (double q = 0.0; q < 1.0; q += 0.01) {
        EXPECT_LE(GIFEncoder::paletteLimit(q), GIFEncoder::paletteLimit(q + 0.01)) << q;
        EXPECT_GE(GIFEncoder::paletteTolerance(q), GIFEncoder::paletteTolerance(q + 0.01)) << q;
        EXPECT_GE(GIFEncoder::fillLimit(q), GIFEncoder::fillLimit(q + 0.01)) << q;
        EXPECT_GE(GIFEncoder::changeTolerance(q), GIFEncoder::changeTolerance(q + 0.01)) << q;
    }
}

TEST(GIFPatchTest, LocalPaletteAndTransparency)
{
    const RGB red{255, 0, 0}, blue{0, 0, 255}, grey{128, 128, 128};
    // A first frame: every pixel changed, so no transparent index.
    const EncodedFrame first = GIFEncoder::encodePatch(makePatch(3, 2, {red, blue, grey, grey, blue, red}),
                                                       std::nullopt, quality(1.0));
    EXPECT_EQ(first.x, 3);
    EXPECT_EQ(first.y, 4);
    EXPECT_EQ(first.w, 3);
    EXPECT_EQ(first.h, 2);
    ASSERT_TRUE(first.localPalette);
    ASSERT_EQ(first.localPalette->size(), 3u);
    EXPECT_FALSE(first.transparentIndex);
    EXPECT_EQ(first.minCodeSize, 2);
    const auto& pal = *first.localPalette;
    std::vector<std::uint8_t> shown;
    for (std::uint8_t i : indicesOf(first))
        shown.insert(shown.end(), {pal[i].r, pal[i].g, pal[i].b});
    EXPECT_EQ(shown, (std::vector<std::uint8_t>{255, 0, 0, 0, 0, 255, 128, 128, 128, 128, 128, 128, 0, 0, 255,
                                                255, 0, 0}));

    // A later frame with an unchanged pixel: the transparent index is the palette size, and the
    // palette is built from the changed pixels only.
    const EncodedFrame later = GIFEncoder::encodePatch(
        makePatch(2, 2, {red, std::nullopt, std::nullopt, red}), std::nullopt, quality(1.0));
    ASSERT_TRUE(later.localPalette);
    EXPECT_EQ(*later.localPalette, (std::vector<PaletteColor>{{255, 0, 0}}));
    EXPECT_EQ(later.transparentIndex, 1);
    EXPECT_EQ(indicesOf(later), (std::vector<std::uint8_t>{0, 1, 1, 0}));
}

TEST(GIFPatchTest, GlobalPaletteAlwaysHasTheTransparentIndex)
{
    std::vector<PaletteColor> global;
    for (int i = 0; i < 200; ++i)
        global.push_back({static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(255 - i), 7});
    const EncodedFrame f =
        GIFEncoder::encodePatch(makePatch(2, 1, {RGB{5, 250, 7}, RGB{199, 56, 7}}), global, quality(0.9));
    EXPECT_FALSE(f.localPalette);
    EXPECT_EQ(f.transparentIndex, 200);
    EXPECT_EQ(f.minCodeSize, 8);
    EXPECT_EQ(indicesOf(f), (std::vector<std::uint8_t>{5, 199}));
}

TEST(GIFPatchTest, CodeSizeHoldsTheTransparentIndex)
{
    const std::pair<int, int> cases[] = {{1, 2}, {2, 2},   {3, 2},   {4, 3},  {7, 3},
                                         {8, 4}, {127, 7}, {128, 8}, {255, 8}};
    for (const auto& [n, codeSize] : cases) {
        SCOPED_TRACE(n);
        std::vector<PaletteColor> global(static_cast<std::size_t>(n));
        for (int i = 0; i < n; ++i)
            global[static_cast<std::size_t>(i)] = {static_cast<std::uint8_t>(i), 0, 0};
        const EncodedFrame f = GIFEncoder::encodePatch(makePatch(1, 1, {RGB{0, 0, 0}}), global, quality(1.0));
        EXPECT_EQ(f.minCodeSize, codeSize);
    }
}

TEST(GIFPatchTest, FlatNearColoursAndEdgesTakeTheirNearestColour)
{
    // A colour within the dither dead zone of its palette colour (distance 4), an exact one, and
    // a far one (distance 120) on a hard edge all map to the nearest colour at every quality.
    const std::vector<PaletteColor> near = {{100, 100, 100}, {103, 103, 100}};
    const std::vector<PaletteColor> far = {{100, 100, 100}, {86, 96, 97}, {0, 0, 0}};
    struct Case {
        const char* name;
        const std::vector<PaletteColor>* palette;
        RGB pixel;
        bool edges; // every other pixel black: no pixel lies in a smooth area
        std::uint8_t expected;
    };
    const Case cases[] = {
        {"distance 4", &near, RGB{100, 101, 100}, false, 0},
        {"distance 120 between edges", &far, RGB{94, 97, 98}, true, 0},
        {"exact, second entry", &near, RGB{103, 103, 100}, false, 1},
        {"exact, first entry", &near, RGB{100, 100, 100}, false, 0},
    };
    for (const Case& c : cases) {
        for (double q : {1.0, 0.9, 0.6, 0.35, 0.0}) {
            SCOPED_TRACE(testing::Message() << c.name << ", quality " << q);
            std::vector<std::optional<RGB>> pixels(8, c.pixel);
            if (c.edges)
                for (std::size_t i = 1; i < pixels.size(); i += 2)
                    pixels[i] = RGB{0, 0, 0};
            const auto indices =
                indicesOf(GIFEncoder::encodePatch(makePatch(4, 2, pixels), *c.palette, quality(q)));
            for (std::size_t i = 0; i < indices.size(); ++i)
                EXPECT_EQ(indices[i], c.edges && i % 2 ? 2 : c.expected) << i;
        }
    }
}

TEST(GIFPatchTest, SmoothColoursAreDitheredInAPatternFixedToTheFrame)
{
    // A flat smooth area a quarter of the way from one palette colour to the next: a quarter of
    // its pixels show the second colour, so that their mean is the colour itself, and each pixel's
    // choice depends on its place in the frame, not in the patch.
    const std::vector<PaletteColor> palette = {{40, 40, 40}, {60, 60, 60}, {200, 0, 0}};
    const RGB colour{45, 45, 45};
    const int w = 16, h = 16;
    auto encodeAt = [&](int x0, int y0) {
        Patch p = makePatch(w, h, std::vector<std::optional<RGB>>(w * h, colour));
        p.x = x0;
        p.y = y0;
        return indicesOf(GIFEncoder::encodePatch(p, palette, quality(0.8)));
    };
    const auto indices = encodeAt(0, 0);
    int second = 0;
    for (std::uint8_t i : indices) {
        ASSERT_LE(i, 1);
        second += i;
    }
    EXPECT_EQ(second, w * h / 4);
    // Every 8 × 8 tile holds the same pattern, and a patch moved by (3, 5) shows it moved along.
    const auto moved = encodeAt(3, 5);
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            EXPECT_EQ(indices[static_cast<std::size_t>(y * w + x)],
                      indices[static_cast<std::size_t>((y % 8) * w + x % 8)]);
            EXPECT_EQ(moved[static_cast<std::size_t>(y * w + x)],
                      indices[static_cast<std::size_t>(((y + 5) % 8) * w + (x + 3) % 8)]);
        }
}

TEST(GIFPatchTest, ShortStillRunsBetweenChangesAreCodedWhenThePaletteMatches)
{
    const RGB a{200, 10, 10}, b{10, 200, 10};
    const std::vector<PaletteColor> palette = {{200, 10, 10}, {10, 200, 10}, {100, 100, 100}};
    const std::optional<RGB> n = std::nullopt;
    struct Case {
        const char* name;
        std::vector<std::optional<RGB>> row;
        RGB still; // the new colour of the unchanged pixels
        std::vector<std::uint8_t> expected;
    };
    const Case cases[] = {
        {"a gap of one between changes", {a, n, b}, RGB{101, 100, 99}, {0, 2, 1}},
        {"a gap of eight",
         {a, n, n, n, n, n, n, n, n, b},
         RGB{100, 100, 100},
         {0, 2, 2, 2, 2, 2, 2, 2, 2, 1}},
        {"a gap of nine stays transparent",
         {a, n, n, n, n, n, n, n, n, n, b},
         RGB{100, 100, 100},
         {0, 3, 3, 3, 3, 3, 3, 3, 3, 3, 1}},
        {"row ends stay transparent", {n, a, b, n}, RGB{100, 100, 100}, {3, 0, 1, 3}},
        // (130, 100, 100) is 1800 from grey, (109, 100, 100) 162: only the near one is coded.
        {"a colour the palette lacks stays transparent", {a, n, b}, RGB{130, 100, 100}, {0, 3, 1}},
        {"within the fill limit", {a, n, b}, RGB{109, 100, 100}, {0, 2, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int w = static_cast<int>(c.row.size());
        const EncodedFrame f =
            GIFEncoder::encodePatch(makePatch(w, 1, c.row, c.still), palette, quality(0.8));
        EXPECT_EQ(f.transparentIndex, 3);
        EXPECT_EQ(indicesOf(f), c.expected);
    }
}

TEST(GIFPatchTest, PlainMappingIsTheNearestColour)
{
    // Every pixel maps to its nearest colour, lowest index on ties; the palette has duplicates so
    // that ties occur. Colours that share a cache slot must both come out right.
    std::vector<PaletteColor> palette;
    std::mt19937 rng(9);
    for (int i = 0; i < 60; ++i)
        palette.push_back({static_cast<std::uint8_t>(rng() % 4 * 80),
                           static_cast<std::uint8_t>(rng() % 4 * 80),
                           static_cast<std::uint8_t>(rng() % 4 * 80)});
    auto slotOf = [](std::uint32_t key) { return (key * 2654435761u) >> 19; };
    std::uint32_t a = 0x102030, b = a + 1;
    while (slotOf(b) != slotOf(a))
        ++b;
    std::vector<std::optional<RGB>> pixels;
    for (int i = 0; i < 40 * 30; ++i) {
        std::uint32_t key = i % 3 == 0 ? a : i % 3 == 1 ? b : rng() & 0xFFFFFF;
        pixels.push_back(RGB{static_cast<std::uint8_t>(key >> 16), static_cast<std::uint8_t>(key >> 8),
                             static_cast<std::uint8_t>(key)});
    }
    const EncodedFrame f = GIFEncoder::encodePatch(makePatch(40, 30, pixels), palette, quality(0.3));
    const auto indices = indicesOf(f);
    ASSERT_EQ(indices.size(), pixels.size());
    for (std::size_t i = 0; i < pixels.size(); ++i)
        ASSERT_EQ(indices[i], nearestByScan(palette, *pixels[i])) << i;
}

TEST(GIFPatchTest, ManyColoursStayClose)
{
    // A smooth gradient with more colours than a palette holds: local palette plus dithering
    // keeps every pixel near its colour, and the average error is small.
    const int w = 64, h = 48;
    std::vector<std::optional<RGB>> pixels;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x)
            pixels.push_back(RGB{static_cast<std::uint8_t>(x * 4), static_cast<std::uint8_t>(y * 5),
                                 static_cast<std::uint8_t>((x + y) * 2)});
    for (double q : {1.0, 0.6, 0.2}) {
        SCOPED_TRACE(q);
        const EncodedFrame f = GIFEncoder::encodePatch(makePatch(w, h, pixels), std::nullopt, quality(q));
        ASSERT_TRUE(f.localPalette);
        EXPECT_EQ(f.localPalette->size(), static_cast<std::size_t>(GIFEncoder::paletteLimit(q)));
        const auto indices = indicesOf(f);
        double total = 0;
        int worst = 0;
        for (std::size_t i = 0; i < pixels.size(); ++i) {
            const PaletteColor c = (*f.localPalette)[indices[i]];
            const int e = std::max(
                {std::abs(c.r - pixels[i]->r), std::abs(c.g - pixels[i]->g), std::abs(c.b - pixels[i]->b)});
            total += e;
            worst = std::max(worst, e);
        }
        // 255 colours hold a 3000-colour gradient to about 6 levels per channel, 64 colours to 9.
        // Error diffusion takes a single pixel past its nearest colour by the error it carries,
        // so the worst pixel may be up to a step and a half of the palette away.
        EXPECT_LT(total / static_cast<double>(pixels.size()), q >= 0.6 ? 7.0 : 11.0);
        EXPECT_LT(worst, 32);
    }
}

namespace {

// The mapping written out plainly, as a model: full palette scans, no cache, no cell lists, the
// whole patch's diffused error in one table. The encoder's searches and tables must give exactly
// the same indices. A global palette is dithered in the ordered pattern, a patch's own palette
// by error diffusion.
std::vector<std::uint8_t> referenceMapping(const Patch& patch, const std::vector<PaletteColor>& palette,
                                           double quality, bool own)
{
    const ColorWeights weights = own ? framePaletteWeights : sharedPaletteWeights;
    auto nearestTo = [&](float r, float g, float b) {
        int best = 0;
        float bestD = colorDistance(r, g, b, palette[0], weights);
        for (std::size_t i = 1; i < palette.size(); ++i) {
            const float d = colorDistance(r, g, b, palette[i], weights);
            if (d < bestD) {
                bestD = d;
                best = static_cast<int>(i);
            }
        }
        return std::pair{best, bestD};
    };
    auto nearest = [&](std::size_t p) {
        const std::uint8_t* c = &patch.rgb[p * 3];
        return nearestTo(c[0], c[1], c[2]);
    };
    const int w = patch.w;
    // Smooth: no channel differs from a 4-neighbour inside the patch by more than 24.
    auto smooth = [&](int x, int y) {
        const std::uint8_t* c = &patch.rgb[(static_cast<std::size_t>(y) * w + x) * 3];
        for (auto [dx, dy] : {std::pair{-1, 0}, {1, 0}, {0, -1}, {0, 1}}) {
            if (x + dx < 0 || x + dx >= w || y + dy < 0 || y + dy >= patch.h)
                continue;
            const std::uint8_t* n = &patch.rgb[(static_cast<std::size_t>(y + dy) * w + x + dx) * 3];
            for (int k = 0; k < 3; ++k)
                if (std::abs(c[k] - n[k]) > 24)
                    return false;
        }
        return true;
    };
    // Dithered: the nearest colour p, or the nearest to c + k(c − p) for the first k of 1, 3
    // that finds another, in the Bayer cells below the share
    // that puts their mean at c's projection on the line between them.
    static constexpr int bayer[8][8] = {
        {0, 32, 8, 40, 2, 34, 10, 42},    {48, 16, 56, 24, 50, 18, 58, 26}, {12, 44, 4, 36, 14, 46, 6, 38},
        {60, 28, 52, 20, 62, 30, 54, 22}, {3, 35, 11, 43, 1, 33, 9, 41},    {51, 19, 59, 27, 49, 17, 57, 25},
        {15, 47, 7, 39, 13, 45, 5, 37},   {63, 31, 55, 23, 61, 29, 53, 21},
    };
    // Diffused: three quarters of the error carried to the pixel, Floyd–Steinberg weights, from
    // and to changed pixels only (an unchanged pixel's share is never read).
    std::vector<float> error(static_cast<std::size_t>(w + 2) * (patch.h + 1) * 3, 0.0f);
    auto errorAt = [&](int x, int y) { return &error[(static_cast<std::size_t>(y) * (w + 2) + x + 1) * 3]; };
    auto diffused = [&](int x, int y) {
        const std::size_t p = static_cast<std::size_t>(y) * w + x;
        const auto [index, distance] = nearest(p);
        if (distance <= GIFEncoder::ditherDeadZone(quality) || !smooth(x, y))
            return index;
        const std::uint8_t* c = &patch.rgb[p * 3];
        const float* e = errorAt(x, y);
        float t[3];
        for (int k = 0; k < 3; ++k)
            t[k] = std::clamp(static_cast<float>(c[k]) + 0.75f * e[k], 0.0f, 255.0f);
        const int chosen = nearestTo(t[0], t[1], t[2]).first;
        const PaletteColor q = palette[static_cast<std::size_t>(chosen)];
        const float left[3] = {t[0] - q.r, t[1] - q.g, t[2] - q.b};
        for (int k = 0; k < 3; ++k) {
            errorAt(x + 1, y)[k] += left[k] * (7.0f / 16.0f);
            errorAt(x - 1, y + 1)[k] += left[k] * (3.0f / 16.0f);
            errorAt(x, y + 1)[k] += left[k] * (5.0f / 16.0f);
            errorAt(x + 1, y + 1)[k] += left[k] * (1.0f / 16.0f);
        }
        return chosen;
    };
    auto mapped = [&](int x, int y) {
        if (own)
            return diffused(x, y);
        const std::size_t p = static_cast<std::size_t>(y) * w + x;
        const auto [index, distance] = nearest(p);
        if (distance <= GIFEncoder::ditherDeadZone(quality) || !smooth(x, y))
            return index;
        const std::uint8_t* c = &patch.rgb[p * 3];
        const PaletteColor a = palette[static_cast<std::size_t>(index)];
        const float cf[3] = {float(c[0]), float(c[1]), float(c[2])},
                    af[3] = {float(a.r), float(a.g), float(a.b)};
        int other = index;
        for (float reach : {1.0f, 3.0f}) { // c + reach · (c − p) until another colour is nearest
            float m[3];
            for (int k = 0; k < 3; ++k)
                m[k] = std::clamp(cf[k] + reach * (cf[k] - af[k]), 0.0f, 255.0f);
            other = nearestTo(m[0], m[1], m[2]).first;
            if (other != index)
                break;
        }
        const PaletteColor b = palette[static_cast<std::size_t>(other)];
        const float bf[3] = {float(b.r), float(b.g), float(b.b)}, weight[3] = {2, 4, 3};
        float along = 0, length = 0;
        for (int k = 0; k < 3; ++k) {
            along += weight[k] * (cf[k] - af[k]) * (bf[k] - af[k]);
            length += weight[k] * (bf[k] - af[k]) * (bf[k] - af[k]);
        }
        for (int k = 0; k < 3; ++k)
            if (std::abs(bf[k] - cf[k]) > 23) // no further than 23 levels from c on any channel
                return index;
        if (other == index || !(length > 0) || !(along > 0))
            return index;
        const int share = std::clamp(static_cast<int>(std::lround(along / length * 64)), 0, 32);
        return bayer[(patch.y + y) & 7][(patch.x + x) & 7] < share ? other : index;
    };
    std::vector<std::uint8_t> raster(patch.changed.size(), static_cast<std::uint8_t>(palette.size()));
    for (int y = 0; y < patch.h; ++y) {
        const std::size_t row = static_cast<std::size_t>(y) * w;
        std::vector<int> changedAt;
        for (int x = 0; x < w; ++x)
            if (patch.changed[row + x]) {
                changedAt.push_back(x);
                raster[row + x] = static_cast<std::uint8_t>(mapped(x, y));
            }
        for (std::size_t k = 1; k < changedAt.size(); ++k) {
            const int gap = changedAt[k] - changedAt[k - 1] - 1;
            if (gap < 1 || gap > 8)
                continue;
            for (int x = changedAt[k - 1] + 1; x < changedAt[k]; ++x) {
                // Filled pixels take no part in the diffusion.
                const auto [index, distance] = nearest(row + x);
                if (distance <= GIFEncoder::fillLimit(quality))
                    raster[row + x] = static_cast<std::uint8_t>(own ? index : mapped(x, y));
            }
        }
    }
    return raster;
}

} // namespace

TEST(GIFPatchTest, MatchesThePlainModelOnVariedPatches)
{
    std::mt19937 rng(17);
    for (int round = 0; round < 12; ++round) {
        const int n = round % 3 == 0 ? 255 : round % 3 == 1 ? 40 : 7;
        const double q = std::array{1.0, 0.9, 0.7, 0.4, 0.3}[round % 5];
        SCOPED_TRACE(testing::Message() << n << " colours, quality " << q);
        std::vector<PaletteColor> palette;
        for (int i = 0; i < n; ++i) // clustered, with duplicates: ties and near ties
            palette.push_back({static_cast<std::uint8_t>(rng() % 12 * 20),
                               static_cast<std::uint8_t>(rng() % 12 * 20),
                               static_cast<std::uint8_t>(rng() % 12 * 20)});
        const int w = 37, h = 23;
        std::vector<RGB> colours;
        std::vector<bool> changed;
        // Unchanged runs of one to a dozen pixels, so that filled and transparent runs both occur.
        int stillLeft = 0;
        for (int i = 0; i < w * h; ++i) {
            if (stillLeft == 0 && rng() % 9 == 0)
                stillLeft = 1 + static_cast<int>(rng() % 12);
            changed.push_back(stillLeft == 0);
            stillLeft = std::max(stillLeft - 1, 0);
            // Smooth colour with noise, so that near, far and exact matches all occur.
            const int x = i % w, y = i / w;
            auto ch = [&](int v) {
                return static_cast<std::uint8_t>(std::clamp(v + static_cast<int>(rng() % 21) - 10, 0, 255));
            };
            colours.push_back(RGB{ch(x * 7), ch(y * 11), ch((x + y) * 4)});
        }
        const Patch patch = makePatch(w, h, colours, changed);
        const EncodedFrame global = GIFEncoder::encodePatch(patch, palette, quality(q));
        EXPECT_EQ(indicesOf(global), referenceMapping(patch, palette, q, false));
        // And with the patch's own palette.
        const EncodedFrame local = GIFEncoder::encodePatch(patch, std::nullopt, quality(q));
        ASSERT_TRUE(local.localPalette);
        EXPECT_EQ(indicesOf(local), referenceMapping(patch, *local.localPalette, q, true));
    }
}

TEST(GIFPatchTest, SmoothAreasWeighMoreInTheLocalPaletteThanNoise)
{
    // A grey ramp in a few rows above a larger field of random colours: counted once per pixel the
    // noise would take nearly all the colours, leaving the ramp in coarse steps that show as bands.
    const int w = 128, rampRows = 4, h = 40;
    std::mt19937 random(7);
    std::uniform_int_distribution<int> level(0, 255);
    std::vector<std::optional<RGB>> pixels;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const auto v = static_cast<std::uint8_t>(x * 2);
            pixels.push_back(y < rampRows ? RGB{v, v, v}
                                          : RGB{static_cast<std::uint8_t>(level(random)),
                                                static_cast<std::uint8_t>(level(random)),
                                                static_cast<std::uint8_t>(level(random))});
        }
    const EncodedFrame f = GIFEncoder::encodePatch(makePatch(w, h, pixels), std::nullopt, quality(0.0));
    ASSERT_TRUE(f.localPalette);
    // The ramp's largest distance, on any channel, to its nearest palette colour.
    int worst = 0;
    for (int x = 0; x < w; ++x) {
        const int v = x * 2;
        int best = 255;
        for (const PaletteColor& c : *f.localPalette)
            best = std::min(best, std::max({std::abs(c.r - v), std::abs(c.g - v), std::abs(c.b - v)}));
        worst = std::max(worst, best);
    }
    EXPECT_LE(worst, 16) << f.localPalette->size();
}
