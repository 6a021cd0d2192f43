#include "GIF/Quantizer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>

using namespace VelkoCore;

namespace {

struct Pixel {
    std::uint8_t r, g, b;
    std::uint32_t w = 1;
};

ColorHistogram histogramOf(std::initializer_list<Pixel> pixels)
{
    ColorHistogram h;
    for (const Pixel& p : pixels)
        h.add(p.r, p.g, p.b, p.w);
    return h;
}

// Straight scan from index 0, keeping only strictly smaller distances.
int nearestByScan(const std::vector<PaletteColor>& palette, float r, float g, float b)
{
    int best = 0;
    float bestD = colorDistance(r, g, b, palette[0]);
    for (std::size_t i = 1; i < palette.size(); ++i) {
        const float d = colorDistance(r, g, b, palette[i]);
        if (d < bestD) {
            bestD = d;
            best = static_cast<int>(i);
        }
    }
    return best;
}

} // namespace

TEST(ColorHistogramTest, KeepsCountsAndExactSums)
{
    ColorHistogram h;
    EXPECT_TRUE(h.isEmpty());
    h.add(10, 20, 30, 2);
    h.add(11, 21, 31, 1);
    h.add(200, 0, 0, 0);
    const int bin = ColorHistogram::bin(10, 20, 30);
    EXPECT_EQ(bin, (2 << 12) | (5 << 6) | 7);
    EXPECT_EQ(h.count(bin), 3u);
    EXPECT_EQ(h.sumR(bin), 31u);
    EXPECT_EQ(h.sumG(bin), 61u);
    EXPECT_EQ(h.sumB(bin), 91u);
    EXPECT_EQ(h.total(), 3u);
    EXPECT_FALSE(h.isEmpty());
    int nonEmpty = 0;
    h.forEachNonEmpty([&](int) { ++nonEmpty; });
    EXPECT_EQ(nonEmpty, 1); // weight 0 adds nothing

    const ColorHistogram copy = h;
    EXPECT_EQ(copy.count(bin), 3u);
    EXPECT_EQ(copy.sumB(bin), 91u);
    h.add(1, 1, 1, 0xFFFFFFFFu);
    h.add(1, 1, 1, 5);
    EXPECT_EQ(h.count(ColorHistogram::bin(1, 1, 1)), 0xFFFFFFFFu); // saturates
    EXPECT_EQ(copy.count(ColorHistogram::bin(1, 1, 1)), 0u);
}

