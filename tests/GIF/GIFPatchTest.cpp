#include "GIF/GIFEncoder.h"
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

// A patch from a row-major list of colours; std::nullopt marks an unchanged pixel.
Patch makePatch(int w, int h, const std::vector<std::optional<RGB>>& pixels)
{
    Patch p;
    p.x = 3;
    p.y = 4;
    p.w = w;
    p.h = h;
    p.rgb.assign(pixels.size() * 3, 0);
    p.changed.assign(pixels.size(), 0);
    for (std::size_t i = 0; i < pixels.size(); ++i) {
        if (!pixels[i]) {
            p.hasUnchanged = true;
            continue;
        }
        p.rgb[i * 3] = pixels[i]->r;
        p.rgb[i * 3 + 1] = pixels[i]->g;
        p.rgb[i * 3 + 2] = pixels[i]->b;
        p.changed[i] = 1;
    }
    return p;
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
        float strength;
        int threshold;
        int tolerance;
    };
    const Case cases[] = {
        {1.0, 255, 0.9375f, 30, 0},
        {0.95, 255, static_cast<float>(0.6 * 0.75 + 0.45), 30, 0},
        {0.94, 255, static_cast<float>((0.94 - 0.35) * 0.75 + 0.45), 30, 1},
        {0.9, 255, 0.8625f, 30, 1},
        {0.85, 255, static_cast<float>((0.85 - 0.35) * 0.75 + 0.45), 80, 2},
        {0.75, 255, static_cast<float>((0.75 - 0.35) * 0.75 + 0.45), 80, 3},
        {0.6, 255, 0.6375f, 80, 4},
        {0.5, 214, static_cast<float>(0.15 * 0.75 + 0.45), 80, 5},
        {0.35, 169, 0.45f, 80, 7},
        {0.3, 154, 0.0f, 80, 7},
        {0.0, 64, 0.0f, 80, 10},
        // Out of range: clamped, never undefined.
        {-1.0, 32, 0.0f, 80, 20},
        {-1000.0, 32, 0.0f, 80, 255},
        {std::nan(""), 64, 0.0f, 80, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.q);
        EXPECT_EQ(GIFEncoder::paletteLimit(c.q), c.maxColors);
        EXPECT_EQ(GIFEncoder::ditherStrength(c.q), c.strength);
        EXPECT_EQ(GIFEncoder::ditherThreshold(c.q), c.threshold);
        EXPECT_EQ(GIFEncoder::changeTolerance(c.q), c.tolerance);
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

TEST(GIFPatchTest, DithersOnlyPoorMatches)
{
    // P is at distance 31 from A = (100,100,100), its nearest colour; B is nearer to the centre of
    // P's 6-bit cell. Plain mapping gives A (0), dithering gives B (1).
    const std::vector<PaletteColor> near = {{100, 100, 100}, {103, 101, 100}};
    const RGB p31{100, 101, 103};
    // Q is at distance 120 from A; B' is nearer to its cell's centre.
    const std::vector<PaletteColor> far = {{100, 100, 100}, {86, 96, 97}};
    const RGB p120{94, 97, 98};
    struct Case {
        const char* name;
        const std::vector<PaletteColor>* palette;
        RGB pixel;
        double q;
        std::uint8_t expected;
    };
    const Case cases[] = {
        {"distance 31 at quality 0.9 is dithered", &near, p31, 0.9, 1},
        {"distance 31 at quality 0.89 is not", &near, p31, 0.89, 0},
        {"distance 31 at quality 0.35 is not", &near, p31, 0.35, 0},
        {"distance 120 at quality 0.6 is dithered", &far, p120, 0.6, 1},
        {"distance 120 at quality 0.35 is dithered", &far, p120, 0.35, 1},
        {"below quality 0.35 nothing is dithered", &far, p120, 0.34, 0},
        {"an exact colour is never dithered", &near, RGB{103, 101, 100}, 1.0, 1},
        {"an exact colour is never dithered, first entry", &near, RGB{100, 100, 100}, 1.0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const EncodedFrame f = GIFEncoder::encodePatch(makePatch(1, 1, {c.pixel}), *c.palette, quality(c.q));
        EXPECT_EQ(indicesOf(f), (std::vector<std::uint8_t>{c.expected}));
    }
}

TEST(GIFPatchTest, UnchangedPixelsTakeAndPassNoError)
{
    const std::vector<PaletteColor> near = {{100, 100, 100}, {103, 101, 100}};
    const RGB p{100, 101, 103};
    const GIFOptions q = quality(0.9);
    // Alone, P dithers to 1. Right after a dithered P it receives 7/16 of P's error and maps to 0.
    EXPECT_EQ(indicesOf(GIFEncoder::encodePatch(makePatch(2, 1, {p, p}), near, q)),
              (std::vector<std::uint8_t>{1, 0}));
    // Below a dithered P it receives 5/16 of the error.
    EXPECT_EQ(indicesOf(GIFEncoder::encodePatch(makePatch(1, 2, {p, p}), near, q)),
              (std::vector<std::uint8_t>{1, 0}));
    // An unchanged pixel in between swallows the error pushed onto it and passes none on.
    EXPECT_EQ(indicesOf(GIFEncoder::encodePatch(makePatch(3, 1, {p, std::nullopt, p}), near, q)),
              (std::vector<std::uint8_t>{1, 2, 1}));
    EXPECT_EQ(
        indicesOf(GIFEncoder::encodePatch(makePatch(2, 2, {p, std::nullopt, std::nullopt, p}), near, q)),
        (std::vector<std::uint8_t>{1, 2, 2, 0})); // below-right still gets 1/16 from P
}

TEST(GIFPatchTest, PlainMappingIsTheNearestColour)
{
    // Below quality 0.35 every pixel maps to its nearest colour, lowest index on ties; the
    // palette has duplicates so that ties occur. Colours that share a cache slot must both come
    // out right.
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
        EXPECT_LT(total / static_cast<double>(pixels.size()), q >= 0.6 ? 7.0 : 11.0);
        EXPECT_LT(worst, 24);
    }
}

namespace {

// The mapping written out plainly, as a model: full palette scans, a −1-filled lookup table, no
// cache. The encoder's searches and tables must give exactly the same indices.
std::vector<std::uint8_t> referenceMapping(const Patch& patch, const std::vector<PaletteColor>& palette,
                                           double quality)
{
    const float f = GIFEncoder::ditherStrength(quality);
    const auto t = static_cast<float>(GIFEncoder::ditherThreshold(quality));
    auto nearest = [&](float r, float g, float b, bool stopAtZero) {
        int best = 0;
        float bestD = colorDistance(r, g, b, palette[0]);
        for (std::size_t i = 1; i < palette.size() && !(stopAtZero && bestD == 0.0f); ++i) {
            const float d = colorDistance(r, g, b, palette[i]);
            if (d < bestD) {
                bestD = d;
                best = static_cast<int>(i);
            }
        }
        return std::pair{best, bestD};
    };
    const int w = patch.w;
    std::vector<std::uint8_t> raster(patch.changed.size(), static_cast<std::uint8_t>(palette.size()));
    std::vector<int> table(1 << 18, -1);
    std::vector<float> current((w + 2) * 3, 0.0f), next((w + 2) * 3, 0.0f);
    for (int y = 0; y < patch.h; ++y) {
        std::fill(next.begin(), next.end(), 0.0f);
        for (int x = 0; x < w; ++x) {
            const std::size_t p = static_cast<std::size_t>(y) * w + x;
            if (!patch.changed[p])
                continue;
            const std::uint8_t* c = &patch.rgb[p * 3];
            const auto [index, distance] = nearest(c[0], c[1], c[2], true);
            if (f == 0.0f || distance <= t) {
                raster[p] = static_cast<std::uint8_t>(index);
                continue;
            }
            float adjusted[3];
            int tr[3];
            for (int ch = 0; ch < 3; ++ch) {
                adjusted[ch] = static_cast<float>(c[ch]) + f * current[(x + 1) * 3 + ch];
                tr[ch] = static_cast<int>(std::clamp(adjusted[ch], 0.0f, 255.0f));
            }
            const int cell = (tr[0] >> 2) << 12 | (tr[1] >> 2) << 6 | (tr[2] >> 2);
            if (table[cell] < 0)
                table[cell] =
                    nearest((tr[0] & 0xFC) + 1.5f, (tr[1] & 0xFC) + 1.5f, (tr[2] & 0xFC) + 1.5f, false).first;
            const int k = table[cell];
            raster[p] = static_cast<std::uint8_t>(k);
            const float kc[3] = {float(palette[k].r), float(palette[k].g), float(palette[k].b)};
            for (int ch = 0; ch < 3; ++ch) {
                const float err = std::clamp(adjusted[ch] - kc[ch], -48.0f, 48.0f);
                current[(x + 2) * 3 + ch] += err * 7.0f * 0.0625f;
                next[x * 3 + ch] += err * 3.0f * 0.0625f;
                next[(x + 1) * 3 + ch] += err * 5.0f * 0.0625f;
                next[(x + 2) * 3 + ch] += err * 1.0f * 0.0625f;
            }
        }
        std::swap(current, next);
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
        std::vector<std::optional<RGB>> pixels;
        for (int i = 0; i < w * h; ++i) {
            if (rng() % 9 == 0) {
                pixels.push_back(std::nullopt);
                continue;
            }
            // Smooth colour with noise, so that plain, dithered and exact pixels all occur.
            const int x = i % w, y = i / w;
            auto ch = [&](int v) {
                return static_cast<std::uint8_t>(std::clamp(v + static_cast<int>(rng() % 21) - 10, 0, 255));
            };
            pixels.push_back(RGB{ch(x * 7), ch(y * 11), ch((x + y) * 4)});
        }
        const Patch patch = makePatch(w, h, pixels);
        const EncodedFrame global = GIFEncoder::encodePatch(patch, palette, quality(q));
        EXPECT_EQ(indicesOf(global), referenceMapping(patch, palette, q));
        // And with the patch's own palette.
        const EncodedFrame local = GIFEncoder::encodePatch(patch, std::nullopt, quality(q));
        ASSERT_TRUE(local.localPalette);
        EXPECT_EQ(indicesOf(local), referenceMapping(patch, *local.localPalette, q));
    }
}
