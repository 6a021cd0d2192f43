#include "capture/Recording/ScreenRecorder.h"
#include "ErrorCheck.h"
#include "MovieProbe.h"
#include "XvfbTest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

using namespace VelkoCapture;
using VelkoCore::Rect;
using namespace std::chrono_literals;

TEST(CaptureGeometryTest, WidensToWholePointsAndEvenPixels)
{
    struct Case {
        const char* name;
        Rect rect, display;
        Rect expected;
        double scale;
        int width, height;
    };
    const Case cases[] = {
        {"fractional region", {10.2, 20.7, 100.5, 50.25}, {0, 0, 1920, 1080}, {10, 20, 101, 51}, 2, 202, 102},
        {"clipped at the far edge", {600, 400, 100, 100}, {0, 0, 640, 480}, {600, 400, 40, 80}, 1, 40, 80},
        {"odd size at scale 1", {0, 0, 301, 201}, {0, 0, 640, 480}, {0, 0, 301, 201}, 1, 300, 200},
        {"second display", {1930, 10, 50, 50}, {1920, 0, 1280, 1024}, {1930, 10, 50, 50}, 1, 50, 50},
        {"outside", {5000, 5000, 400, 300}, {0, 0, 640, 480}, {5000, 5000, 0, 0}, 1, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Rect r = integralIntersection(c.rect, c.display);
        EXPECT_EQ(r, c.expected);
        EXPECT_EQ(evenPixels(r.width, c.scale), c.width);
        EXPECT_EQ(evenPixels(r.height, c.scale), c.height);
    }
}

TEST(CaptureGeometryTest, FindsTheDisplayOfARegionsCentre)
{
    const DisplayInfo displays[] = {{7, {0, 0, 1920, 1080}, true}, {9, {1920, 0, 1280, 1024}, false}};
    EXPECT_EQ(displayForRegion(displays, {100, 100, 400, 300}), 7u);
    EXPECT_EQ(displayForRegion(displays, {1800, 0, 400, 300}), 9u) << "centre at x 2000";
    EXPECT_EQ(displayForRegion(displays, {1720, 0, 400, 300}), 9u) << "left edge inclusive";
    EXPECT_EQ(displayForRegion(displays, {5000, 5000, 400, 300}), 7u) << "on no display: the main one";
    const DisplayInfo secondPrimary[] = {{3, {0, 0, 100, 100}, false}, {4, {100, 0, 100, 100}, true}};
    EXPECT_EQ(mainDisplayID(secondPrimary), 4u);
}

namespace {

class ScreenRecorderTest : public VelkoTest::XvfbTest {
protected:
    void SetUp() override
    {
        XvfbTest::SetUp();
        if (IsSkipped())
            return;
        dir_ = scratchDirectory("velko-recorder-test-");
        std::filesystem::create_directories(dir_);
        movie_ = dir_ / "capture.mov";
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    static std::uint32_t display()
    {
        auto backend = openCaptureBackend();
        return mainDisplayID(backend->displays());
    }

    // Records for `seconds` while `window` (if any) changes colour every 50 ms.
    double record(ScreenRecorder& recorder, const RecordingTarget& target, double seconds,
                  VelkoTest::TestWindow* window = nullptr, RecordingOptions options = {})
    {
        const auto began = std::chrono::steady_clock::now();
        recorder.start(target, options, movie_);
        const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
        std::uint32_t colour = 0x102030;
        while (std::chrono::steady_clock::now() < end) {
            if (window)
                window->fill(colour += 0x0A0B0C);
            std::this_thread::sleep_for(50ms);
        }
        const double duration = recorder.stop();
        elapsed_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
        return duration;
    }

    double elapsed_ = 0; // wall time from start() to the end of stop() of the last record()
    std::filesystem::path dir_;
    std::filesystem::path movie_;
};

} // namespace

TEST_F(ScreenRecorderTest, RecordsDisplayRegionAndWindowAtTheirSizes)
{
    VelkoTest::TestWindow window(40, 30, 301, 201, 0x336699, "草稿", "Editor");
    struct Case {
        const char* name;
        RecordingTarget target;
        CaptureInfo expected;
    };
    const std::uint32_t id = display();
    using Kind = VelkoCore::CaptureSource::Kind;
    const Case cases[] = {
        {"display",
         RecordingTarget::display(id),
         {Kind::display, {0, 0, 640, 480}, 1, 640, 480, id, {}, {}, {}}},
        {"region",
         RecordingTarget::region(id, {10.2, 20.7, 100.5, 50.25}),
         {Kind::region, {10, 20, 101, 51}, 1, 100, 50, id, {}, {}, {}}},
        {"window",
         RecordingTarget::window(window.id()),
         {Kind::window, {40, 30, 301, 201}, 1, 300, 200, {}, window.id(), "草稿", "Editor"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto clock = std::make_shared<RecordingClock>();
        ScreenRecorder recorder(clock);
        const double duration = record(recorder, c.target, 0.6, &window);
        ASSERT_TRUE(recorder.info());
        EXPECT_EQ(*recorder.info(), c.expected);
        EXPECT_EQ(recorder.codec(), MovieCodec::h264);
        const VelkoTest::MovieFacts facts = VelkoTest::probe(movie_);
        EXPECT_EQ(facts.codec, "h264");
        EXPECT_EQ(facts.width, c.expected.pixelWidth);
        EXPECT_EQ(facts.height, c.expected.pixelHeight);
        EXPECT_GE(facts.frames, 5) << "the window changed about 12 times";
        EXPECT_EQ(facts.frames, recorder.statistics().written);
        EXPECT_NEAR(facts.duration, duration, 0.02) << "the last frame lasts until the end";
        // Bounded by what the test waited and by the wall time around it, not by a fixed
        // tolerance that a loaded machine overruns.
        EXPECT_GE(duration, 0.6 - 0.001);
        EXPECT_LE(duration, elapsed_ + 0.001);
    }
    EXPECT_TRUE(std::filesystem::exists(movie_)) << "a finished movie outlives its recorder";
}

TEST_F(ScreenRecorderTest, StillScreenWritesAlmostNoFrames)
{
    VelkoTest::TestWindow window(0, 0, 200, 200, 0x808080);
    auto clock = std::make_shared<RecordingClock>();
    ScreenRecorder recorder(clock);
    // The window changes, but outside the recorded region.
    const double duration =
        record(recorder, RecordingTarget::region(display(), {300, 200, 200, 200}), 1.0, &window);
    const ScreenRecorder::Statistics stats = recorder.statistics();
    EXPECT_EQ(stats.written, 1);
    EXPECT_GE(duration, 0.9);
    const VelkoTest::MovieFacts facts = VelkoTest::probe(movie_);
    EXPECT_EQ(facts.frames, 1);
    EXPECT_NEAR(facts.duration, duration, 0.02) << "one frame that lasts the whole recording";
}

TEST_F(ScreenRecorderTest, DrawsTheCursorOnlyWhenItIsNotTracked)
{
    ASSERT_TRUE(VelkoTest::xdotool("mousemove 320 240"));
    for (bool track : {false, true}) {
        SCOPED_TRACE(track ? "tracked" : "drawn");
        auto clock = std::make_shared<RecordingClock>();
        ScreenRecorder recorder(clock);
        RecordingOptions options;
        options.trackCursor = track;
        record(recorder, RecordingTarget::region(display(), {288, 208, 64, 64}), 0.3, nullptr, options);
        const std::vector<std::uint8_t> rgb = VelkoTest::firstFrameRGB(movie_);
        ASSERT_EQ(rgb.size(), 64u * 64 * 3);
        int bright = 0;
        for (std::uint8_t v : rgb)
            bright += v > 128;
        if (track)
            EXPECT_EQ(bright, 0);
        else
            EXPECT_GT(bright, 20) << "the white outline of the X cursor";
    }
}

TEST_F(ScreenRecorderTest, FailsForTargetsThatDoNotExist)
{
    std::uint32_t closed;
    {
        VelkoTest::TestWindow window(0, 0, 50, 50, 0xFF0000);
        closed = window.id();
    }
    const RecordingTarget targets[] = {
        RecordingTarget::window(closed),
        RecordingTarget::display(display() + 1000),
        RecordingTarget::region(display(), {5000, 5000, 400, 300}),
    };
    for (const RecordingTarget& target : targets) {
        auto clock = std::make_shared<RecordingClock>();
        ScreenRecorder recorder(clock);
        EXPECT_TRUE(VelkoTest::throwsMessage<RecorderError>([&] { recorder.start(target, {}, movie_); },
                                                            "找不到要录制的屏幕或窗口，它可能已经关闭。"));
        recorder.cancel();
    }
}

TEST_F(ScreenRecorderTest, ReportsAWindowClosingWhileRecording)
{
    auto window = std::make_unique<VelkoTest::TestWindow>(10, 10, 100, 80, 0x00FF00);
    auto clock = std::make_shared<RecordingClock>();
    ScreenRecorder recorder(clock);
    std::atomic<bool> reported = false;
    std::string message;
    recorder.onStreamError = [&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const VelkoCore::Error& e) {
            message = e.message();
        }
        reported = true;
    };
    recorder.start(RecordingTarget::window(window->id()), {}, movie_);
    std::this_thread::sleep_for(200ms);
    window.reset();
    for (int i = 0; i < 50 && !reported; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_TRUE(reported);
    EXPECT_EQ(message, "找不到要录制的屏幕或窗口，它可能已经关闭。");
    EXPECT_GE(recorder.stop(), 0.1) << "what was recorded before is kept";
    EXPECT_EQ(VelkoTest::probe(movie_).width, 100);
}

TEST_F(ScreenRecorderTest, CancelAbandonsTheMovie)
{
    auto clock = std::make_shared<RecordingClock>();
    ScreenRecorder recorder(clock);
    recorder.start(RecordingTarget::display(display()), {}, movie_);
    std::this_thread::sleep_for(200ms);
    recorder.cancel();
    EXPECT_FALSE(std::filesystem::exists(movie_));
}

TEST_F(ScreenRecorderTest, WritesHEVCWhenAskedAndNeedsADisplay)
{
    {
        auto clock = std::make_shared<RecordingClock>();
        ScreenRecorder recorder(clock, {MovieCodec::hevc, MovieCodec::h264});
        record(recorder, RecordingTarget::display(display()), 0.2);
        EXPECT_EQ(recorder.codec(), MovieCodec::hevc);
        const VelkoTest::MovieFacts facts = VelkoTest::probe(movie_);
        EXPECT_EQ(facts.codec, "hevc");
        EXPECT_EQ(facts.width, 640);
        EXPECT_EQ(
            VelkoTest::commandOutput("ffprobe -v error -show_entries stream=codec_tag_string -of csv=p=0 '" +
                                     movie_.string() + "'"),
            "hvc1\n");
    }
    {
        auto clock = std::make_shared<RecordingClock>();
        ScreenRecorder recorder(clock, {});
        EXPECT_TRUE(VelkoTest::throwsMessage<RecorderError>(
            [&] { recorder.start(RecordingTarget::display(display()), {}, movie_); },
            "写入视频失败：不支持的视频尺寸 640×480"))
            << "started without an encoder";
    }
    const std::string saved = std::getenv("DISPLAY");
    unsetenv("DISPLAY");
    EXPECT_EQ(openCaptureBackend(), nullptr);
    auto clock = std::make_shared<RecordingClock>();
    ScreenRecorder recorder(clock);
    const auto refused =
        VelkoTest::thrown<RecorderError>([&] { recorder.start(RecordingTarget::display(1), {}, movie_); });
    EXPECT_TRUE(refused) << "started without a display";
    if (refused) {
        EXPECT_EQ(refused->kind(), RecorderError::Kind::permissionDenied);
    }
    setenv("DISPLAY", saved.c_str(), 1);
    EXPECT_NE(openCaptureBackend(), nullptr);
}
