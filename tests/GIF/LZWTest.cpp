#include "GIF/LZW.h"
#include "GifDecode.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>

using namespace VelkoCore;

namespace {

// Reads a code stream back as (code, width) pairs by the GIF decoder's rules: after a clear the
// width is minCodeSize + 1, and it grows once the decoder's next free code reaches 2^width.
struct Code {
    int code;
    int width;
};

std::vector<Code> readCodes(const std::vector<std::uint8_t>& stream, int minCodeSize)
{
    const int clear = 1 << minCodeSize, end = clear + 1;
    std::vector<Code> codes;
    std::size_t bit = 0;
    int width = minCodeSize + 1;
    int next = clear + 2;
    bool afterClear = true;
    while (bit + width <= stream.size() * 8) {
        int code = 0;
        for (int i = 0; i < width; ++i, ++bit)
            code |= ((stream[bit / 8] >> (bit % 8)) & 1) << i;
        codes.push_back({code, width});
        if (code == end)
            break;
        if (code == clear) {
            width = minCodeSize + 1;
            next = clear + 2;
            afterClear = true;
            continue;
        }
        if (!afterClear && next < 4096) {
            ++next;
            if (next == (1 << width) && width < 12)
                ++width;
        }
        afterClear = false;
    }
    return codes;
}

std::vector<std::uint8_t> randomIndices(std::size_t n, int symbols, unsigned seed)
{
    std::mt19937 rng(seed);
    std::vector<std::uint8_t> v(n);
    for (auto& x : v)
        x = static_cast<std::uint8_t>(rng() % static_cast<unsigned>(symbols));
    return v;
}

} // namespace

TEST(LZWTest, MatchesKnownStreams)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> indices;
        int minCodeSize;
        std::vector<std::uint8_t> expected;
    };
    const Case cases[] = {
        {"empty input, code size 2", {}, 2, {0x2C}},
        {"empty input, code size 8", {}, 8, {0x00, 0x03, 0x02}},
        {"one index", {0}, 2, {0x44, 0x01}},
        {"five equal indices", {1, 1, 1, 1, 1}, 2, {0x8C, 0x5D}},
        {"index wider than the mask", {7}, 2, {0x5C, 0x01}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LZW::encode(c.indices, c.minCodeSize), c.expected);
    }
}

namespace {

// Packs (code, width) pairs LSB first, as the expected stream of a hand-worked case.
std::vector<std::uint8_t> pack(std::initializer_list<Code> codes)
{
    std::vector<std::uint8_t> out;
    std::uint32_t acc = 0;
    int pending = 0;
    for (const Code& c : codes) {
        acc |= static_cast<std::uint32_t>(c.code) << pending;
        for (pending += c.width; pending >= 8; pending -= 8, acc >>= 8)
            out.push_back(static_cast<std::uint8_t>(acc));
    }
    if (pending > 0)
        out.push_back(static_cast<std::uint8_t>(acc));
    return out;
}

} // namespace

