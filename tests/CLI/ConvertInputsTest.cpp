// convert end to end on inputs that tested its limits: pictures that do not decode, movies whose
// stated length outruns their pictures, and frame rates a GIF cannot play.

#include "CommandRunner.h"
#include "Fixtures.h"

#include <gtest/gtest.h>

#include <zlib.h>

#include <algorithm>
#include <numeric>
#include <regex>

using namespace VelkoTest;

namespace {

struct ConvertInputsTest : CommandTest {
    void write(const std::string& name, const std::string& bytes)
    {
        std::ofstream(work / name, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
};

std::string bigEndian(std::uint32_t v)
{
    return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

std::string chunk(const std::string& type, const std::string& data)
{
    const std::string body = type + data;
    const auto crc = static_cast<std::uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size())));
    return bigEndian(static_cast<std::uint32_t>(data.size())) + body + bigEndian(crc);
}

// An RGBA PNG header claiming width × height, then the given IDAT chunks.
std::string png(std::uint32_t width, std::uint32_t height, const std::string& idat)
{
    const std::string header = bigEndian(width) + bigEndian(height) + std::string("\x08\x06\0\0\0", 5);
    return "\x89PNG\r\n\x1a\n" + chunk("IHDR", header) + idat + chunk("IEND", "");
}

// A 64 × 48 PNG of noise, so that its data runs far past 200 bytes.
std::string noisePNG()
{
    std::string raw;
    std::uint32_t seed = 1;
    for (int y = 0; y < 48; ++y) {
        raw += '\0';
        for (int x = 0; x < 64 * 4; ++x) {
            seed = seed * 1664525u + 1013904223u;
            raw += static_cast<char>(seed >> 24);
        }
    }
    std::string packed(compressBound(static_cast<uLong>(raw.size())), '\0');
    uLongf size = packed.size();
    compress(reinterpret_cast<Bytef*>(packed.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
             static_cast<uLong>(raw.size()));
    packed.resize(size);
    return png(64, 48, chunk("IDAT", packed));
}

int totalDelay(const DecodedGIF& gif)
{
    return std::accumulate(gif.delays.begin(), gif.delays.end(), 0);
}

double probedDuration(const fs::path& path)
{
    return std::stod(capture("ffprobe -v error -show_entries format=duration -of csv=p=0 " + quoted(path)));
}

} // namespace

TEST_F(ConvertInputsTest, PicturesThatDoNotDecodeFailWithOneLineAndLeaveNothing)
{
    struct Case {
        const char* name;
        std::string file;
        std::string bytes;
    };
    const Case cases[] = {
        {"0 × 0 PNG", "zero.png", png(0, 0, chunk("IDAT", std::string("\x78\x9c\x03\0\0\0\0\x01", 8)))},
        {"100000 × 100000 PNG without data", "huge.png", png(100000, 100000, "")},
        {"PNG cut at 200 bytes", "cut.png", noisePNG().substr(0, 200)},
        {"empty WebP", "z.webp", std::string("RIFF\x0c\0\0\0WEBPVP8 \0\0\0\0", 20)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.file, c.bytes);
        const fs::path output = work / (c.file + ".gif");
        const CommandResult r = velko({"convert", c.file, "-o", output.string()});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "错误：文件里没有能解码的视频画面\n");
        EXPECT_FALSE(fs::exists(output));
        EXPECT_EQ(env.libraryEntries(), 0u);
        EXPECT_TRUE(filesStartingWith(env.tmp(), "velko-frames-").empty());
        EXPECT_TRUE(filesStartingWith(work, ".").empty());
    }
    // The whole picture still converts: the failures above are the files', not the format's.
    write("whole.png", noisePNG());
    ASSERT_EQ(velko({"convert", "whole.png"}).status, 0);
    EXPECT_EQ(decodeGIF(work / "whole.gif").width, 64);
}

