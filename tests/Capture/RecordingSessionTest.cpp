#include "capture/Recording/RecordingSession.h"
#include "ErrorCheck.h"
#include "Export/Previews.h"
#include "MovieProbe.h"
#include "XvfbTest.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

using namespace VelkoCapture;
using VelkoCore::CaptureSource;
using VelkoCore::Library;
using VelkoCore::Project;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

TEST(RecordingTitleTest, FormatsTheDateInTheLocale)
{
    // 20 December 2026, 15:05 UTC.
    const VelkoCore::Date date = std::chrono::sys_days{std::chrono::year{2026} / 12 / 20} + 15h + 5min;
    EXPECT_EQ(formatTitleDate(date, "zh_CN", "UTC"), "12/20 15:05");
    EXPECT_EQ(formatTitleDate(date, "de_DE", "UTC"), "20.12., 15:05");
    EXPECT_EQ(formatTitleDate(date, "en_US", "UTC"), "12/20, 3:05\u202fPM");
    EXPECT_EQ(formatTitleDate(date, "zh_CN", "Asia/Shanghai"), "12/20 23:05");
}

TEST(RecordingTitleTest, NamesWhatWasRecorded)
{
    struct Case {
        CaptureSource::Kind kind;
        std::optional<std::string> app, title;
        std::string expected;
    };
    using Kind = CaptureSource::Kind;
    const Case cases[] = {
        {Kind::display, {}, {}, "全屏 D"},
        {Kind::region, {}, {}, "区域 D"},
        {Kind::window, "Editor", "Draft", "Editor · Draft"},
        {Kind::window, "Editor", {}, "Editor"},
        {Kind::window, "", "Draft", "Draft"},
        {Kind::window, {}, {}, "录制 D"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        CaptureInfo info;
        info.kind = c.kind;
        info.appName = c.app;
        info.windowTitle = c.title;
        EXPECT_EQ(recordingTitle(info, "D"), c.expected);
    }
}

namespace {

class RecordingSessionTest : public VelkoTest::XvfbTest {
protected:
    void SetUp() override
    {
        XvfbTest::SetUp();
        if (IsSkipped())
            return;
        root_ = scratchDirectory("velko-session-test-");
        library_.emplace(root_);
        auto backend = openCaptureBackend();
        display_ = mainDisplayID(backend->displays());
    }
    void TearDown() override { fs::remove_all(root_); }

    std::vector<fs::path> bundles() const
    {
        std::vector<fs::path> found;
        if (fs::exists(root_))
            for (const auto& entry : fs::directory_iterator(root_))
                found.push_back(entry.path());
        return found;
    }

    fs::path root_;
    std::optional<Library> library_;
    std::uint32_t display_ = 0;
};

} // namespace

TEST_F(RecordingSessionTest, WritesACompleteBundle)
{
    VelkoTest::TestWindow window(100, 100, 120, 90, 0x205080);
    ASSERT_TRUE(VelkoTest::xdotool("mousemove 60 60"));
    RecordingSession session(RecordingTarget::region(display_, {50, 50, 300, 200}), {}, *library_);
    session.setThumbnailer([](const VelkoCore::ProjectBundle&, const Project& project) {
        EXPECT_GT(project.duration, 0);
        VelkoCore::RGBAImage image{4, 4, std::vector<std::uint8_t>(64, 255)};
        return std::optional(image);
    });
    const auto startedAt = std::chrono::steady_clock::now();
    session.start();
    ASSERT_TRUE(VelkoTest::xdotool("mousemove 150 120 mousedown 1 sleep 0.1 mouseup 1"));
    window.fill(0x802050);
    std::this_thread::sleep_for(300ms);
    VelkoCore::ExportSettings exportSettings;
    exportSettings.fps = 12;
    VelkoCore::EditState edits;
    edits.speed = 2;
    const Project project = session.stop(exportSettings, edits);
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - startedAt).count();

    const VelkoCore::ProjectBundle& bundle = session.bundle();
    EXPECT_EQ(bundle.url().stem().string(), project.id.upperString());
    EXPECT_EQ(project.title.rfind("区域 ", 0), 0u) << project.title;
    EXPECT_EQ(project.source.kind, CaptureSource::Kind::region);
    EXPECT_EQ(project.source.rect, (VelkoCore::Rect{50, 50, 300, 200}));
    EXPECT_EQ(project.source.displayID, display_);
    EXPECT_EQ(project.pixelWidth, 300);
    EXPECT_EQ(project.pixelHeight, 200);
    EXPECT_TRUE(project.hasCursorTrack);
    EXPECT_FALSE(project.hasKeyTrack);
    EXPECT_EQ(project.exportSettings, exportSettings);
    EXPECT_EQ(project.edits, edits);
    EXPECT_GE(project.duration, 0.4);
    EXPECT_LE(project.duration, wall);

    EXPECT_EQ(bundle.loadProject().id, project.id);
    const std::optional<VelkoCore::InputTracks> tracks = bundle.loadTracks();
    ASSERT_TRUE(tracks);
    ASSERT_EQ(tracks->clicks.size(), 1u);
    EXPECT_EQ(tracks->clicks[0].x, 100);
    EXPECT_EQ(tracks->clicks[0].y, 70);
    ASSERT_FALSE(tracks->shapes.empty());
    for (const auto& shape : tracks->shapes)
        EXPECT_TRUE(fs::exists(bundle.cursorsURL() / (shape.id + ".png")));
    EXPECT_TRUE(fs::exists(bundle.thumbnailURL()));
    const VelkoTest::MovieFacts facts = VelkoTest::probe(bundle.captureURL());
    EXPECT_EQ(facts.width, 300);
    EXPECT_GE(facts.frames, 2);
}

