#include "Fixtures.h"

#include "Export/Exporter.h"
#include "Export/SizeTarget.h"
#include "GIF/GIFError.h"
#include "Model/Error.h"
#include "Storage/FileIO.h"
#include "Timeline/Timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>

using namespace VelkoCore;
using namespace VelkoTest;

namespace {

struct Fixture {
    TempDir dir;
    Project project;
    ProjectBundle bundle{""};

    Fixture(const std::string& source, double seconds, int width, int height,
            const fs::path& name = "movie.mp4")
        : project(movieProject(width, height, seconds))
    {
        const fs::path movie = makeMovie(dir.path() / name, source, seconds);
        bundle = makeBundle(dir.path(), movie, project);
    }
    Exporter::Inputs inputs() const { return Exporter::Inputs::load(bundle); }
};

std::vector<std::uint8_t> frameBytes(const FrameStore& store, int index)
{
    std::vector<std::uint8_t> scratch;
    const auto view = store.rgba(index, scratch);
    return {view.begin(), view.end()};
}

} // namespace

TEST(ExporterTest, PingPongRendersEachDistinctInstantOnce)
{
    Fixture f("testsrc2=size=160x120:rate=10", 0.6, 160, 120);
    f.project.exportSettings.fps = 10;
    f.project.edits.loop = LoopMode::pingpong;
    const Exporter::Inputs inputs = f.inputs();
    ASSERT_EQ(Exporter::outputFrames(inputs, f.project, f.project.exportSettings).size(), 10u);

    std::vector<double> progress;
    const auto store = Exporter::render(inputs, f.project, f.project.exportSettings, std::nullopt,
                                        [&](double p) { progress.push_back(p); });
    ASSERT_EQ(store->count(), 10);
    EXPECT_EQ(store->width(), 160);
    EXPECT_EQ(store->height(), 120);
    // Six bitmaps in the file, one per distinct instant, in ascending time.
    EXPECT_EQ(store->slotCount(), 6);
    EXPECT_EQ(store->order(), (std::vector<int>{0, 1, 2, 3, 4, 5, 4, 3, 2, 1}));
    EXPECT_EQ(progress.size(), 6u);
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    EXPECT_EQ(frameBytes(*store, 1), frameBytes(*store, 9));
    EXPECT_NE(frameBytes(*store, 0), frameBytes(*store, 5));

    // Reversed, the same instants fill the same slots: the first output frame shows the last one.
    Project reversed = f.project;
    reversed.edits.loop = LoopMode::reverse;
    const auto back = Exporter::render(inputs, reversed, reversed.exportSettings);
    EXPECT_EQ(back->order(), (std::vector<int>{5, 4, 3, 2, 1, 0}));
    EXPECT_EQ(frameBytes(*back, 0), frameBytes(*store, 5));
    EXPECT_EQ(frameBytes(*back, 5), frameBytes(*store, 0));
}

TEST(ExporterTest, RenderHonoursExplicitSizeAndReleasesItsFile)
{
    ScopedTmpDir tmp;
    Fixture f("testsrc2=size=160x120:rate=10", 0.5, 160, 120);
    {
        const auto store = Exporter::render(f.inputs(), f.project, f.project.exportSettings, Size{64, 48});
        EXPECT_EQ(store->width(), 64);
        EXPECT_EQ(store->height(), 48);
        EXPECT_EQ(tmp.openFiles(), 1u);
    }
    EXPECT_EQ(tmp.openFiles(), 0u);
}

TEST(ExporterTest, CursorIsDrawnOnlyForProjectsWithACursorTrack)
{
    // A screen capture of 320 × 240 pixels at scale 2: 160 × 120 points, exported at 160 × 120.
    Fixture f("color=c=red:size=320x240:rate=10", 0.5, 320, 240);
    f.project.source.kind = CaptureSource::Kind::display;
    f.project.source.scale = 2;
    f.project.source.rect = {0, 0, 160, 120};
    InputTracks tracks;
    tracks.cursor.push_back(CursorSample{0, 80, 60, 0, std::nullopt});
    f.bundle.save(tracks);

    const auto pixel = [](const FrameStore& store, int x, int y) {
        const auto bytes = frameBytes(store, 0);
        const std::size_t at = (static_cast<std::size_t>(y) * store.width() + x) * 4;
        return std::vector<int>{bytes[at], bytes[at + 1], bytes[at + 2], bytes[at + 3]};
    };
    const Exporter::Inputs inputs = f.inputs();
    ASSERT_TRUE(inputs.tracks);

    Project without = f.project;
    without.hasCursorTrack = false;
    const auto plain = Exporter::render(inputs, without, without.exportSettings);
    ASSERT_EQ(plain->width(), 160);
    // Inside the arrow (tip at 80, 60; it points up and left, its body below the tip).
    const std::vector<int> red{pixel(*plain, 82, 69)};
    EXPECT_GT(red[0], 200);
    EXPECT_LT(red[1], 40);

    Project with = f.project;
    with.hasCursorTrack = true;
    const auto drawn = Exporter::render(inputs, with, with.exportSettings);
    const std::vector<int> black{pixel(*drawn, 82, 69)};
    EXPECT_LT(black[0], 60);
    EXPECT_LT(black[1], 60);
    EXPECT_LT(black[2], 60);
    // Far from the cursor both are the movie's red.
    EXPECT_EQ(pixel(*drawn, 10, 10), pixel(*plain, 10, 10));
}