TEST(QuantizerTest, SmallHistogramsGiveOneColourPerBin)
{
    struct Case {
        const char* name;
        ColorHistogram histogram;
        int maxColors;
        std::vector<PaletteColor> expected;
    };
    const Case cases[] = {
        {"empty", ColorHistogram(), 255, {{0, 0, 0}}},
        // (10,20,30) and (11,21,31) share a bin whose mean (10.5, 20.5, 30.5) rounds up.
        {"bin means in bin order",
         histogramOf({{200, 0, 0}, {10, 20, 30}, {11, 21, 31}}),
         255,
         {{11, 21, 31}, {200, 0, 0}}},
        {"exactly k bins", histogramOf({{0, 0, 0}, {255, 255, 255}}), 2, {{0, 0, 0}, {255, 255, 255}}},
        // Zero and negative limits mean one colour: the weighted mean of everything.
        {"maxColors 0", histogramOf({{0, 0, 0, 3}, {100, 200, 40, 1}}), 0, {{25, 50, 10}}},
        {"maxColors negative", histogramOf({{0, 0, 0, 1}, {100, 200, 40, 1}}), -5, {{50, 100, 20}}},
        {"single bin, maxColors 0", histogramOf({{7, 7, 7}}), 0, {{7, 7, 7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Quantizer::palette(c.histogram, c.maxColors), c.expected);
    }
}

TEST(QuantizerTest, MedianCutOrderAndAxes)
{
    struct Case {
        const char* name;
        ColorHistogram histogram;
        int maxColors;
        std::vector<PaletteColor> expected;
    };
    const Case cases[] = {
        {"red axis, weighted median",
         histogramOf({{0, 0, 0}, {40, 0, 0}, {200, 0, 0}, {240, 0, 0}}),
         2,
         {{20, 0, 0}, {220, 0, 0}}},
        // Both halves then score the same: the earlier box is split, in place, and its upper part
        // is appended at the end of the list.
        {"equal scores split earliest first",
         histogramOf({{0, 0, 0}, {40, 0, 0}, {200, 0, 0}, {240, 0, 0}}),
         3,
         {{0, 0, 0}, {220, 0, 0}, {40, 0, 0}}},
        // Green spans 100 · 2 against red's 100 · √2: the cut is on green, after a stable sort
        // that keeps (0,0,0) ahead of (100,0,0).
        {"green weighs more than red",
         histogramOf({{0, 0, 0}, {100, 0, 0}, {0, 100, 0}}),
         2,
         {{50, 0, 0}, {0, 100, 0}}},
        // Grey: blue's √3 is below green's 2, so grey ramps are cut on green.
        {"grey is cut on green",
         histogramOf({{0, 0, 0}, {64, 64, 64}, {128, 128, 128}, {192, 192, 192}}),
         2,
         {{32, 32, 32}, {160, 160, 160}}},
        {"one colour is the mean", histogramOf({{0, 0, 0}, {100, 100, 0}}), 1, {{50, 50, 0}}},
        {"above 256 behaves as 256",
         histogramOf({{0, 0, 0}, {40, 0, 0}, {200, 0, 0}}),
         100000,
         {{0, 0, 0}, {40, 0, 0}, {200, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Quantizer::palette(c.histogram, c.maxColors), c.expected);
    }
}

TEST(QuantizerTest, WeightsMoveTheMedianAndTheMeans)
{
    // Weight 10 on black pulls the median: the first box is black alone.
    const auto p =
        Quantizer::palette(histogramOf({{0, 0, 0, 10}, {100, 0, 0, 1}, {120, 0, 0, 1}, {140, 0, 0, 1}}), 2);
    EXPECT_EQ(p, (std::vector<PaletteColor>{{0, 0, 0}, {120, 0, 0}}));
}

TEST(QuantizerTest, PaletteSizeIsTheLimitOrTheBinCount)
{
    // Refinement moves colours but never drops one, so the palette has min(k, bins) entries.
    std::mt19937 rng(3);
    ColorHistogram h;
    for (int i = 0; i < 3000; ++i) {
        const int c = i % 3;
        h.add(static_cast<std::uint8_t>(c * 100 + rng() % 20), static_cast<std::uint8_t>(rng() % 20),
              static_cast<std::uint8_t>(c * 50 + rng() % 20), 1);
    }
    for (int k : {2, 3, 17, 255, 256, 1000}) {
        SCOPED_TRACE(k);
        const auto palette = Quantizer::palette(h, k);
        int bins = 0;
        h.forEachNonEmpty([&](int) { ++bins; });
        EXPECT_EQ(palette.size(), static_cast<std::size_t>(std::min({std::max(k, 1), 256, bins})));
    }
}

TEST(QuantizerTest, ManyColoursGiveExactlyKAndStayNearTheirPixels)
{
    std::mt19937 rng(11);
    ColorHistogram h;
    std::vector<std::array<std::uint8_t, 3>> pixels;
    for (int i = 0; i < 60000; ++i) {
        std::array<std::uint8_t, 3> p{static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                                      static_cast<std::uint8_t>(rng())};
        pixels.push_back(p);
        h.add(p[0], p[1], p[2], 1);
    }
    const auto palette = Quantizer::palette(h, 255);
    ASSERT_EQ(palette.size(), 255u);
    // 255 colours over the RGB cube: no pixel is farther than about a cell of 256/6.3 per axis.
    double worst = 0;
    for (const auto& p : pixels) {
        const int i = nearestByScan(palette, p[0], p[1], p[2]);
        worst =
            std::max<double>(worst, colorDistance(p[0], p[1], p[2], palette[static_cast<std::size_t>(i)]));
    }
    EXPECT_LT(worst, 9.0 * 60.0 * 60.0);
    // Same input, same palette.
    EXPECT_EQ(Quantizer::palette(h, 255), palette);
}

// With a tolerance, a box whose colours all lie within it of the mean stays whole: few colours
// for content that needs few, all of them for content that needs them, and no small but distinct
// colour merged away.
TEST(QuantizerTest, ToleranceLeavesTightBoxesWhole)
{
    std::mt19937 rng(4);
    auto jitter = [&](int v) {
        return static_cast<std::uint8_t>(std::clamp(v + static_cast<int>(rng() % 5) - 2, 0, 255));
    };

    // Two tight clusters (±2 levels, spread over many 6-bit bins) and three pixels of red.
    ColorHistogram h;
    for (int i = 0; i < 4000; ++i) {
        h.add(jitter(30), jitter(30), jitter(46), 1);
        h.add(jitter(220), jitter(222), jitter(210), 1);
    }
    for (int i = 0; i < 3; ++i)
        h.add(250, 20, 20, 1);
    const std::vector<PaletteColor> tight = Quantizer::palette(h, 255, 81.0f);
    // A few colours (the weighted median may cut a cluster once), the red among them, and every
    // pixel within 3 levels per channel of one of them.
    EXPECT_LE(tight.size(), 8u);
    EXPECT_NE(std::find(tight.begin(), tight.end(), PaletteColor{250, 20, 20}), tight.end());
    for (int centre : {0, 1})
        for (int dr = -2; dr <= 2; ++dr)
            for (int db = -2; db <= 2; ++db) {
                const int r = (centre ? 220 : 30) + dr, g = centre ? 222 : 30, b = (centre ? 210 : 46) + db;
                const bool near = std::any_of(tight.begin(), tight.end(), [&](const PaletteColor& c) {
                    return std::abs(c.r - r) <= 3 && std::abs(c.g - g) <= 3 && std::abs(c.b - b) <= 3;
                });
                EXPECT_TRUE(near) << r << "," << g << "," << b;
            }
    // Without a tolerance every bin keeps its own colour (fewer bins than 255 here).
    EXPECT_EQ(Quantizer::palette(h, 255, 0.0f), Quantizer::palette(h, 255));
    EXPECT_GT(Quantizer::palette(h, 255).size(), 8u);

    // Far-apart colours, fewer than the limit: the direct palette in bin order, exact means.
    ColorHistogram few;
    few.add(200, 0, 0, 1);
    few.add(0, 200, 0, 5);
    few.add(0, 0, 200, 2);
    EXPECT_EQ(Quantizer::palette(few, 255, 81.0f), Quantizer::palette(few, 255));

    // A photo-like spread of colours still gets every colour it may have.
    ColorHistogram wide;
    for (int i = 0; i < 20000; ++i)
        wide.add(static_cast<std::uint8_t>(rng()), static_cast<std::uint8_t>(rng()),
                 static_cast<std::uint8_t>(rng()), 1);
    EXPECT_EQ(Quantizer::palette(wide, 255, 81.0f).size(), 255u);
    EXPECT_EQ(Quantizer::palette(wide, 200, 0.0f), Quantizer::palette(wide, 200));
}

TEST(PaletteSearchTest, MatchesTheScanIncludingTies)
{
    std::mt19937 rng(5);
    for (int size : {1, 2, 7, 16, 17, 64, 200, 255}) {
        for (int spread : {8, 256}) { // a coarse grid makes ties common; a fine one does not
            std::vector<PaletteColor> palette;
            palette.reserve(static_cast<std::size_t>(size));
            const int step = 256 / spread;
            for (int i = 0; i < size; ++i)
                palette.push_back({static_cast<std::uint8_t>(rng() % spread * step),
                                   static_cast<std::uint8_t>(rng() % spread * step),
                                   static_cast<std::uint8_t>(rng() % spread * step)});
            if (size > 4)
                palette[static_cast<std::size_t>(size - 1)] = palette[1]; // a duplicate
            for (int cellBits : {3, 4, 5, 6}) {
                SCOPED_TRACE(testing::Message()
                             << size << " colours, spread " << spread << ", cells of " << (1 << cellBits));
                PaletteSearch search(palette, sharedPaletteWeights, cellBits);
                for (int t = 0; t < 2000; ++t) {
                    // Whole, half and arbitrary channel values, the three kinds the encoder asks for.
                    float c[3];
                    for (float& v : c) {
                        const unsigned k = rng();
                        v = t % 3 == 0   ? static_cast<float>(k % 256)
                            : t % 3 == 1 ? static_cast<float>(k % 64 * 4) + 1.5f
                                         : static_cast<float>(k % 25600) / 100.0f;
                    }
                    const auto [index, distance] = search.nearest(c[0], c[1], c[2]);
                    ASSERT_EQ(index, nearestByScan(palette, c[0], c[1], c[2]))
                        << c[0] << " " << c[1] << " " << c[2];
                    ASSERT_EQ(distance,
                              colorDistance(c[0], c[1], c[2], palette[static_cast<std::size_t>(index)]));
                }
            }
        }
    }
}

TEST(QuantizerTest, OutlyingColorsKeepTheFarthestBinsThatCountEnough)
{
    // A wide cluster of common colours, a few rare far ones that count 8 each, and one yet
    // farther that counts once, like a stray noise pixel.
    std::mt19937 rng(11);
    ColorHistogram h;
    for (int i = 0; i < 3000; ++i)
        h.add(static_cast<std::uint8_t>(96 + rng() % 64), static_cast<std::uint8_t>(96 + rng() % 64),
              static_cast<std::uint8_t>(96 + rng() % 64), 20);
    const std::vector<PaletteColor> rare = {{250, 20, 20}, {20, 240, 30}, {24, 24, 250}, {240, 236, 16}};
    for (const PaletteColor& c : rare)
        h.add(c.r, c.g, c.b, 8);
    const PaletteColor stray{0, 252, 252};
    h.add(stray.r, stray.g, stray.b, 1);
    const Quantizer::PaletteRules outlying{4, 8, 0};
    auto holds = [](const std::vector<PaletteColor>& p, PaletteColor c) {
        return std::find(p.begin(), p.end(), c) != p.end();
    };

    const auto plain = Quantizer::palette(h, 16, 0.0f, framePaletteWeights);
    const auto kept = Quantizer::palette(h, 16, 0.0f, framePaletteWeights, outlying);
    EXPECT_EQ(kept.size(), 16u);
    int plainHolds = 0;
    for (const PaletteColor& c : rare) {
        EXPECT_TRUE(holds(kept, c)) << int{c.r} << " " << int{c.g} << " " << int{c.b};
        plainHolds += holds(plain, c) ? 1 : 0;
    }
    EXPECT_LT(plainHolds, 4); // the means alone pull some of them in
    EXPECT_FALSE(holds(kept, stray));
    // With room for every bin nothing is set aside: one colour per bin, as without.
    EXPECT_EQ(Quantizer::palette(histogramOf({{10, 10, 10}, {200, 0, 0}, {0, 0, 200}}), 8, 0.0f,
                                 framePaletteWeights, outlying),
              Quantizer::palette(histogramOf({{10, 10, 10}, {200, 0, 0}, {0, 0, 200}}), 8, 0.0f,
                                 framePaletteWeights));
}

TEST(QuantizerTest, LeastErrorCutsSplitOnTheAxisThatSeparatesMost)
{
    // Two rows of reds, one without green and one at green 100: red spans further, weighted, but
    // the green gap holds the error. The widest-axis cut splits the reds and leaves both colours
    // between the rows, where refinement cannot move them (each stays nearest to its half).
    ColorHistogram h;
    for (int r = 0; r <= 200; r += 4) {
        h.add(static_cast<std::uint8_t>(r), 0, 40, 1);
        h.add(static_cast<std::uint8_t>(r), 100, 40, 1);
    }
    auto greens = [](const std::vector<PaletteColor>& p) {
        std::vector<int> g;
        for (const PaletteColor& c : p)
            g.push_back(c.g);
        std::sort(g.begin(), g.end());
        return g;
    };
    EXPECT_EQ(greens(Quantizer::palette(h, 2, 0.0f, framePaletteWeights)), (std::vector<int>{50, 50}));
    const Quantizer::PaletteRules leastError{0, 1, 1000};
    EXPECT_EQ(greens(Quantizer::palette(h, 2, 0.0f, framePaletteWeights, leastError)),
              (std::vector<int>{0, 100}));
    // Larger histograms than the rule's limit keep the widest-axis cut.
    EXPECT_EQ(Quantizer::palette(h, 2, 0.0f, framePaletteWeights, Quantizer::PaletteRules{0, 1, 10}),
              Quantizer::palette(h, 2, 0.0f, framePaletteWeights));
}
