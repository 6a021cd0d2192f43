// Previews, thumbnails and the project-level MP4 and APNG exports, on a movie made by FFmpeg
// whose colour tells the source time: red before 4.5 s, green to 5.5 s, blue after.
#include "Export/Previews.h"
#include "Export/Exporter.h"
#include "Export/MovieWriters.h"
#include "Import/Importer.h"
#include "MovieTestSupport.h"
#include "Timeline/Timeline.h"

#include <nlohmann/json.hpp>

#include <set>

using namespace VelkoCore;
using namespace VelkoTest;

namespace {

class PreviewsTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        const fs::path source = dir_ / "colours.mp4";
        run("ffmpeg -v error -y -f lavfi -i \""
            "color=c=red:s=128x64:r=10:d=4.5[a];color=c=lime:s=128x64:r=10:d=1[b];"
            "color=c=blue:s=128x64:r=10:d=4.5[c];[a][b][c]concat=n=3[out0]\" "
            "-c:v libx264 -preset ultrafast -pix_fmt yuv420p '" +
            source.string() + "'");
        auto [bundle, project] = Importer::importVideo(source, Library(dir_ / "library"));
        project_ = project;
        inputs_ = std::make_unique<Exporter::Inputs>(Exporter::Inputs::load(bundle));
    }

    // The centre pixel of a picture, premultiplied R, G, B.
    static std::array<int, 3> centre(const RGBAImage& image)
    {
        const std::size_t at =
            (static_cast<std::size_t>(image.height / 2) * image.width + image.width / 2) * 4;
        return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2]};
    }

    Project project_;
    std::unique_ptr<Exporter::Inputs> inputs_;
};

} // namespace

TEST(PreviewSettingsTest, LowersTheSizeFactorToFitTheLargerSide)
{
    Project project;
    project.pixelWidth = 2880;
    project.pixelHeight = 1800;
    project.source.scale = 2;
    project.exportSettings.sizeScale = 1; // 1440 × 900
    struct Case {
        int maxDimension;
        Size expected;
    };
    for (Case c : {Case{320, {320, 200}}, Case{2000, {1440, 900}}, Case{1440, {1440, 900}}}) {
        SCOPED_TRACE(c.maxDimension);
        ExportSettings settings = Exporter::previewSettings(project, c.maxDimension);
        EXPECT_EQ(project.outputSize(settings), c.expected);
        if (c.maxDimension >= 1440)
            EXPECT_EQ(settings, project.exportSettings);
        else
            EXPECT_DOUBLE_EQ(settings.sizeScale, 320.0 / 1440);
    }
}

TEST_F(PreviewsTest, ThumbnailShowsTheMiddleOfTheMovieWhateverTheTrim)
{
    Project trimmed = project_;
    trimmed.edits.trimStart = 2;
    trimmed.edits.trimEnd = 3;
    trimmed.edits.speed = 2;
    std::optional<RGBAImage> thumb = Exporter::thumbnail(*inputs_, trimmed, 64);
    ASSERT_TRUE(thumb);
    EXPECT_EQ(thumb->width, 64);
    EXPECT_EQ(thumb->height, 32);
    auto [r, g, b] = centre(*thumb);
    EXPECT_LT(r, 40);
    EXPECT_GT(g, 200);
    EXPECT_LT(b, 40);
}