TEST(ExporterTest, GIFUsesAGlobalPaletteExceptForImportedMovies)
{
    Fixture f("testsrc2=size=160x120:rate=10", 0.5, 160, 120);
    f.project.exportSettings.fps = 10;
    f.project.exportSettings.loopCount = 3;
    const Exporter::Inputs inputs = f.inputs();
    for (const auto kind : {CaptureSource::Kind::video, CaptureSource::Kind::region}) {
        SCOPED_TRACE(static_cast<int>(kind));
        Project project = f.project;
        project.source.kind = kind;
        std::vector<double> progress;
        const GIFResult result =
            Exporter::gif(inputs, project, std::nullopt, [&](double p) { progress.push_back(p); });
        EXPECT_EQ(result.settings, project.exportSettings);
        EXPECT_FALSE(result.exceedsTarget);
        EXPECT_EQ(result.width, 160);
        EXPECT_EQ(result.height, 120);
        EXPECT_EQ(result.frameCount, 5);
        // Rendering owns 0 to 0.4, encoding 0.4 to 1.
        ASSERT_GE(progress.size(), 6u);
        EXPECT_DOUBLE_EQ(progress[4], 0.4);
        EXPECT_DOUBLE_EQ(progress.back(), 1.0);
        for (std::size_t i = 1; i < progress.size(); ++i)
            EXPECT_GE(progress[i], progress[i - 1]);

        const fs::path out = f.dir.path() / "out.gif";
        writeFileAtomically(out, result.data);
        const DecodedGIF gif = decodeGIF(out);
        EXPECT_EQ(gif.width, 160);
        EXPECT_EQ(gif.height, 120);
        EXPECT_EQ(gif.frames, 5);
        EXPECT_EQ(gif.globalPalette, kind != CaptureSource::Kind::video);
        EXPECT_EQ(gif.loopCount, 3);
        for (int delay : gif.delays)
            EXPECT_EQ(delay, 10);
    }
}

namespace {

// What the size search should do on a mild overshoot, found by encoding every candidate without a
// target. The next candidate comes from the rule, written out here rather than taken from the
// search's own code: at 13 fps or more, with the target above 75 % of the file, only the frame rate
// changes, to round((target / bytes + 0.1) × fps), at least one lower and never below 10.
struct Expected {
    ExportSettings settings;
    std::size_t bytes;
    bool exceeds;
    int attempts;
};

Expected replayMildSearch(const Exporter::Inputs& inputs, const Project& project, ExportSettings start)
{
    const std::int64_t target = *start.maxBytes;
    ExportSettings current = start;
    for (int a = 0;; ++a) {
        ExportSettings plain = current;
        plain.maxBytes.reset();
        const std::size_t bytes = Exporter::gif(inputs, project, plain).data.size();
        if (static_cast<std::int64_t>(bytes) <= target)
            return {current, bytes, false, a + 1};
        if (a == 6)
            return {current, bytes, true, 7};
        const double r = static_cast<double>(target) / static_cast<double>(bytes);
        if (current.fps < 13 || r <= 0.75) {
            ADD_FAILURE() << "attempt " << a + 1 << " is no longer a mild overshoot (" << bytes
                          << " bytes at " << current.fps << " fps)";
            return {current, bytes, true, a + 1};
        }
        current.fps = std::max<std::int64_t>(
            std::min<std::int64_t>(std::llround((r + 0.1) * static_cast<double>(current.fps)),
                                   current.fps - 1),
            10);
    }
}

} // namespace

