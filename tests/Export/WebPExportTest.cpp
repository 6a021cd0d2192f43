// Animated WebP export, checked with Debian's webpmux and dwebp rather than our own code.
#include "Fixtures.h"

#include "Export/Exporter.h"
#include "Export/WebPWriter.h"
#include "Model/Error.h"
#include "Timeline/Timeline.h"

#include <gtest/gtest.h>
#include <webp/demux.h>

#include <cmath>
#include <cstdlib>

using namespace VelkoCore;
using namespace VelkoTest;

namespace {

struct Fixture {
    TempDir dir;
    Project project;
    ProjectBundle bundle{""};

    // testsrc2 moves in every frame, so no two output frames fold into one.
    Fixture() : project(movieProject(160, 120, 0.6))
    {
        bundle = makeBundle(
            dir.path(), makeMovie(dir.path() / "movie.mp4", "testsrc2=size=160x120:rate=10", 0.6), project);
        project.exportSettings.format = ExportFormat::webp;
        project.exportSettings.fps = 10;
    }
    Exporter::Inputs inputs() const { return Exporter::Inputs::load(bundle); }
};

std::vector<std::uint8_t> storeFrame(const FrameStore& store, int index)
{
    std::vector<std::uint8_t> scratch;
    const auto view = store.rgba(index, scratch);
    return {view.begin(), view.end()};
}

double meanDifference(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b)
{
    if (a.size() != b.size() || a.empty())
        return 255;
    double sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        sum += std::abs(static_cast<int>(a[i]) - static_cast<int>(b[i]));
    return sum / static_cast<double>(a.size());
}

} // namespace