// A 1 s clip whose audio starts a day late, and one whose header's time scale is damaged: each
// GIF lasts the second its pictures last, not the day or the minutes the file claims.
TEST_F(ConvertInputsTest, TheTimelineEndsWithTheLastPicture)
{
    const fs::path clip = work / "clip.mp4";
    ASSERT_EQ(
        shellStatus("ffmpeg -nostdin -loglevel error -y -f lavfi -i testsrc2=size=64x48:rate=10:duration=1 "
                    "-f lavfi -i sine=duration=1 -c:v libx264 -preset ultrafast -pix_fmt yuv420p -c:a aac " +
                    quoted(clip)),
        0);
    ASSERT_EQ(shellStatus("ffmpeg -nostdin -loglevel error -y -i " + quoted(clip) + " -itsoffset 86400 -i " +
                          quoted(clip) + " -map 0:v -map 1:a -c copy " + quoted(work / "late.mp4")),
              0);
    std::string bytes = readAll(clip);
    const std::size_t mvhd = bytes.find("mvhd");
    ASSERT_NE(mvhd, std::string::npos);
    bytes[mvhd + 18] = 0; // time scale 1000 → 8: the header now claims 125 s
    bytes[mvhd + 19] = 8;
    write("damaged.mp4", bytes);
    ASSERT_GT(probedDuration(work / "damaged.mp4"), 100);

    for (const char* name : {"late", "damaged"}) {
        SCOPED_TRACE(name);
        const CommandResult r = velko({"convert", std::string(name) + ".mp4", "--fps", "10"});
        ASSERT_EQ(r.status, 0) << r.err;
        const DecodedGIF gif = decodeGIF(work / (std::string(name) + ".gif"));
        EXPECT_EQ(gif.frames, 10);
        EXPECT_EQ(totalDelay(gif), 100);
    }
}

// GIF delays are whole centiseconds, at least 2: 60 fps cannot be shown, and 2 cs frames played
// 4 s as 4.8 s. The GIF runs at 50 fps and lasts the movie's 4 s; MP4 keeps its 60.
TEST_F(ConvertInputsTest, GIFsAbove50FramesASecondKeepTheirDuration)
{
    makeMovie(work / "sixty.mp4", "testsrc2=size=64x48:rate=60", 4);
    const CommandResult r = velko({"convert", "sixty.mp4", "--fps", "60"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(std::regex_match(r.out, std::regex("✓ .+sixty\\.gif  [0-9.]+ kB  [0-9]+\\.[0-9] 秒\n")))
        << r.out;
    const DecodedGIF gif = decodeGIF(work / "sixty.gif");
    EXPECT_NEAR(totalDelay(gif), 400, 1);
    EXPECT_GE(*std::min_element(gif.delays.begin(), gif.delays.end()), 2);
    EXPECT_NEAR(probedDuration(work / "sixty.gif"), 4.0, 0.01);

    const CommandResult movie =
        velko({"convert", "sixty.mp4", "--fps", "60", "--format", "mp4", "-o", "sixty-out.mp4"});
    ASSERT_EQ(movie.status, 0) << movie.err;
    EXPECT_EQ(capture("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " +
                      quoted(work / "sixty-out.mp4")),
              "240\n");

    // The size search starts from the rate the GIF can have and reports the one it used.
    const auto bytes = static_cast<std::int64_t>(fs::file_size(work / "sixty.gif"));
    const CommandResult fitted = velko({"convert", "sixty.mp4", "--fps", "60", "--max-size",
                                        std::to_string(bytes * 9 / 10), "-o", "fitted.gif"});
    ASSERT_EQ(fitted.status, 0) << fitted.err;
    std::smatch used;
    ASSERT_TRUE(std::regex_search(fitted.out, used, std::regex("（为满足目标大小：([0-9]+) fps，")))
        << fitted.out;
    const int fps = std::stoi(used[1]);
    EXPECT_LT(fps, 50);
    const DecodedGIF small = decodeGIF(work / "fitted.gif");
    EXPECT_NEAR(totalDelay(small), 400, 1);
}
