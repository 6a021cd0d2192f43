#include "ErrorCheck.h"
#include "Export/ExportError.h"
#include "Export/MovieWriters.h"
#include "Media/VideoSource.h"
#include "Model/Error.h"
#include "MovieTestSupport.h"

#include <zlib.h>

#include <nlohmann/json.hpp>

#include <map>

using namespace VelkoCore;
using namespace VelkoTest;

namespace {

class APNGWriterTest : public TempDirTest {};

std::uint32_t be32(const std::uint8_t* p)
{
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

struct FrameControl {
    std::uint32_t sequence, width, height, x, y;
    std::uint16_t delayNum, delayDen;
    std::uint8_t dispose, blend;
};

// Reads the file's chunks as the APNG standard lays them out, checking every CRC, the order of
// the chunks that matter and the shared sequence numbers of fcTL and fdAT.
struct ParsedAPNG {
    std::uint32_t width = 0, height = 0;
    std::uint8_t depth = 0, colourType = 0;
    std::uint32_t numFrames = 0, numPlays = 0;
    std::vector<FrameControl> frames;
    std::vector<std::string> chunkOrder; // with runs of one type folded

    explicit ParsedAPNG(const std::vector<std::uint8_t>& file)
    {
        const std::uint8_t signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
        if (file.size() < 8 || !std::equal(signature, signature + 8, file.begin()))
            throw std::runtime_error("bad signature");
        std::size_t at = 8;
        std::uint32_t nextSequence = 0;
        bool sawIDAT = false;
        while (at + 12 <= file.size()) {
            const std::uint32_t length = be32(&file[at]);
            if (at + 12 + length > file.size())
                throw std::runtime_error("chunk runs past the end");
            const std::string type(reinterpret_cast<const char*>(&file[at + 4]), 4);
            const std::uint8_t* data = &file[at + 8];
            const uLong crc = crc32(0, &file[at + 4], length + 4);
            if (crc != be32(&file[at + 8 + length]))
                throw std::runtime_error("bad CRC in " + type);
            if (chunkOrder.empty() || chunkOrder.back() != type)
                chunkOrder.push_back(type);
            if (type == "IHDR") {
                width = be32(data);
                height = be32(data + 4);
                depth = data[8];
                colourType = data[9];
            } else if (type == "acTL") {
                if (sawIDAT)
                    throw std::runtime_error("acTL after IDAT");
                numFrames = be32(data);
                numPlays = be32(data + 4);
            } else if (type == "fcTL") {
                FrameControl c{be32(data),
                               be32(data + 4),
                               be32(data + 8),
                               be32(data + 12),
                               be32(data + 16),
                               static_cast<std::uint16_t>((data[20] << 8) | data[21]),
                               static_cast<std::uint16_t>((data[22] << 8) | data[23]),
                               data[24],
                               data[25]};
                if (c.sequence != nextSequence++)
                    throw std::runtime_error("fcTL out of sequence");
                if (c.x + c.width > width || c.y + c.height > height)
                    throw std::runtime_error("frame outside the canvas");
                frames.push_back(c);
            } else if (type == "fdAT") {
                if (be32(data) != nextSequence++)
                    throw std::runtime_error("fdAT out of sequence");
            } else if (type == "IDAT") {
                sawIDAT = true;
            }
            at += 12 + length;
            if (type == "IEND")
                break;
        }
        if (at != file.size())
            throw std::runtime_error("bytes after IEND");
    }
};

// FFmpeg's APNG decoder, independent of our writer: every frame composed onto the canvas, as
// straight-alpha RGBA.
std::vector<std::vector<std::uint8_t>> decodeWithFFmpeg(const fs::path& file, int width, int height)
{
    const std::string raw = run("ffmpeg -v error -f apng -i '" + file.string() +
                                "' -vsync passthrough -f rawvideo -pix_fmt rgba -");
    const std::size_t frameBytes = static_cast<std::size_t>(width) * height * 4;
    std::vector<std::vector<std::uint8_t>> frames;
    for (std::size_t at = 0; at + frameBytes <= raw.size(); at += frameBytes)
        frames.emplace_back(raw.begin() + static_cast<std::ptrdiff_t>(at),
                            raw.begin() + static_cast<std::ptrdiff_t>(at + frameBytes));
    EXPECT_EQ(raw.size() % frameBytes, 0u);
    return frames;
}

// A screen-like animation: a gradient background, a block that moves, a still frame, and a small
// change in one corner.
std::vector<std::vector<std::uint8_t>> screenFrames(int width, int height)
{
    std::vector<std::uint8_t> base(static_cast<std::size_t>(width) * height * 4);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = &base[(static_cast<std::size_t>(y) * width + x) * 4];
            p[0] = static_cast<std::uint8_t>(x * 4);
            p[1] = static_cast<std::uint8_t>(y * 5);
            p[2] = static_cast<std::uint8_t>((x + y) * 3);
            p[3] = 255;
        }
    auto block = [&](std::vector<std::uint8_t> image, int x0, int y0) {
        for (int y = y0; y < y0 + 8; ++y)
            for (int x = x0; x < x0 + 10; ++x) {
                std::uint8_t* p = &image[(static_cast<std::size_t>(y) * width + x) * 4];
                p[0] = 250, p[1] = 250, p[2] = 250;
            }
        return image;
    };
    auto frame1 = block(base, 4, 4);
    auto frame2 = block(base, 20, 10);
    auto frame4 = frame2;
    frame4[((static_cast<std::size_t>(height) - 1) * width + width - 1) * 4] ^= 0xFF;
    return {base, frame1, frame2, frame2, frame4};
}

} // namespace

