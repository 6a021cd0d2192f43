#include "GIF/GIFWriter.h"
#include "GIF/LZW.h"
#include "GifDecode.h"

#include <gtest/gtest.h>

using namespace VelkoCore;
using GIFEncoder::EncodedFrame;
using Bytes = std::vector<std::uint8_t>;

namespace {

// A w × h frame of one index, properly LZW coded.
EncodedFrame solidFrame(int x, int y, int w, int h, std::uint8_t index, int minCodeSize = 2)
{
    EncodedFrame f;
    f.x = x;
    f.y = y;
    f.w = w;
    f.h = h;
    f.minCodeSize = minCodeSize;
    f.data = LZW::encode(Bytes(static_cast<std::size_t>(w) * h, index), minCodeSize);
    return f;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes loopExtension0 = {0x21, 0xFF, 0x0B, 'N', 'E',  'T',  'S', 'C', 'A', 'P',
                              'E',  '2',  '.',  '0', 0x03, 0x01, 0,   0,   0};

} // namespace

TEST(GIFWriterTest, WritesTheLayoutByteForByte)
{
    EncodedFrame f;
    f.x = 1;
    f.y = 2;
    f.w = 3;
    f.h = 4;
    f.localPalette = std::vector<PaletteColor>{{10, 20, 30}, {40, 50, 60}};
    f.transparentIndex = 2;
    f.minCodeSize = 2;
    f.data = {0xAA, 0xBB};
    const Bytes file = GIFEncoder::write(300, 258, {f}, {0.25}, std::nullopt, 0);
    const Bytes expected = concat({
        {'G', 'I', 'F', '8', '9', 'a', 0x2C, 0x01, 0x02, 0x01, 0x70, 0, 0},
        loopExtension0,
        {0x21, 0xF9, 0x04, 0x05, 25, 0, 2, 0},
        {0x2C, 1, 0, 2, 0, 3, 0, 4, 0, 0x81},
        {10, 20, 30, 40, 50, 60, 0, 0, 0, 0, 0, 0},
        {2, 2, 0xAA, 0xBB, 0},
        {0x3B},
    });
    EXPECT_EQ(file, expected);
}

TEST(GIFWriterTest, GlobalTableAndFramesWithoutTransparency)
{
    EncodedFrame f;
    f.w = f.h = 1;
    f.minCodeSize = 2;
    const std::vector<PaletteColor> global = {{1, 2, 3}};
    const Bytes file = GIFEncoder::write(1, 1, {f}, {0.0}, global, 1);
    const Bytes expected = concat({
        {'G', 'I', 'F', '8', '9', 'a', 1, 0, 1, 0, 0xF0, 0, 0, 1, 2, 3, 0, 0, 0},
        {0x21, 0xFF, 0x0B, 'N', 'E', 'T', 'S', 'C', 'A', 'P', 'E', '2', '.', '0', 0x03, 0x01, 1, 0, 0},
        {0x21, 0xF9, 0x04, 0x04, 2, 0, 0, 0}, // no transparency; a 0 s frame shows for 2 cs
        {0x2C, 0, 0, 0, 0, 1, 0, 1, 0, 0x00},
        {2, 0}, // empty data: the code size, then the terminator
        {0x3B},
    });
    EXPECT_EQ(file, expected);
}

TEST(GIFWriterTest, ColourTableSizes)
{
    const std::pair<int, int> cases[] = {{255, 8}, {128, 8}, {127, 7}, {4, 3},
                                         {3, 2},   {2, 2},   {1, 1},   {0, 1}};
    for (const auto& [n, bits] : cases) {
        SCOPED_TRACE(n);
        const std::vector<PaletteColor> palette(static_cast<std::size_t>(n), PaletteColor{9, 9, 9});
        const Bytes file = GIFEncoder::write(2, 2, {}, {}, palette, 0);
        EXPECT_EQ(file[10], 0xF0 | (bits - 1));
        // Header, descriptor, table, looping extension, trailer.
        EXPECT_EQ(file.size(), 13u + 3u * (1u << bits) + 19u + 1u);
        EXPECT_EQ(file.back(), 0x3B);
    }
}

TEST(GIFWriterTest, SplitsDataIntoSubBlocks)
{
    EncodedFrame f;
    f.w = f.h = 1;
    f.minCodeSize = 8;
    f.data.resize(600);
    for (std::size_t i = 0; i < f.data.size(); ++i)
        f.data[i] = static_cast<std::uint8_t>(i);
    const Bytes file = GIFEncoder::write(1, 1, {f}, {0.1}, std::nullopt, 0);
    const std::size_t start = 13 + 19 + 8 + 10; // code size byte
    ASSERT_EQ(file.size(), start + 1 + 1 + 255 + 1 + 255 + 1 + 90 + 1 + 1);
    EXPECT_EQ(file[start], 8);
    EXPECT_EQ(file[start + 1], 255);
    EXPECT_EQ(file[start + 2], 0);
    EXPECT_EQ(file[start + 1 + 256], 255);
    EXPECT_EQ(file[start + 1 + 256 + 1], 255); // data byte 255
    EXPECT_EQ(file[start + 1 + 512], 90);
    EXPECT_EQ(file[start + 1 + 512 + 90], static_cast<std::uint8_t>(599));
    EXPECT_EQ(file[start + 1 + 512 + 91], 0);
}

TEST(GIFWriterTest, DelaysFollowCumulativeTime)
{
    struct Case {
        const char* name;
        std::vector<double> durations;
        std::vector<int> delays;
    };
    const Case cases[] = {
        {"30 fps", {1.0 / 30, 1.0 / 30, 1.0 / 30}, {3, 4, 3}},
        {"tenths", {0.1, 0.1, 0.1}, {10, 10, 10}},
        {"too short", {0.01, 0.01, 0.01}, {2, 2, 2}},
        {"zero", {0.0}, {2}},
        {"short frames are made up later", {0.005, 0.005, 0.1}, {2, 2, 7}},
        {"catching up never goes below 2", {0.0, 0.0, 0.0, 0.05}, {2, 2, 2, 2}},
        {"over 655.35 s keeps the low 16 bits", {700.0}, {70000 & 0xFFFF}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<EncodedFrame> frames;
        for (std::size_t i = 0; i < c.durations.size(); ++i)
            frames.push_back(solidFrame(0, 0, 2, 2, static_cast<std::uint8_t>(i % 2)));
        const std::vector<PaletteColor> global = {{0, 0, 0}, {255, 255, 255}};
        const auto gif = VelkoTest::decodeGif(GIFEncoder::write(2, 2, frames, c.durations, global, 0));
        std::vector<int> delays;
        for (const auto& f : gif.frames)
            delays.push_back(f.delay);
        EXPECT_EQ(delays, c.delays);
    }
}

TEST(GIFWriterTest, ViewersSeeTheFramesDrawnOverEachOther)
{
    // Through giflib: looping, disposal 1, local and global tables, a transparent index.
    const std::vector<PaletteColor> global = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}};
    EncodedFrame background = solidFrame(0, 0, 4, 3, 1);
    EncodedFrame spot = solidFrame(1, 1, 2, 1, 2);
    spot.transparentIndex = 3;
    EncodedFrame clear = solidFrame(0, 0, 4, 3, 3); // all transparent: nothing changes
    clear.transparentIndex = 3;
    EncodedFrame local = solidFrame(3, 2, 1, 1, 0);
    local.localPalette = std::vector<PaletteColor>{{9, 8, 7}};
    const std::vector<EncodedFrame> frames = {background, spot, clear, local};
    {
        {
            const Bytes file = GIFEncoder::write(4, 3, frames, {0.1, 0.2, 0.3, 0.4}, global, 3);
            const auto gif = VelkoTest::decodeGif(file);
            ASSERT_EQ(gif.frames.size(), 4u);
            EXPECT_EQ(gif.loopCount, 3);
            EXPECT_TRUE(gif.globalTable);
            EXPECT_EQ(gif.globalTableSize, 4);
            for (const auto& f : gif.frames)
                EXPECT_EQ(f.disposal, 1);
            auto px = [&](int frame, int x, int y) {
                const auto& p = gif.frames[static_cast<std::size_t>(frame)].picture;
                const std::size_t at = (static_cast<std::size_t>(y) * 4 + x) * 3;
                return std::vector<int>{p[at], p[at + 1], p[at + 2]};
            };
            EXPECT_EQ(px(0, 1, 1), (std::vector<int>{255, 0, 0}));
            EXPECT_EQ(px(1, 1, 1), (std::vector<int>{0, 255, 0}));
            EXPECT_EQ(px(1, 0, 1), (std::vector<int>{255, 0, 0}));
            EXPECT_EQ(gif.frames[2].picture, gif.frames[1].picture);
            EXPECT_EQ(px(3, 3, 2), (std::vector<int>{9, 8, 7}));
            EXPECT_TRUE(gif.frames[3].localTable);
            EXPECT_EQ(gif.frames[3].tableSize, 2);
        }
    }
}