TEST(ExporterTest, SizeTargetSearchOnRealRenders)
{
    Fixture f("testsrc2=size=128x96:rate=30", 1.5, 128, 96);
    const Exporter::Inputs inputs = f.inputs();
    const auto sizeAt = [&](std::int64_t fps) {
        ExportSettings s = f.project.exportSettings;
        s.fps = fps;
        return static_cast<double>(Exporter::gif(inputs, f.project, s).data.size());
    };
    const double at20 = sizeAt(20);
    const double at15 = sizeAt(15);

    // Which attempts ran: each reports within its own seventh of the bar, (a/7, (a+1)/7].
    const auto attemptsSeen = [](const std::vector<double>& progress) {
        std::set<int> slices;
        for (double p : progress)
            if (p > 0 && p < 1)
                slices.insert(static_cast<int>(std::ceil(p * 7 - 1e-9)) - 1);
        return static_cast<int>(slices.size());
    };

    // Mild overshoots: only the frame rate changes, the picture keeps its size, and every attempt
    // can be replayed without a target to check the whole sequence.
    struct Mild {
        const char* name;
        std::int64_t fps;
        std::int64_t target;
        std::int64_t secondFps;
    };
    const Mild mild[] = {
        {"20 % over at 20 fps: 19 fps, same size and quality", 20, std::llround(at20 / 1.2), 19},
        {"5 % over at 15 fps: 14 fps", 15, std::llround(at15 / 1.05), 14},
    };
    for (const Mild& c : mild) {
        SCOPED_TRACE(c.name);
        ExportSettings start = f.project.exportSettings;
        start.fps = c.fps;
        start.maxBytes = c.target;
        const ExportSettings second =
            SizeTarget::nextAttempt(start, c.target, static_cast<std::int64_t>(c.fps == 20 ? at20 : at15));
        EXPECT_EQ(second.fps, c.secondFps);
        EXPECT_EQ(second.sizeScale, 1);
        EXPECT_EQ(second.quality, 0.8);

        const Expected expected = replayMildSearch(inputs, f.project, start);
        std::vector<double> progress;
        const GIFResult result =
            Exporter::gif(inputs, f.project, start, [&](double p) { progress.push_back(p); });
        EXPECT_EQ(result.settings, expected.settings);
        EXPECT_EQ(result.data.size(), expected.bytes);
        EXPECT_EQ(result.exceedsTarget, expected.exceeds);
        EXPECT_LT(result.settings.fps, c.fps);
        EXPECT_EQ(result.width, 128);
        EXPECT_DOUBLE_EQ(progress.back(), 1.0);
        EXPECT_EQ(attemptsSeen(progress), expected.attempts);
    }

    {
        SCOPED_TRACE("four times over at 15 fps: 10 fps, 0.465, quality 0.7");
        ExportSettings start = f.project.exportSettings;
        start.maxBytes = std::llround(at15 / 4);
        const ExportSettings second =
            SizeTarget::nextAttempt(start, *start.maxBytes, static_cast<std::int64_t>(at15));
        EXPECT_EQ(second.fps, 10);
        EXPECT_NEAR(second.sizeScale, 0.465, 1e-4);
        EXPECT_NEAR(second.quality, 0.7, 1e-12);
        std::vector<double> progress;
        const GIFResult result =
            Exporter::gif(inputs, f.project, start, [&](double p) { progress.push_back(p); });
        EXPECT_GE(attemptsSeen(progress), 2);
        EXPECT_EQ(result.settings.fps, 10);
        EXPECT_LE(result.settings.sizeScale, second.sizeScale);
        EXPECT_LE(result.settings.quality, 0.7 + 1e-12);
        EXPECT_EQ(result.exceedsTarget, static_cast<std::int64_t>(result.data.size()) > *start.maxBytes);
        EXPECT_EQ(result.width, f.project.outputSize(result.settings).width);
    }
    {
        SCOPED_TRACE("never met: seven attempts, the last one returned");
        ExportSettings start = f.project.exportSettings;
        start.maxBytes = 200;
        std::vector<double> progress;
        const GIFResult result =
            Exporter::gif(inputs, f.project, start, [&](double p) { progress.push_back(p); });
        EXPECT_EQ(attemptsSeen(progress), 7);
        EXPECT_TRUE(result.exceedsTarget);
        EXPECT_EQ(result.settings.fps, 10);
        EXPECT_NEAR(result.settings.sizeScale, std::pow(0.35, 6), 1e-12);
        EXPECT_NEAR(result.settings.quality, 0.5, 1e-12);
        EXPECT_EQ(result.settings.maxBytes, 200);
        EXPECT_EQ(result.width, 16); // the 16-pixel floor
        EXPECT_EQ(result.height, 16);
        EXPECT_EQ(result.frameCount, 15);
        EXPECT_DOUBLE_EQ(progress.back(), 1.0);
        for (std::size_t i = 1; i < progress.size(); ++i)
            EXPECT_GE(progress[i], progress[i - 1] - 1e-12);
    }
}