TEST(APNGDelayTest, DelaysAreExactFractionsWhereSixteenBitsAllow)
{
    struct Case {
        double seconds;
        std::uint16_t num, den;
    };
    const Case cases[] = {
        {0.1, 1, 10},  {0.25, 1, 4},    {1.0 / 15, 1, 15},       {1.0 / 30, 1, 30},
        {0.12, 3, 25}, {2.5, 5, 2},     {1.0 / 3, 1, 3},         {0, 0, 1},
        {-1, 0, 1},    {1e9, 65535, 1}, {0.123456, 1929, 15625}, {0.1234567, 10, 81},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        Exporter::APNGDelay delay = Exporter::apngDelay(c.seconds);
        EXPECT_EQ(delay.numerator, c.num);
        EXPECT_EQ(delay.denominator, c.den);
    }
}

TEST_F(APNGWriterTest, CarriesEachFramesDelayAndTheLoopCount)
{
    struct Case {
        std::int64_t loopCount;
        std::uint32_t plays;
    };
    for (Case c : {Case{0, 0}, Case{3, 3}, Case{-2, 0}}) {
        SCOPED_TRACE(c.loopCount);
        TestFrames frames(16, 12, {solid(16, 12, {255, 0, 0, 255}), solid(16, 12, {0, 0, 255, 255})},
                          {0.1, 0.25});
        const fs::path file = dir_ / "anim.png";
        Exporter::writeAPNG(frames, c.loopCount, file);

        ParsedAPNG png(readBytes(file));
        EXPECT_EQ(png.width, 16u);
        EXPECT_EQ(png.height, 12u);
        EXPECT_EQ(png.depth, 8);
        EXPECT_EQ(png.colourType, 6);
        EXPECT_EQ(png.numFrames, 2u);
        EXPECT_EQ(png.numPlays, c.plays);
        ASSERT_EQ(png.frames.size(), 2u);
        EXPECT_EQ(png.frames[0].delayNum, 1);
        EXPECT_EQ(png.frames[0].delayDen, 10);
        EXPECT_EQ(png.frames[1].delayNum, 1);
        EXPECT_EQ(png.frames[1].delayDen, 4);
        // The first frame is the image every plain PNG viewer shows.
        EXPECT_EQ(png.chunkOrder,
                  (std::vector<std::string>{"IHDR", "sRGB", "acTL", "fcTL", "IDAT", "fcTL", "fdAT", "IEND"}));
    }
}