TEST_F(PreviewsTest, PingPongPreviewSharesOnePicturePerSourceInstant)
{
    Project project = project_;
    project.edits.trimStart = 4;
    project.edits.trimEnd = 6;
    project.edits.loop = LoopMode::pingpong;
    project.exportSettings.fps = 5;
    std::vector<double> reports;
    std::vector<Exporter::PreviewFrame> previews =
        Exporter::previewFrames(*inputs_, project, 64, [&](double p) { reports.push_back(p); });

    const std::vector<OutputFrame> frames = Exporter::outputFrames(*inputs_, project, project.exportSettings);
    ASSERT_EQ(previews.size(), frames.size());
    ASSERT_GT(previews.size(), 4u);
    std::map<double, const RGBAImage*> pictureAt;
    std::set<const RGBAImage*> distinct;
    for (std::size_t i = 0; i < previews.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(previews[i].sourceTime, frames[i].sourceTime);
        EXPECT_EQ(previews[i].duration, frames[i].duration);
        EXPECT_EQ(previews[i].image->width, 64);
        EXPECT_EQ(previews[i].image->height, 32);
        auto [it, inserted] = pictureAt.emplace(frames[i].sourceTime, previews[i].image.get());
        EXPECT_EQ(it->second, previews[i].image.get()); // the same object for a repeated instant
        distinct.insert(previews[i].image.get());
    }
    EXPECT_EQ(distinct.size(), pictureAt.size());
    EXPECT_LT(distinct.size(), previews.size());

    // Red before 4.5 s, green to 5.5 s, blue after, as the source times say.
    for (const auto& preview : previews) {
        auto [r, g, b] = centre(*preview.image);
        if (preview.sourceTime < 4.4) {
            EXPECT_GT(r, 200) << preview.sourceTime;
        } else if (preview.sourceTime > 4.6 && preview.sourceTime < 5.4) {
            EXPECT_GT(g, 200) << preview.sourceTime;
        } else if (preview.sourceTime > 5.6) {
            EXPECT_GT(b, 200) << preview.sourceTime;
        }
    }
    ASSERT_FALSE(reports.empty());
    EXPECT_DOUBLE_EQ(reports.back(), 1.0);
}

TEST_F(PreviewsTest, MP4IsRenderedAtTheOutputSizeWithProgressInTwoHalves)
{
    Project project = project_;
    project.edits.trimStart = 4;
    project.edits.trimEnd = 6;
    ExportSettings settings = project.exportSettings;
    settings.format = ExportFormat::mp4;
    settings.sizeScale = 0.375; // 48 × 24
    const fs::path movie = dir_ / "out.mp4";
    std::vector<double> reports;
    Exporter::mp4(*inputs_, project, settings, movie, [&](double p) { reports.push_back(p); });

    nlohmann::json info =
        nlohmann::json::parse(run("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                  "stream=codec_name,profile,width,height,nb_read_frames -of json '" +
                                  movie.string() + "'"));
    const auto& stream = info["streams"][0];
    EXPECT_EQ(stream["codec_name"], "h264");
    EXPECT_EQ(stream["profile"], "High");
    EXPECT_EQ(stream["width"], 48);
    EXPECT_EQ(stream["height"], 24);
    EXPECT_EQ(std::stoul(stream["nb_read_frames"].get<std::string>()),
              Exporter::outputFrames(*inputs_, project, settings).size());

    // Rendering owns the first half of the bar, encoding the second; it ends at exactly 1.
    ASSERT_FALSE(reports.empty());
    EXPECT_TRUE(std::is_sorted(reports.begin(), reports.end()));
    EXPECT_DOUBLE_EQ(reports.back(), 1.0);
    EXPECT_TRUE(std::any_of(reports.begin(), reports.end(), [](double p) { return p == 0.5; }));
}

TEST_F(PreviewsTest, APNGCarriesTheLoopCountAndEveryOutputFrame)
{
    Project project = project_;
    project.edits.trimStart = 4;
    project.edits.trimEnd = 5;
    ExportSettings settings = project.exportSettings;
    settings.format = ExportFormat::apng;
    settings.loopCount = 2;
    settings.sizeScale = 0.5;
    const fs::path file = dir_ / "out.png";
    std::vector<double> reports;
    Exporter::apng(*inputs_, project, settings, file, [&](double p) { reports.push_back(p); });

    const auto bytes = readBytes(file);
    // acTL follows IHDR (25 bytes) and sRGB (13 bytes) after the 8-byte signature.
    const std::size_t actl = 8 + 25 + 13;
    ASSERT_GT(bytes.size(), actl + 16);
    ASSERT_EQ(std::string(bytes.begin() + actl + 4, bytes.begin() + actl + 8), "acTL");
    auto be32 = [&](std::size_t at) {
        return (std::uint32_t(bytes[at]) << 24) | (std::uint32_t(bytes[at + 1]) << 16) |
               (std::uint32_t(bytes[at + 2]) << 8) | bytes[at + 3];
    };
    EXPECT_EQ(be32(actl + 8), Exporter::outputFrames(*inputs_, project, settings).size());
    EXPECT_EQ(be32(actl + 12), 2u);
    ASSERT_FALSE(reports.empty());
    EXPECT_DOUBLE_EQ(reports.back(), 1.0);
    EXPECT_TRUE(
        std::any_of(reports.begin(), reports.end(), [](double p) { return std::abs(p - 0.6) < 1e-12; }));
}