TEST(ExporterTest, CancelledRenderLeavesNoRawFile)
{
    ScopedTmpDir tmp;
    Fixture f("testsrc2=size=160x120:rate=10", 1, 160, 120);
    const Exporter::Inputs inputs = f.inputs();
    std::stop_source stop;
    EXPECT_THROW(Exporter::render(
                     inputs, f.project, f.project.exportSettings, std::nullopt,
                     [&](double p) {
                         if (p > 0.2)
                             stop.request_stop();
                     },
                     stop.get_token()),
                 CancelledError);
    EXPECT_TRUE(tmp.rawFiles().empty());
    std::stop_source before;
    before.request_stop();
    EXPECT_THROW(Exporter::gif(inputs, f.project, std::nullopt, {}, before.get_token()), CancelledError);
    EXPECT_TRUE(tmp.rawFiles().empty());
}

TEST(ExporterTest, ExportDispatchWritesEachFormatAndKeepsTheOldFileOnCancel)
{
    ScopedTmpDir tmp;
    Fixture f("testsrc2=size=160x120:rate=10", 0.5, 160, 120);
    f.project.exportSettings.fps = 10;
    const Exporter::Inputs inputs = f.inputs();

    struct Case {
        ExportFormat format;
        const char* name;
        const char* probe; // what ffprobe reports as the codec
    };
    const Case cases[] = {
        {ExportFormat::gif, "out.gif", "gif"},
        {ExportFormat::mp4, "out.mp4", "h264"},
        {ExportFormat::apng, "out.png", "apng"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ExportSettings settings = f.project.exportSettings;
        settings.format = c.format;
        const fs::path out = f.dir.path() / c.name;
        const ExportSettings used = Exporter::exportTo(inputs, f.project, settings, out).settings;
        EXPECT_EQ(used, settings);
        const std::string codec =
            capture("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 " +
                    quoted(out));
        EXPECT_EQ(codec, std::string(c.probe) + "\n");
        const std::string frames = capture("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                           "stream=nb_read_frames -of csv=p=0 " +
                                           quoted(out));
        EXPECT_EQ(frames, "5\n");

        // A cancelled export leaves the file that was there, and no scratch files.
        const std::string before = readAll(out);
        std::stop_source stop;
        EXPECT_THROW(Exporter::exportTo(
                         inputs, f.project, settings, out,
                         [&](double p) {
                             if (p > 0.1)
                                 stop.request_stop();
                         },
                         stop.get_token()),
                     CancelledError);
        EXPECT_EQ(readAll(out), before);
        EXPECT_EQ(filesStartingWith(f.dir.path(), ".").size(), 0u);
        EXPECT_TRUE(tmp.rawFiles().empty());
    }
}

TEST(ExporterTest, TheGIFStreamedToDiskIsTheGIFMadeInMemory)
{
    Fixture f("testsrc2=size=200x150:rate=30", 2, 200, 150);
    f.project.exportSettings.fps = 15;
    const Exporter::Inputs inputs = f.inputs();
    const std::int64_t plain =
        static_cast<std::int64_t>(Exporter::gif(inputs, f.project, f.project.exportSettings).data.size());
    struct Case {
        const char* name;
        CaptureSource::Kind kind;
        std::optional<std::int64_t> maxBytes;
        std::int64_t fps = 15;
        LoopMode loop = LoopMode::forward;
    };
    // A movie's GIF is encoded while it renders; a global palette and a ping-pong go through the
    // frame store. Every path must make the bytes of the in-memory one.
    const Case cases[] = {
        {"movie, local palettes", CaptureSource::Kind::video, std::nullopt},
        {"movie above its own rate: slots shown twice", CaptureSource::Kind::video, std::nullopt, 50},
        {"movie, ping-pong", CaptureSource::Kind::video, std::nullopt, 15, LoopMode::pingpong},
        {"recording, global palette", CaptureSource::Kind::region, std::nullopt},
        {"size search, fits on a later attempt", CaptureSource::Kind::video, plain * 3 / 4},
        {"size search, the last miss is kept", CaptureSource::Kind::video, 10'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Project project = f.project;
        project.source.kind = c.kind;
        project.exportSettings.maxBytes = c.maxBytes;
        project.exportSettings.fps = c.fps;
        project.edits.loop = c.loop;
        const GIFResult memory = Exporter::gif(inputs, project);
        const fs::path out = f.dir.path() / "streamed.gif";
        std::vector<double> progress;
        const ExportSettings used = Exporter::exportTo(inputs, project, std::nullopt, out, [&](double p) {
                                        progress.push_back(p);
                                    }).settings;
        ASSERT_FALSE(progress.empty());
        EXPECT_TRUE(std::is_sorted(progress.begin(), progress.end()));
        EXPECT_DOUBLE_EQ(progress.back(), 1.0);
        EXPECT_EQ(used, memory.settings);
        const std::string file = readAll(out);
        EXPECT_TRUE(std::vector<std::uint8_t>(file.begin(), file.end()) == memory.data);
        // Only the destination is left: every attempt's aside file went.
        EXPECT_TRUE(filesStartingWith(f.dir.path(), ".").empty());
    }
}