TEST(WebPExportTest, FramesDelaysLoopAndPixelsFollowTheTimeline)
{
    Fixture f;
    const Exporter::Inputs inputs = f.inputs();
    struct Case {
        const char* name;
        LoopMode loop;
        double speed;
        double quality;
        std::int64_t loopCount;
    };
    const Case cases[] = {
        {"forward, lossless", LoopMode::forward, 1, 1.0, 0},
        {"reverse, lossy, played three times", LoopMode::reverse, 1, 0.8, 3},
        {"ping-pong at 1.5x: frame times in thirds of a tenth", LoopMode::pingpong, 1.5, 1.0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Project project = f.project;
        project.edits.loop = c.loop;
        project.edits.speed = c.speed;
        project.exportSettings.quality = c.quality;
        project.exportSettings.loopCount = c.loopCount;
        const std::vector<OutputFrame> timeline =
            Exporter::outputFrames(inputs, project, project.exportSettings);
        const fs::path out = f.dir.path() / "out.webp";
        std::vector<double> progress;
        const ExportSettings used = Exporter::exportTo(inputs, project, std::nullopt, out, [&](double p) {
                                        progress.push_back(p);
                                    }).settings;
        EXPECT_EQ(used, project.exportSettings);
        ASSERT_FALSE(progress.empty());
        EXPECT_DOUBLE_EQ(progress.back(), 1.0);

        const WebPFacts facts = webpFacts(out);
        EXPECT_EQ(facts.width, 160);
        EXPECT_EQ(facts.height, 120);
        EXPECT_EQ(facts.loopCount, c.loopCount);
        ASSERT_EQ(facts.frames.size(), timeline.size());
        double total = 0;
        for (std::size_t i = 0; i < timeline.size(); ++i) {
            total += timeline[i].duration;
            EXPECT_NEAR(facts.frames[i].duration, timeline[i].duration * 1000, 1.0) << "frame " << i;
            EXPECT_EQ(facts.frames[i].compression, c.quality >= 1 ? "lossless" : "lossy") << "frame " << i;
        }
        // Frame starts are rounded, not each delay: the whole lasts as long as the timeline.
        EXPECT_NEAR(facts.totalDuration(), total * 1000, 1.0);

        // The first frame covers the canvas and shows the timeline's first instant: the last one
        // of the movie when reversed.
        const auto store = Exporter::render(inputs, project, project.exportSettings);
        ASSERT_EQ(facts.frames[0].width, 160);
        ASSERT_EQ(facts.frames[0].x, 0);
        const std::vector<std::uint8_t> first = webpFrameRGBA(out, 1, f.dir.path());
        const std::vector<std::uint8_t> expected = storeFrame(*store, 0);
        if (c.quality >= 1) {
            EXPECT_TRUE(first == expected);
        } else {
            EXPECT_LT(meanDifference(first, expected), 6);
            // Far from the other end of the movie, so the order is really checked.
            EXPECT_GT(meanDifference(first, storeFrame(*store, store->count() - 1)), 10);
        }
    }
}

TEST(WebPExportTest, SizeTargetIsMetBySearch)
{
    Fixture f;
    f.project.exportSettings.quality = 1.0;
    const Exporter::Inputs inputs = f.inputs();
    const fs::path plain = f.dir.path() / "plain.webp";
    Exporter::exportTo(inputs, f.project, std::nullopt, plain);
    const auto plainBytes = static_cast<std::int64_t>(fs::file_size(plain));

    Project project = f.project;
    project.exportSettings.maxBytes = plainBytes / 3;
    const fs::path out = f.dir.path() / "target.webp";
    const ExportSettings used = Exporter::exportTo(inputs, project, std::nullopt, out).settings;
    EXPECT_LE(static_cast<std::int64_t>(fs::file_size(out)), *project.exportSettings.maxBytes);
    EXPECT_LT(used.quality, 1.0); // lossy now
    EXPECT_LT(used.sizeScale, 1.0);
    const WebPFacts facts = webpFacts(out);
    EXPECT_EQ(facts.width, project.outputSize(used).width);
    EXPECT_FALSE(facts.frames.empty());
    // Only the destination is left: every attempt's aside file went.
    EXPECT_TRUE(filesStartingWith(f.dir.path(), ".").empty());
}

TEST(WebPExportTest, CancelKeepsTheOldFileAndLeavesNothing)
{
    ScopedTmpDir tmp;
    Fixture f;
    const Exporter::Inputs inputs = f.inputs();
    const fs::path out = f.dir.path() / "out.webp";
    writeText(out, "old");
    std::stop_source stop;
    EXPECT_THROW(Exporter::exportTo(
                     inputs, f.project, std::nullopt, out,
                     [&](double p) {
                         if (p > 0.1)
                             stop.request_stop();
                     },
                     stop.get_token()),
                 CancelledError);
    EXPECT_EQ(readAll(out), "old");
    EXPECT_TRUE(filesStartingWith(f.dir.path(), ".").empty());
    EXPECT_TRUE(tmp.rawFiles().empty());
}

TEST(WebPExportTest, QualityMapsOntoLibWebP)
{
    EXPECT_TRUE(Exporter::webpQuality(1.0).lossless);
    EXPECT_FALSE(Exporter::webpQuality(0.999).lossless);
    EXPECT_FLOAT_EQ(Exporter::webpQuality(0.8).quality, 80);
    EXPECT_FLOAT_EQ(Exporter::webpQuality(0).quality, 0);
    EXPECT_FLOAT_EQ(Exporter::webpQuality(-1).quality, 0);
    EXPECT_FALSE(Exporter::webpQuality(std::nan("")).lossless);
}

// libwebp's animation decoder (libwebpdemux) shows what a player shows: the canvas after frame i.
static std::vector<std::vector<std::uint8_t>> playedCanvases(const std::vector<std::uint8_t>& file)
{
    std::vector<std::vector<std::uint8_t>> out;
    WebPData data{file.data(), file.size()};
    WebPAnimDecoderOptions options;
    WebPAnimDecoderOptionsInit(&options);
    options.color_mode = MODE_RGBA;
    std::unique_ptr<WebPAnimDecoder, void (*)(WebPAnimDecoder*)> decoder(WebPAnimDecoderNew(&data, &options),
                                                                         WebPAnimDecoderDelete);
    if (!decoder) {
        ADD_FAILURE() << "libwebp cannot decode the animation";
        return out;
    }
    WebPAnimInfo info;
    WebPAnimDecoderGetInfo(decoder.get(), &info);
    while (WebPAnimDecoderHasMoreFrames(decoder.get())) {
        std::uint8_t* canvas = nullptr;
        int timestamp = 0;
        if (!WebPAnimDecoderGetNext(decoder.get(), &canvas, &timestamp))
            break;
        out.emplace_back(canvas,
                         canvas + static_cast<std::size_t>(info.canvas_width) * info.canvas_height * 4);
    }
    return out;
}

TEST(WebPExportTest, ASlowFadeIsShownToItsEnd)
{
    // The left half moves every frame, so every frame is encoded; in the right half grey rises by
    // one level a frame: each step is below what the lossy encoder counts as a change, but forty
    // of them are plain to see.
    constexpr int width = 64, height = 48, frames = 40;
    Exporter::WebPAnimation animation(width, height, 0.8, 0);
    std::vector<std::uint8_t> frame(width * height * 4);
    const auto at = [&](int x, int y) {
        return frame.data() + (static_cast<std::size_t>(y) * width + x) * 4;
    };
    for (int i = 0; i < frames; ++i) {
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x) {
                std::uint8_t* p = at(x, y);
                const std::uint8_t v = x < width / 2 ? (((x + i) / 4 + y / 4) % 2 ? 230 : 20)
                                                     : static_cast<std::uint8_t>(100 + i);
                p[0] = p[1] = p[2] = v;
                p[3] = 255;
            }
        animation.add(frame, 0.1);
    }
    const std::vector<std::vector<std::uint8_t>> played = playedCanvases(animation.finish());
    ASSERT_FALSE(played.empty());
    double sum = 0;
    int count = 0;
    for (int y = 8; y < height - 8; ++y)
        for (int x = width / 2 + 8; x < width - 8; ++x) {
            sum += played.back()[(static_cast<std::size_t>(y) * width + x) * 4 + 1];
            ++count;
        }
    EXPECT_NEAR(sum / count, 139, 5);
}
