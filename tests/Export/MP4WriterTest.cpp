#include "Export/MovieWriters.h"
#include "Model/Error.h"
#include "MovieTestSupport.h"
#include "Storage/FileIO.h"

#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

using namespace VelkoCore;
using namespace VelkoTest;

namespace {

class MP4WriterTest : public TempDirTest {};

nlohmann::json probe(const fs::path& movie)
{
    return nlohmann::json::parse(
        run("ffprobe -v error -select_streams v:0 -show_entries "
            "stream=codec_name,profile,width,height,pix_fmt,nb_frames,time_base,duration:format=duration "
            "-show_entries frame=pts_time,pkt_duration_time -of json '" +
            movie.string() + "'"));
}

double number(const nlohmann::json& value)
{
    return std::stod(value.get<std::string>());
}

// Three frames of red, green and blue.
TestFrames primaries(int width, int height, std::vector<double> durations)
{
    return TestFrames(width, height,
                      {solid(width, height, {230, 20, 20, 255}), solid(width, height, {20, 230, 20, 255}),
                       solid(width, height, {20, 20, 230, 255})},
                      std::move(durations));
}

} // namespace

TEST(MP4BitRateTest, EightBitsPerPixelWithAFloorOfOneMegabit)
{
    struct Case {
        int width, height;
        std::int64_t expected;
    };
    for (Case c : {Case{720, 450, 2'592'000}, Case{320, 180, 1'000'000}, Case{1920, 1080, 16'588'800},
                   Case{16, 16, 1'000'000}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        EXPECT_EQ(Exporter::mp4BitRate(c.width, c.height), c.expected);
    }
}

TEST_F(MP4WriterTest, WritesHighProfileH264WithPerFrameTiming)
{
    TestFrames frames = primaries(64, 36, {0.1, 0.1, 0.12});
    const fs::path movie = dir_ / "clip.mp4";
    std::vector<double> reports;
    Exporter::writeMP4(frames, movie, [&](double p) { reports.push_back(p); });

    nlohmann::json info = probe(movie);
    const auto& stream = info["streams"][0];
    EXPECT_EQ(stream["codec_name"], "h264");
    EXPECT_EQ(stream["profile"], "High");
    EXPECT_EQ(stream["pix_fmt"], "yuv420p");
    EXPECT_EQ(stream["width"], 64);
    EXPECT_EQ(stream["height"], 36);
    EXPECT_EQ(stream["time_base"], "1/6000");
    EXPECT_EQ(stream["nb_frames"], "3");
    EXPECT_NEAR(number(stream["duration"]), 0.32, 1e-6);
    EXPECT_NEAR(number(info["format"]["duration"]), 0.32, 1e-3);

    const auto& decoded = info["frames"];
    ASSERT_EQ(decoded.size(), 3u);
    const double expected[] = {0, 0.1, 0.2};
    for (int i = 0; i < 3; ++i)
        EXPECT_NEAR(number(decoded[static_cast<std::size_t>(i)]["pts_time"]), expected[i], 1e-6) << i;

    EXPECT_EQ(reports, (std::vector<double>{1.0 / 3, 2.0 / 3, 1.0}));
}

TEST_F(MP4WriterTest, VariableDurationsKeepTheirExactStartTimes)
{
    // 1/15 s does not fit a millisecond clock but is 400 ticks of 1/6000 s; a long still stretch
    // sits between the short frames.
    std::vector<double> durations = {1.0 / 15, 1.0 / 15, 2.5, 1.0 / 30, 0.05};
    std::vector<std::vector<std::uint8_t>> pictures;
    for (int i = 0; i < 5; ++i)
        pictures.push_back(solid(32, 32, {static_cast<std::uint8_t>(40 * i), 100, 200, 255}));
    TestFrames frames(32, 32, pictures, durations);
    const fs::path movie = dir_ / "vfr.mp4";
    Exporter::writeMP4(frames, movie);

    nlohmann::json info = probe(movie);
    const auto& decoded = info["frames"];
    ASSERT_EQ(decoded.size(), 5u);
    double t = 0;
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_NEAR(number(decoded[i]["pts_time"]), t, 1e-6) << i;
        t += durations[i];
    }
    EXPECT_NEAR(number(info["streams"][0]["duration"]), t, 1e-6);
}