TEST_F(RecordingSessionTest, WithoutCursorTrackingWritesNoTracks)
{
    VelkoTest::TestWindow window(40, 30, 200, 100, 0x336699, "Draft", "Editor");
    RecordingOptions options;
    options.trackCursor = false;
    RecordingSession session(RecordingTarget::window(window.id()), options, *library_);
    session.setThumbnailer(
        [](const VelkoCore::ProjectBundle&, const Project&) -> std::optional<VelkoCore::RGBAImage> {
            throw VelkoCore::MessageError("no thumbnail");
        });
    session.start();
    std::this_thread::sleep_for(200ms);
    const Project project = session.stop({}, {});
    EXPECT_EQ(project.title, "Editor · Draft");
    EXPECT_EQ(project.source.kind, CaptureSource::Kind::window);
    EXPECT_EQ(project.source.windowTitle, "Draft");
    EXPECT_EQ(project.source.appName, "Editor");
    EXPECT_FALSE(project.source.displayID);
    EXPECT_FALSE(project.hasCursorTrack);
    EXPECT_FALSE(project.hasKeyTrack);
    const VelkoCore::ProjectBundle& bundle = session.bundle();
    EXPECT_FALSE(fs::exists(bundle.inputURL()));
    EXPECT_TRUE(fs::is_empty(bundle.cursorsURL()));
    EXPECT_FALSE(fs::exists(bundle.thumbnailURL())) << "a failed thumbnail is skipped";
    EXPECT_TRUE(fs::exists(bundle.projectURL()));
}