TEST_F(APNGWriterTest, FFmpegDecodesEveryFrameExactlyAtItsTime)
{
    const int width = 40, height = 30;
    auto pictures = screenFrames(width, height);
    const std::vector<double> durations = {0.1, 1.0 / 15, 0.5, 0.04, 0.2};
    TestFrames frames(width, height, pictures, durations);
    const fs::path file = dir_ / "screen.png";
    std::vector<double> reports;
    Exporter::writeAPNG(frames, 0, file, [&](double p) { reports.push_back(p); });

    auto decoded = decodeWithFFmpeg(file, width, height);
    ASSERT_EQ(decoded.size(), pictures.size());
    for (std::size_t i = 0; i < pictures.size(); ++i)
        EXPECT_TRUE(decoded[i] == pictures[i]) << "frame " << i;

    nlohmann::json info = nlohmann::json::parse(
        run("ffprobe -v error -f apng -show_entries frame=pts_time -of json '" + file.string() + "'"));
    ASSERT_EQ(info["frames"].size(), pictures.size());
    double t = 0;
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        EXPECT_NEAR(std::stod(info["frames"][i]["pts_time"].get<std::string>()), t, 1e-3) << i;
        t += durations[i];
    }
    ASSERT_EQ(reports.size(), pictures.size());
    EXPECT_EQ(reports.back(), 1.0);
}

TEST_F(APNGWriterTest, LaterFramesCarryOnlyTheChangedRectangle)
{
    const int width = 40, height = 30;
    TestFrames frames(width, height, screenFrames(width, height), {0.1, 0.1, 0.1, 0.1, 0.1});
    const fs::path file = dir_ / "screen.png";
    Exporter::writeAPNG(frames, 0, file);
    ParsedAPNG png(readBytes(file));
    ASSERT_EQ(png.frames.size(), 5u);
    struct Rect {
        std::uint32_t x, y, w, h;
    };
    // Frame 1 adds the block at (4, 4); frame 2 moves it to (20, 10), changing both places; frame
    // 3 repeats frame 2; frame 4 changes the bottom-right pixel only.
    const Rect expected[] = {{0, 0, 40, 30}, {4, 4, 10, 8}, {4, 4, 26, 14}, {0, 0, 1, 1}, {39, 29, 1, 1}};
    for (std::size_t i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const FrameControl& c = png.frames[i];
        EXPECT_EQ(c.x, expected[i].x);
        EXPECT_EQ(c.y, expected[i].y);
        EXPECT_EQ(c.width, expected[i].w);
        EXPECT_EQ(c.height, expected[i].h);
        EXPECT_EQ(c.dispose, 0); // keep the canvas: every frame builds on the last
    }
}

TEST_F(APNGWriterTest, PremultipliedPixelsAreStoredWithStraightAlpha)
{
    // Half-transparent red in premultiplied form is (128, 0, 0, 128); PNG stores (255, 0, 0, 128).
    // A later frame turning it half-transparent green must replace it, not blend over it.
    TestFrames frames(
        8, 8, {solid(8, 8, {128, 0, 0, 128}), solid(8, 8, {0, 64, 0, 128}), solid(8, 8, {0, 0, 0, 0})},
        {0.1, 0.1, 0.1});
    const fs::path file = dir_ / "alpha.png";
    Exporter::writeAPNG(frames, 0, file);
    auto decoded = decodeWithFFmpeg(file, 8, 8);
    ASSERT_EQ(decoded.size(), 3u);
    EXPECT_EQ(decoded[0], solid(8, 8, {255, 0, 0, 128}));
    EXPECT_EQ(decoded[1], solid(8, 8, {0, 128, 0, 128}));
    EXPECT_EQ(decoded[2], solid(8, 8, {0, 0, 0, 0}));
}

TEST_F(APNGWriterTest, ProviderWithoutFramesCannotBeWritten)
{
    TestFrames frames(8, 8, {}, {});
    const auto error =
        VelkoTest::thrown<ExportError>([&] { Exporter::writeAPNG(frames, 0, dir_ / "none.png"); });
    EXPECT_TRUE(error) << "no error";
    if (error) {
        EXPECT_EQ(error->kind(), ExportError::Kind::writerFailed);
        EXPECT_EQ(error->message(), "读取视频失败：无法创建 APNG");
    }
    EXPECT_TRUE(entries().empty());
}