TEST(LZWTest, CodeWidthsFollowTheDecoder)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> indices;
        std::vector<std::uint8_t> expected;
    };
    const Case cases[] = {
        // The step writing data code 2 assigns code 8 = 2^3: from then on codes are 4 bits wide.
        {"widens after code 8",
         {0, 1, 2, 3, 0, 2},
         pack({{4, 3}, {0, 3}, {1, 3}, {2, 3}, {3, 4}, {0, 4}, {2, 4}, {5, 4}})},
        // Code 8 would have been assigned with the last data code, but nothing is assigned
        // after it, so the end code keeps the last data code's width.
        {"end code after a would-be widening", {0, 1, 2}, pack({{4, 3}, {0, 3}, {1, 3}, {2, 3}, {5, 3}})},
        {"end code after widening", {0, 1, 2, 3}, pack({{4, 3}, {0, 3}, {1, 3}, {2, 3}, {3, 4}, {5, 4}})},
        {"string extension", {2, 2, 2, 2, 2, 2, 2}, pack({{4, 3}, {2, 3}, {6, 3}, {7, 3}, {2, 4}, {5, 4}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(LZW::encode(c.indices, 2), c.expected);
    }
}

TEST(LZWTest, ClearsAtOnceWhenTheTableFills)
{
    const int minCodeSize = 8;
    const auto indices = randomIndices(200000, 256, 7);
    const auto codes = readCodes(LZW::encode(indices, minCodeSize), minCodeSize);
    ASSERT_FALSE(codes.empty());
    // The encoder assigns one code with every data code but the first after a clear; the step
    // that finds the table full (next code 4096) writes its data code and then the clear.
    std::size_t clears = 0;
    int dataSinceClear = 0;
    for (std::size_t i = 1; i < codes.size(); ++i) {
        if (codes[i].code == 256) {
            ++clears;
            EXPECT_EQ(dataSinceClear, 4096 - 258 + 1);
            EXPECT_EQ(codes[i].width, 12);
            ASSERT_LT(i + 1, codes.size());
            EXPECT_EQ(codes[i + 1].width, 9);
            dataSinceClear = 0;
        } else if (codes[i].code != 257) {
            ++dataSinceClear;
        }
    }
    EXPECT_GT(clears, 10u);
    EXPECT_EQ(codes.back().code, 257);
}

TEST(LZWTest, RoundTripsThroughGiflib)
{
    struct Case {
        const char* name;
        std::vector<std::uint8_t> indices;
        int minCodeSize;
    };
    std::vector<std::uint8_t> runs(300 * 200);
    for (std::size_t i = 0; i < runs.size(); ++i)
        runs[i] = static_cast<std::uint8_t>((i / 37) % 5);
    std::vector<std::uint8_t> ramp(256 * 300);
    for (std::size_t i = 0; i < ramp.size(); ++i)
        ramp[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    const Case cases[] = {
        {"random, 2 bits", randomIndices(300 * 200, 4, 1), 2},
        {"random, 3 bits", randomIndices(300 * 200, 8, 2), 3},
        {"random, 5 bits", randomIndices(300 * 200, 32, 3), 5},
        {"random, 8 bits", randomIndices(300 * 200, 256, 4), 8},
        {"runs", runs, 3},
        {"ramp, 8 bits", ramp, 8},
        {"one pixel", {3}, 2},
        {"constant", std::vector<std::uint8_t>(300 * 200, 1), 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int w = c.indices.size() >= 300 ? 300 : static_cast<int>(c.indices.size());
        const int h = static_cast<int>(c.indices.size()) / w;
        bool ok = false;
        const auto decoded =
            VelkoTest::decodeLZWWithGiflib(LZW::encode(c.indices, c.minCodeSize), c.minCodeSize, w, h, &ok);
        ASSERT_TRUE(ok);
        EXPECT_EQ(decoded, c.indices);
    }
}

namespace {

// A window of indices in which every adjacent pair, including the pair that wraps from its end
// back to its start, is distinct: repeated back to back, each index misses the dictionary, so
// every window of exactly 4096 − 258 + 1 indices ends in a clear code. That is the densest
// possible stream of clears, and it makes every window's codes identical.
constexpr int window = 4096 - 258 + 1;

std::vector<std::uint8_t> clearDenseWindow()
{
    // de Bruijn sequence over 256 symbols for pairs: every pair occurs once, cyclically.
    std::vector<std::uint8_t> db;
    for (int a = 0; a < 256; ++a) {
        db.push_back(static_cast<std::uint8_t>(a));
        for (int b = a + 1; b < 256; ++b) {
            db.push_back(static_cast<std::uint8_t>(a));
            db.push_back(static_cast<std::uint8_t>(b));
        }
    }
    for (std::size_t start = 0; start + window <= db.size(); ++start) {
        const int closing = db[start + window - 1] << 8 | db[start];
        bool clash = false;
        for (std::size_t i = start; i + 1 < start + window && !clash; ++i)
            clash = (db[i] << 8 | db[i + 1]) == closing;
        if (!clash)
            return {db.begin() + static_cast<std::ptrdiff_t>(start),
                    db.begin() + static_cast<std::ptrdiff_t>(start + window)};
    }
    return {};
}

} // namespace

TEST(LZWTest, StaysCorrectAcrossTheGenerationWrap)
{
    const std::vector<std::uint8_t> pattern = clearDenseWindow();
    ASSERT_EQ(pattern.size(), static_cast<std::size_t>(window));
    // Two clear-dense rows, then a row of noise that is coded right after the second clear.
    const std::vector<std::uint8_t> noise = randomIndices(window, 256, 7);
    std::vector<std::uint8_t> indices = pattern;
    indices.insert(indices.end(), pattern.begin(), pattern.end());
    indices.insert(indices.end(), noise.begin(), noise.end());
    const std::vector<std::uint8_t> fresh = LZW::encode(indices, 8);

    // The noise coded alone leaves its strings in the table under generation 1. The next stream
    // starts two clears short of the 16-bit limit, so its stamp wraps back to 1 just as the noise
    // comes: unless the wrap really empties the table, the noise finds its old strings there.
    LZW::Dictionary dictionary;
    LZW::encode(noise, 8, dictionary);
    dictionary.skipToGeneration(65535 - 2);
    const std::vector<std::uint8_t> wrapped = LZW::encode(indices, 8, dictionary);
    // The generation never shows in the output: the codes are those of a fresh table.
    EXPECT_EQ(wrapped, fresh);
    bool ok = false;
    EXPECT_EQ(VelkoTest::decodeLZWWithGiflib(wrapped, 8, window, 3, &ok), indices);
    EXPECT_TRUE(ok);
}
