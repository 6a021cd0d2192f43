#include "Media/VideoSource.h"
#include "Render/Compositor.h"

#include "TempDir.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

using namespace VelkoCore;
namespace fs = std::filesystem;

namespace {

// A 64 × 48 movie, red with a blue top-left quadrant, made by Debian's ffmpeg in the form a
// screen recording has (H.264, 4:2:0), so colours come back within a few levels.
class CompositorPictureTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        scratch_.emplace();
        movie_ = scratch_->path() / "quadrants.mp4";
        std::string command = "ffmpeg -v error -nostdin -y -f lavfi -i 'color=c=red:s=64x48:r=10:d=0.3,"
                              "drawbox=x=0:y=0:w=32:h=24:c=blue:t=fill' "
                              "-c:v libx264 -qp 0 -bf 0 -pix_fmt yuv420p '" +
                              movie_.string() + "'";
        ASSERT_EQ(std::system(command.c_str()), 0) << command;
    }
    static void TearDownTestSuite() { scratch_.reset(); }

    static std::shared_ptr<const VideoFrame> firstFrame()
    {
        VideoSource source = VideoSource::load(movie_);
        FrameReader reader = source.makeReader();
        return reader.image(0);
    }

    static inline std::optional<TempDir> scratch_;
    static inline fs::path movie_;
};

struct Pixel {
    int r, g, b, a;
    friend bool operator==(const Pixel&, const Pixel&) = default;
};

std::ostream& operator<<(std::ostream& os, const Pixel& p)
{
    return os << "(" << p.r << ", " << p.g << ", " << p.b << ", " << p.a << ")";
}

Pixel at(const std::vector<std::uint8_t>& rgba, int width, int x, int y)
{
    const std::uint8_t* p = rgba.data() + (std::size_t(y) * width + x) * 4;
    return {p[0], p[1], p[2], p[3]};
}

bool near(Pixel a, Pixel b, int tolerance = 3)
{
    return std::abs(a.r - b.r) <= tolerance && std::abs(a.g - b.g) <= tolerance &&
           std::abs(a.b - b.b) <= tolerance && std::abs(a.a - b.a) <= tolerance;
}

RenderSpec renderSpec200x120()
{
    RenderSpec renderSpec;
    renderSpec.width = 200;
    renderSpec.height = 120;
    renderSpec.pointSize = {100, 60};
    renderSpec.cursor.smoothing = 0;
    return renderSpec;
}

const Pixel red{255, 0, 0, 255};
const Pixel blue{0, 0, 255, 255};

} // namespace

TEST_F(CompositorPictureTest, PictureIsStretchedOverTheWholeFrameUpright)
{
    std::shared_ptr<const VideoFrame> frame = firstFrame();
    ASSERT_TRUE(frame);
    Compositor compositor(renderSpec200x120(), std::nullopt, {});
    std::vector<std::uint8_t> rgba = compositor.renderRGBA(frame.get(), 0);
    // The blue quadrant covers the top-left 100 × 60 pixels after stretching 64 × 48 to 200 × 120;
    // near the edge between them chroma subsampling and the filter blur a few levels.
    struct Probe {
        int x, y;
        Pixel expected;
    };
    for (const Probe& p : {Probe{2, 2, blue}, Probe{90, 50, blue}, Probe{110, 2, red}, Probe{2, 70, red},
                           Probe{197, 117, red}, Probe{110, 70, red}}) {
        SCOPED_TRACE(testing::Message() << p.x << ", " << p.y);
        EXPECT_TRUE(near(at(rgba, 200, p.x, p.y), p.expected, 12)) << at(rgba, 200, p.x, p.y);
    }
}

TEST_F(CompositorPictureTest, OverlaysLieOverThePicture)
{
    std::shared_ptr<const VideoFrame> frame = firstFrame();
    ASSERT_TRUE(frame);
    InputTracks tracks;
    tracks.cursor = {{0, 75, 40, 1, {}}}; // tip at pixel (150, 80), on red, button held
    Compositor compositor(renderSpec200x120(), tracks, {});
    std::vector<std::uint8_t> rgba = compositor.renderRGBA(frame.get(), 0);
    // The blue halo at alpha 0.25 over red, left of the tip; the white arrow edge below it.
    EXPECT_TRUE(near(at(rgba, 200, 138, 80), {191, 31, 64, 255})) << at(rgba, 200, 138, 80);
    EXPECT_TRUE(near(at(rgba, 200, 149, 90), {255, 255, 255, 255})) << at(rgba, 200, 149, 90);
}

TEST_F(CompositorPictureTest, AnyTargetGetsThePictureThroughACopy)
{
    // A translated context over a larger bitmap cannot take the picture straight into its pixels;
    // the frame must still come out the same, in the translated place, and nothing outside it.
    std::shared_ptr<const VideoFrame> frame = firstFrame();
    ASSERT_TRUE(frame);
    Compositor compositor(renderSpec200x120(), std::nullopt, {});
    std::vector<std::uint8_t> direct = compositor.renderRGBA(frame.get(), 0);

    cairo_surface_t* surface = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 220, 130);
    cairo_t* cr = cairo_create(surface);
    cairo_set_source_rgb(cr, 0, 1, 0);
    cairo_paint(cr);
    cairo_translate(cr, 10, 5);
    compositor.draw(cr, frame.get(), 0);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    std::vector<std::uint8_t> big(220 * 130 * 4);
    argbToRGBA(cairo_image_surface_get_data(surface), cairo_image_surface_get_stride(surface), big.data(),
               220 * 4, 220, 130);
    cairo_surface_destroy(surface);

    EXPECT_EQ(at(big, 220, 5, 5), (Pixel{0, 255, 0, 255}));
    EXPECT_EQ(at(big, 220, 215, 128), (Pixel{0, 255, 0, 255}));
    int differing = 0;
    for (int y = 0; y < 120; ++y)
        for (int x = 0; x < 200; ++x)
            differing += !near(at(big, 220, x + 10, y + 5), at(direct, 200, x, y), 1);
    EXPECT_EQ(differing, 0);
}
