// The scaled picture against FFmpeg's own Lanczos scaling of the same movie, scored by FFmpeg's
// SSIM filter: neither the reference nor the score comes from our code.
#include "Media/VideoSource.h"
#include "TempDir.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <unistd.h>

using namespace VelkoCore;
namespace fs = std::filesystem;

namespace {

std::string run(const std::string& command)
{
    std::unique_ptr<FILE, decltype(&pclose)> pipe(popen((command + " 2>&1").c_str(), "r"), &pclose);
    if (!pipe)
        throw std::runtime_error("popen failed");
    std::string out;
    std::array<char, 4096> buffer{};
    while (std::size_t n = std::fread(buffer.data(), 1, buffer.size(), pipe.get()))
        out.append(buffer.data(), n);
    return out;
}

void ffmpeg(const std::string& arguments)
{
    const std::string command = "ffmpeg -v error -nostdin -y " + arguments;
    if (std::system(command.c_str()) != 0)
        throw std::runtime_error("ffmpeg failed: " + command);
}

// FFmpeg's SSIM over R, G and B between our BGRA bitmap and its rgb24 reference.
double ssim(const fs::path& ours, const fs::path& reference, int width, int height)
{
    const std::string size = std::to_string(width) + "x" + std::to_string(height);
    const std::string out =
        run("ffmpeg -hide_banner -nostdin -f rawvideo -pix_fmt bgra -s " + size + " -i '" + ours.string() +
            "' -f rawvideo -pix_fmt rgb24 -s " + size + " -i '" + reference.string() +
            "' -filter_complex '[0:v]format=rgb24[a];[1:v]format=rgb24[b];[a][b]ssim' -f null -");
    std::smatch match;
    if (!std::regex_search(out, match, std::regex("All:([0-9.]+)")))
        throw std::runtime_error("no SSIM in: " + out);
    return std::stod(match[1]);
}

} // namespace

// A photo-like picture (smooth tones, fine detail, saturated edges) in the pixel formats, colour
// matrices and ranges that movies come in, shrunk (and once enlarged) to odd and even sizes:
// swscale takes other code paths for even output widths.
TEST(VideoScaleTest, MatchesFFmpegLanczosFrames)
{
    // Fine coloured detail: chroma subsampling, rounding and the matrix all show in it.
    const std::string picture = "-f lavfi -i 'testsrc2=s=320x180:r=10:d=0.3,hue=h=30:s=1.3,"
                                "gblur=sigma=0.6' ";
    struct Case {
        const char* name;
        std::string encode; // encoder and format options
        int width, height;
    };
    const Case cases[] = {
        {"4:2:0 undeclared (BT.601)", "-c:v libx264 -qp 0 -pix_fmt yuv420p", 211, 119},
        {"4:2:0 BT.709",
         "-vf scale=out_color_matrix=bt709 -colorspace bt709 -c:v libx264 -qp 0 -pix_fmt yuv420p", 211, 119},
        {"4:2:0 BT.709 full range",
         "-vf scale=out_color_matrix=bt709:out_range=pc -colorspace bt709 -color_range pc -c:v libx264 -qp 0 "
         "-pix_fmt yuv420p",
         211, 119},
        {"4:2:0 BT.601 enlarged", "-colorspace smpte170m -c:v libx264 -qp 0 -pix_fmt yuv420p", 487, 274},
        {"4:2:2 BT.709",
         "-vf scale=out_color_matrix=bt709 -colorspace bt709 -c:v libx264 -qp 0 -pix_fmt yuv422p", 160, 90},
        {"4:2:0 halved", "-c:v libx264 -qp 0 -pix_fmt yuv420p", 160, 90},
        // Large enough for the scaler to slice the rows over its threads.
        {"4:2:0 720p to 720 × 405", "-vf scale=1280:720 -c:v libx264 -qp 0 -pix_fmt yuv420p", 720, 405},
        {"4:4:4 BT.2020",
         "-vf scale=out_color_matrix=bt2020 -colorspace bt2020nc -c:v libx264 -qp 0 "
         "-pix_fmt yuv444p",
         211, 119},
        {"JPEG full range (MJPEG yuvj420p)", "-c:v mjpeg -q:v 2 -pix_fmt yuvj420p", 211, 119},
        {"10-bit 4:2:0", "-c:v libx264 -qp 0 -pix_fmt yuv420p10le", 211, 119},
        {"RGB (ffv1 bgr0)", "-c:v ffv1 -pix_fmt bgr0", 211, 119},
        {"RGB (PNG)", "-c:v png -pix_fmt rgb24", 211, 119},
    };
    TempDir scratch;
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::to_string(n++);
        const fs::path movie = scratch.path() / ("movie" + id + ".mkv");
        ffmpeg(picture + c.encode + " '" + movie.string() + "'");
        const fs::path reference = scratch.path() / ("reference" + id + ".rgb");
        ffmpeg("-i '" + movie.string() + "' -frames:v 1 -vf scale=" + std::to_string(c.width) + ":" +
               std::to_string(c.height) + ":flags=lanczos,format=rgb24 -f rawvideo '" + reference.string() +
               "'");

        FrameReader reader = VideoSource::load(movie).makeReader();
        auto frame = reader.image(0);
        ASSERT_TRUE(frame);
        std::vector<std::uint8_t> bgra(static_cast<std::size_t>(c.width) * c.height * 4);
        frame->scaleInto(bgra.data(), c.width * 4, c.width, c.height);
        const fs::path ours = scratch.path() / ("ours" + id + ".bgra");
        std::ofstream(ours, std::ios::binary)
            .write(reinterpret_cast<const char*>(bgra.data()), static_cast<std::streamsize>(bgra.size()));

        // The two are the same bytes today; the margin leaves room for a rounding change in FFmpeg.
        EXPECT_GE(ssim(ours, reference, c.width, c.height), 0.999);
    }
}

// Sliced over threads, the shrink still gives the same bytes every time (the BGRA path once did
// not).
TEST(VideoScaleTest, ThreadedShrinkIsTheSameEveryTime)
{
    TempDir scratch;
    const fs::path movie = scratch.path() / "busy.mkv";
    ffmpeg("-f lavfi -i 'testsrc2=s=1280x720:r=10:d=0.2' -c:v libx264 -qp 0 -pix_fmt yuv420p '" +
           movie.string() + "'");
    std::vector<std::uint8_t> first;
    for (int run = 0; run < 6; ++run) {
        FrameReader reader = VideoSource::load(movie).makeReader();
        auto frame = reader.image(0);
        ASSERT_TRUE(frame);
        std::vector<std::uint8_t> bgra(720 * 405 * 4);
        frame->scaleInto(bgra.data(), 720 * 4, 720, 405);
        if (run == 0)
            first = bgra;
        else
            ASSERT_EQ(bgra, first) << "run " << run;
    }
}