TEST_F(RecordingSessionTest, PauseAndResumeLeaveNoGap)
{
    VelkoTest::TestWindow window(0, 0, 100, 100, 0x101010);
    RecordingSession session(RecordingTarget::display(display_), {}, *library_);
    session.setThumbnailer(VelkoCore::Exporter::bundleThumbnail); // what the record command sets
    // Bounds are taken from the wall clock and the session's own clock rather than from the
    // sleeps, because starting, resuming and stopping can each be slow on a loaded machine.
    using Wall = std::chrono::steady_clock;
    const auto seconds = [](Wall::duration d) { return std::chrono::duration<double>(d).count(); };
    const Wall::time_point startedAt = Wall::now();
    session.start();
    std::this_thread::sleep_for(300ms);
    session.pause();
    const Wall::time_point pauseBegan = Wall::now();
    EXPECT_TRUE(session.isPaused());
    const double pausedAt = session.elapsed();
    window.fill(0xFFFFFF);
    ASSERT_TRUE(VelkoTest::xdotool("mousemove 300 300"));
    std::this_thread::sleep_for(400ms);
    // Moved on before resuming, so any sample at (300, 300) can only come from the pause.
    ASSERT_TRUE(VelkoTest::xdotool("mousemove 320 320"));
    std::this_thread::sleep_for(100ms);
    EXPECT_DOUBLE_EQ(session.elapsed(), pausedAt);
    const double pausedWall = seconds(Wall::now() - pauseBegan);
    session.resume();
    std::this_thread::sleep_for(300ms);
    const double beforeStop = session.elapsed();
    const Project project = session.stop({}, {});
    const double wholeWall = seconds(Wall::now() - startedAt);
    EXPECT_GE(beforeStop, pausedAt + 0.3);
    EXPECT_GE(project.duration, beforeStop);
    EXPECT_LE(project.duration, wholeWall - pausedWall + 0.01) << "the half second paused is cut out";
    const auto tracks = session.bundle().loadTracks();
    ASSERT_TRUE(tracks);
    for (const auto& s : tracks->cursor) {
        EXPECT_LE(s.t, project.duration);
        EXPECT_FALSE(s.x == 300 && s.y == 300) << "moved while paused";
    }
    ASSERT_FALSE(tracks->cursor.empty());
    EXPECT_EQ(tracks->cursor.back().x, 320) << "sampling goes on after resuming";
    EXPECT_GE(tracks->cursor.back().t, pausedAt - 0.01) << "at the time the recording stood at the pause";
    EXPECT_LE(tracks->cursor.back().t, beforeStop) << "at the time the recording stood at the pause";
    // The change made while paused is in the movie, at the time recording went on.
    const std::string times =
        VelkoTest::commandOutput("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time "
                                 "-of csv=p=0 '" +
                                 session.bundle().captureURL().string() + "'");
    std::vector<double> pts;
    for (std::size_t at = 0; at < times.size();) {
        const std::size_t end = times.find('\n', at);
        pts.push_back(std::stod(times.substr(at, end - at)));
        at = end == std::string::npos ? times.size() : end + 1;
    }
    ASSERT_EQ(pts.size(), 2u) << times;
    EXPECT_EQ(pts[0], 0);
    // A picture taken as the pause begins may already show the change; it keeps the time it
    // was taken at, just before the pause.
    EXPECT_GE(pts[1], pausedAt - 0.1);
    EXPECT_LE(pts[1], beforeStop) << "not half a second later";
    EXPECT_TRUE(fs::exists(session.bundle().thumbnailURL())) << "the exporter's thumbnail";
}

namespace {

// Waits until the recorder has handed its first picture to the writer, so that stop() gets past
// the recorder. Its loop counts each tick before handling it: one tick more than when the first
// capture was counted means that capture has been handled.
bool firstPictureHandled(const ScreenRecorder& recorder)
{
    std::optional<std::int64_t> ticksAtFirst;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        const ScreenRecorder::Statistics s = recorder.statistics();
        if (!ticksAtFirst && s.captures > 0)
            ticksAtFirst = s.captures + s.idle;
        else if (ticksAtFirst && s.captures + s.idle > *ticksAtFirst)
            return true;
        std::this_thread::sleep_for(2ms);
    }
    return false;
}

} // namespace

TEST_F(RecordingSessionTest, ASaveThatFailsAfterTheRecorderStoppedLeavesNoBundle)
{
    RecordingSession session(RecordingTarget::display(display_), {}, *library_);
    session.start();
    ASSERT_TRUE(firstPictureHandled(session.recorder()));
    // A folder in the project file's place: the last save cannot put the file there.
    const fs::path project = session.bundle().url() / "project.json";
    fs::create_directories(project / "in-the-way");
    const auto error = VelkoTest::thrown([&] { session.stop({}, {}); });
    ASSERT_TRUE(error) << "saved over a folder";
    EXPECT_NE(error->message().find("project.json"), std::string::npos) << error->message();
    EXPECT_TRUE(bundles().empty());
}

TEST_F(RecordingSessionTest, CancelAndFailedStartsLeaveNoBundle)
{
    {
        RecordingSession session(RecordingTarget::display(display_), {}, *library_);
        EXPECT_EQ(bundles().size(), 1u);
        session.start();
        std::this_thread::sleep_for(200ms);
        session.cancel();
        EXPECT_TRUE(bundles().empty());
    }
    std::uint32_t closed;
    {
        VelkoTest::TestWindow window(0, 0, 50, 50, 0xFF0000);
        closed = window.id();
    }
    RecordingSession session(RecordingTarget::window(closed), {}, *library_);
    EXPECT_TRUE(
        VelkoTest::throwsMessage([&] { session.start(); }, "找不到要录制的屏幕或窗口，它可能已经关闭。"));
    EXPECT_TRUE(bundles().empty());
}