TEST_F(MP4WriterTest, OddSizesAreEvenedAndTheBitRateFollowsTheEvenSize)
{
    struct Case {
        int width, height, expectedWidth, expectedHeight;
        const char* bitRate;
    };
    for (Case c : {Case{721, 451, 720, 450, "bitrate=2592 "}, Case{35, 19, 34, 18, "bitrate=1000 "},
                   Case{320, 180, 320, 180, "bitrate=1000 "}}) {
        SCOPED_TRACE(std::to_string(c.width) + "x" + std::to_string(c.height));
        TestFrames frames = primaries(c.width, c.height, {0.1, 0.1, 0.1});
        const fs::path movie = dir_ / "odd.mp4";
        Exporter::writeMP4(frames, movie);
        nlohmann::json info = probe(movie);
        EXPECT_EQ(info["streams"][0]["width"], c.expectedWidth);
        EXPECT_EQ(info["streams"][0]["height"], c.expectedHeight);
        // libx264 records its settings in the stream itself; the average bit rate is in kbit/s.
        const std::string bytes = readText(movie);
        EXPECT_NE(bytes.find(c.bitRate), std::string::npos);
        EXPECT_NE(bytes.find("rc=abr"), std::string::npos);
    }
}

TEST_F(MP4WriterTest, ColoursAndFrameOrderSurviveTheRoundTrip)
{
    TestFrames frames = primaries(48, 32, {0.2, 0.2, 0.2});
    const fs::path movie = dir_ / "colours.mp4";
    Exporter::writeMP4(frames, movie);

    const std::string raw = run("ffmpeg -v error -i '" + movie.string() + "' -f rawvideo -pix_fmt rgb24 -");
    const std::size_t frameBytes = 48 * 32 * 3;
    ASSERT_EQ(raw.size(), 3 * frameBytes);
    const int expected[3][3] = {{230, 20, 20}, {20, 230, 20}, {20, 20, 230}};
    for (int f = 0; f < 3; ++f) {
        // The centre pixel, away from any chroma edge.
        const std::size_t at = static_cast<std::size_t>(f) * frameBytes + (16 * 48 + 24) * 3;
        for (int c = 0; c < 3; ++c)
            EXPECT_NEAR(static_cast<unsigned char>(raw[at + static_cast<std::size_t>(c)]), expected[f][c], 8)
                << "frame " << f << " channel " << c;
    }
}

TEST_F(MP4WriterTest, ProviderWithoutFramesMakesAnEmptyMovie)
{
    TestFrames frames(32, 32, {}, {});
    const fs::path movie = dir_ / "empty.mp4";
    Exporter::writeMP4(frames, movie);
    EXPECT_TRUE(fs::exists(movie));
    EXPECT_EQ(entries(), std::vector<std::string>{"empty.mp4"});
}

// A file that cannot grow (here a file-size limit, as a full disk would) fails as writing the
// output, in the words every other output uses, and leaves nothing beside the destination.
TEST_F(MP4WriterTest, AFailingFileIsReportedAsWritingTheOutput)
{
    std::vector<std::vector<std::uint8_t>> noise;
    std::uint32_t seed = 7;
    for (int f = 0; f < 20; ++f) {
        std::vector<std::uint8_t> rgba(320 * 240 * 4);
        for (std::uint8_t& byte : rgba) {
            seed = seed * 1664525u + 1013904223u;
            byte = static_cast<std::uint8_t>(seed >> 24);
        }
        noise.push_back(std::move(rgba));
    }
    TestFrames frames(320, 240, std::move(noise), std::vector<double>(20, 0.1));
    const fs::path movie = dir_ / "full.mp4";

    // In a child of its own: the limit holds for the whole process.
    int channel[2];
    ASSERT_EQ(pipe(channel), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(channel[0]);
        signal(SIGXFSZ, SIG_IGN); // writes past the limit fail with EFBIG instead of killing
        const rlimit limit{16 * 1024, 16 * 1024};
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string message = "(written)";
        try {
            Exporter::writeMP4(frames, movie);
        } catch (const Error& e) {
            message = e.message();
        }
        [[maybe_unused]] ssize_t n = write(channel[1], message.data(), message.size());
        _exit(0);
    }
    close(channel[1]);
    std::string message;
    char buffer[512];
    for (ssize_t n; (n = read(channel[0], buffer, sizeof buffer)) > 0;)
        message.append(buffer, static_cast<std::size_t>(n));
    close(channel[0]);
    int status = 0;
    waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    EXPECT_EQ(message, "无法写入「" + movie.string() + "」：" + systemErrorText(EFBIG));
    EXPECT_FALSE(fs::exists(movie));
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 0);
}
