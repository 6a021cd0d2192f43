#include "Media/VideoSource.h"
#include "ErrorCheck.h"
#include "TempDir.h"

#include <algorithm>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <map>
#include <unistd.h>

using namespace VelkoCore;
namespace fs = std::filesystem;

namespace {

// Tiny movies made once per run with Debian's ffmpeg command line, so that FFmpeg (not our own
// code) decides how each file is laid out.
class Movies {
public:
    static Movies& shared()
    {
        static Movies movies;
        return movies;
    }

    const fs::path& directory() const { return dir_.path(); }

    fs::path make(const std::string& name, const std::string& arguments)
    {
        auto found = made_.find(name);
        if (found != made_.end())
            return found->second;
        fs::path path = dir_.path() / name;
        std::string command = "ffmpeg -v error -nostdin -y " + arguments + " '" + path.string() + "'";
        if (std::system(command.c_str()) != 0)
            throw std::runtime_error("ffmpeg failed: " + command);
        made_[name] = path;
        return path;
    }

    // A red picture whose top-left quadrant is blue: shows scale, colour and orientation at once.
    fs::path quadrants()
    {
        return make("quadrants.mp4", "-f lavfi -i 'color=c=red:s=64x48:r=10:d=1,"
                                     "drawbox=x=0:y=0:w=32:h=24:c=blue:t=fill' "
                                     "-c:v libx264 -bf 0 -pix_fmt yuv420p");
    }

    fs::path rotated(int degrees)
    {
        std::string source = quadrants().string();
        return make("rotated" + std::to_string(degrees) + ".mp4",
                    "-i '" + source + "' -c copy -metadata:s:v:0 rotate=" + std::to_string(degrees));
    }

private:
    Movies() = default;

    TempDir dir_;
    std::map<std::string, fs::path> made_;
};

std::vector<double> readAll(const VideoSource& source)
{
    FrameReader reader = source.makeReader();
    std::vector<double> times;
    for (double t : source.frameTimes) {
        auto frame = reader.image(t);
        if (frame && (times.empty() || times.back() != frame->time()))
            times.push_back(frame->time());
    }
    return times;
}

struct Pixel {
    int b, g, r, a;
};

Pixel pixelAt(const std::vector<std::uint8_t>& bgra, int stride, int x, int y)
{
    const std::uint8_t* p = bgra.data() + y * stride + x * 4;
    return {p[0], p[1], p[2], p[3]};
}

void expectNear(const Pixel& p, int b, int g, int r)
{
    EXPECT_NEAR(p.b, b, 12);
    EXPECT_NEAR(p.g, g, 12);
    EXPECT_NEAR(p.r, r, 12);
    EXPECT_EQ(p.a, 255);
}

std::string errorMessage(const fs::path& path)
{
    const auto error = VelkoTest::thrown<VideoError>([&] { VideoSource::load(path); });
    return error ? error->message() : "(loaded)";
}

} // namespace

// A transport stream counts from an arbitrary clock (ffmpeg starts at 1.4 s); its first instant
// is the movie's zero, as for the MP4.
TEST(VideoSourceTest, ConstantRateMovie)
{
    Movies& movies = Movies::shared();
    const std::string input = "-f lavfi -i testsrc=s=64x48:r=10:d=1 -c:v libx264 -bf 0";
    for (const fs::path& path : {movies.make("cfr.mp4", input), movies.make("cfr.ts", input)}) {
        SCOPED_TRACE(path.filename().string());
        VideoSource source = VideoSource::load(path);
        EXPECT_EQ(source.url, path);
        EXPECT_EQ(source.streamIndex, 0);
        EXPECT_EQ(source.pixelWidth, 64);
        EXPECT_EQ(source.pixelHeight, 48);
        EXPECT_DOUBLE_EQ(source.nominalFrameRate, 10);
        EXPECT_NEAR(source.duration, 1.0, 1e-6);
        ASSERT_EQ(source.frameTimes.size(), 10u);
        for (std::size_t i = 0; i < source.frameTimes.size(); ++i)
            EXPECT_NEAR(source.frameTimes[i], 0.1 * i, 1e-6);
        EXPECT_EQ(readAll(source), source.frameTimes);
    }
}

// B-frames make the muxer write an edit list that hides the reorder delay: the packet times and
// the decoded frame times must come out on the same (edited) timeline.
TEST(VideoSourceTest, EditedMoviesShareOneTimeline)
{
    fs::path reordered =
        Movies::shared().make("bframes.mp4", "-f lavfi -i testsrc=s=64x48:r=10:d=1 -c:v libx264 -bf 3");
    fs::path delayed =
        Movies::shared().make("delayed.mp4", "-itsoffset 0.5 -i '" + reordered.string() + "' -c copy");
    struct Case {
        const char* name;
        fs::path path;
        double first;
    };
    for (const Case& c :
         {Case{"reordered", reordered, 0.0}, Case{"delayed by an empty edit", delayed, 0.5}}) {
        SCOPED_TRACE(c.name);
        VideoSource source = VideoSource::load(c.path);
        ASSERT_EQ(source.frameTimes.size(), 10u);
        for (std::size_t i = 0; i < source.frameTimes.size(); ++i)
            EXPECT_NEAR(source.frameTimes[i], c.first + 0.1 * i, 1e-9);
        EXPECT_EQ(readAll(source), source.frameTimes);
        // Before the first frame the reader shows the first frame.
        FrameReader reader = source.makeReader();
        auto frame = reader.image(0);
        ASSERT_TRUE(frame);
        EXPECT_NEAR(frame->time(), c.first, 1e-9);
    }
}

// Five frames, a still stretch of two seconds without any, five more: the way the recorder writes
// an idle screen. Also as HEVC with reordered frames in a QuickTime file on the recorder's clock.
TEST(VideoSourceTest, VariableRateWithStillStretch)
{
    const std::string input = "-f lavfi -i testsrc=s=64x48:r=10:d=1 "
                              "-vf \"settb=1/1000,setpts='(N+if(gte(N\\,5)\\,20\\,0))/10/TB'\" "
                              "-fps_mode passthrough -enc_time_base 1/1000 ";
    Movies& movies = Movies::shared();
    struct Case {
        const char* name;
        fs::path path;
    };
    const Case cases[] = {
        {"H.264 in MP4", movies.make("vfr.mp4", input + "-c:v libx264 -bf 0")},
        {"HEVC in MOV", movies.make("vfr.mov", input + "-c:v libx265 -x265-params log-level=error "
                                                       "-video_track_timescale 600000")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoSource source = VideoSource::load(c.path);
        // ffmpeg stores one of these a millisecond early (ffprobe shows 2.799): allow for it.
        const double expected[] = {0, 0.1, 0.2, 0.3, 0.4, 2.5, 2.6, 2.7, 2.8, 2.9};
        ASSERT_EQ(source.frameTimes.size(), std::size(expected));
        for (std::size_t i = 0; i < std::size(expected); ++i)
            EXPECT_NEAR(source.frameTimes[i], expected[i], 0.0015);
        EXPECT_NEAR(source.duration, 3.0, 0.0015);
        EXPECT_EQ(readAll(source), source.frameTimes);

        // Inside the still stretch the last frame before it stays on screen.
        FrameReader reader = source.makeReader();
        struct Step {
            double at, shows;
        };
        for (Step s :
             {Step{0.45, 0.4}, Step{1.5, 0.4}, Step{2.4994, 0.4}, Step{2.4996, 2.5}, Step{2.95, 2.9}}) {
            SCOPED_TRACE(s.at);
            auto frame = reader.image(s.at);
            ASSERT_TRUE(frame);
            EXPECT_NEAR(frame->time(), s.shows, 0.0015);
        }
    }
}

TEST(VideoSourceTest, ReaderAnswersForwardOnlyWithHalfMillisecondTolerance)
{
    fs::path path =
        Movies::shared().make("three.mp4", "-f lavfi -i testsrc=s=64x48:r=10:d=0.3 -c:v libx264 -bf 0");
    VideoSource source = VideoSource::load(path);
    ASSERT_EQ(source.frameTimes.size(), 3u);
    FrameReader reader = source.makeReader();
    struct Step {
        double at, shows;
    };
    const Step steps[] = {{0.05, 0.0}, {0.0996, 0.1}, {5, 0.2}, {0, 0.2}};
    for (Step s : steps) {
        SCOPED_TRACE(s.at);
        auto frame = reader.image(s.at);
        ASSERT_TRUE(frame);
        EXPECT_NEAR(frame->time(), s.shows, 1e-9);
    }
}

TEST(VideoSourceTest, ReaderSkipsFramesBeforeFirstFrameTime)
{
    fs::path path = Movies::shared().make(
        "early.mp4", "-f lavfi -i testsrc=s=64x48:r=10:d=0.3 "
                     "-vf \"settb=1/10000,setpts='if(eq(N\\,0)\\,0.997\\,if(eq(N\\,1)\\,0.9985\\,1.2))/TB'\" "
                     "-fps_mode passthrough -enc_time_base 1/10000 -video_track_timescale 10000 "
                     "-c:v libx264 -bf 0");
    VideoSource source = VideoSource::load(path);
    ASSERT_EQ(source.frameTimes.size(), 3u);
    EXPECT_NEAR(source.frameTimes[0], 0.997, 1e-6);
    EXPECT_NEAR(source.frameTimes[1], 0.9985, 1e-6);

    FrameReader reader(path, source.streamIndex, 1.0);
    auto frame = reader.image(0);
    ASSERT_TRUE(frame);
    EXPECT_NEAR(frame->time(), 0.9985, 1e-6);
}

TEST(VideoSourceTest, DurationFallsBackToLastFrameTime)
{
    // Matroska written to a pipe cannot go back to store its duration.
    fs::path path = Movies::shared().directory() / "piped.mkv";
    std::string command = "ffmpeg -v error -nostdin -y -f lavfi -i testsrc=s=64x48:r=10:d=1 -c:v libx264 "
                          "-f matroska - > '" +
                          path.string() + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    VideoSource source = VideoSource::load(path);
    ASSERT_EQ(source.frameTimes.size(), 10u);
    EXPECT_NEAR(source.duration, 0.9, 1e-9);
}

TEST(VideoSourceTest, DisplayedSizeFollowsRotationAndPixelAspect)
{
    struct Case {
        const char* name;
        fs::path path;
        int width, height;
    };
    Movies& movies = Movies::shared();
    fs::path wide =
        movies.make("sar.mp4", "-f lavfi -i color=c=red:s=64x48:r=10:d=0.2 -vf setsar=2 -c:v libx264");
    const Case cases[] = {
        {"upright", movies.quadrants(), 64, 48},    {"quarter turn", movies.rotated(90), 48, 64},
        {"half turn", movies.rotated(180), 64, 48}, {"three quarter turns", movies.rotated(270), 48, 64},
        {"pixels twice as wide", wide, 128, 48},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        VideoSource source = VideoSource::load(c.path);
        EXPECT_EQ(source.pixelWidth, c.width);
        EXPECT_EQ(source.pixelHeight, c.height);
        FrameReader reader = source.makeReader();
        auto frame = reader.image(0);
        ASSERT_TRUE(frame);
        EXPECT_EQ(frame->width(), c.width);
        EXPECT_EQ(frame->height(), c.height);
    }
}

// The blue quadrant must land where FFmpeg's own player puts it when it turns the picture.
TEST(VideoSourceTest, ScaleIntoDrawsTheUprightPictureInCairoLayout)
{
    struct Case {
        const char* name;
        int degrees;
        bool blueLeft, blueTop;
    };
    const Case cases[] = {
        {"upright", 0, true, true},
        {"rotate tag 90: turned counter-clockwise", 90, true, false},
        {"rotate tag 180", 180, false, false},
        {"rotate tag 270: turned clockwise", 270, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path path = c.degrees ? Movies::shared().rotated(c.degrees) : Movies::shared().quadrants();
        VideoSource source = VideoSource::load(path);
        FrameReader reader = source.makeReader();
        auto frame = reader.image(0.5);
        ASSERT_TRUE(frame);

        // Scaled up to twice the displayed size, into rows with padding.
        int width = frame->width() * 2, height = frame->height() * 2, stride = width * 4 + 16;
        std::vector<std::uint8_t> bgra(static_cast<std::size_t>(stride) * height, 0x55);
        frame->scaleInto(bgra.data(), stride, width, height);
        int left = width / 8, right = width - 1 - width / 8, top = height / 8,
            bottom = height - 1 - height / 8;
        auto expectAt = [&](int x, int y, bool blue) {
            SCOPED_TRACE(testing::Message() << "x " << x << " y " << y);
            if (blue)
                expectNear(pixelAt(bgra, stride, x, y), 255, 0, 0);
            else
                expectNear(pixelAt(bgra, stride, x, y), 0, 0, 255);
        };
        expectAt(left, top, c.blueLeft && c.blueTop);
        expectAt(right, top, !c.blueLeft && c.blueTop);
        expectAt(left, bottom, c.blueLeft && !c.blueTop);
        expectAt(right, bottom, !c.blueLeft && !c.blueTop);
        // The padding after each row stays untouched.
        EXPECT_EQ(bgra[static_cast<std::size_t>(stride) - 1], 0x55);
    }
}

TEST(VideoSourceTest, ScaleIntoShrinksAndReusesItsScaler)
{
    VideoSource source = VideoSource::load(Movies::shared().quadrants());
    FrameReader reader = source.makeReader();
    auto first = reader.image(0);
    auto later = reader.image(0.5);
    ASSERT_TRUE(first && later);
    // Alternating sizes and frames exercises the cached scaler being rebuilt and reused.
    for (int size : {16, 32, 16}) {
        for (const auto& frame : {first, later}) {
            int width = size, height = size * 3 / 4;
            std::vector<std::uint8_t> bgra(static_cast<std::size_t>(width) * height * 4);
            frame->scaleInto(bgra.data(), width * 4, width, height);
            expectNear(pixelAt(bgra, width * 4, 1, 1), 255, 0, 0);
            expectNear(pixelAt(bgra, width * 4, width - 2, height - 2), 0, 0, 255);
        }
    }
}

// Widths that are not a multiple of 16 once made the same-size converter write past the
// bitmap's last row; a guard band after an exact-size bitmap must stay untouched.
TEST(VideoSourceTest, ScaleIntoStaysInsideTheBitmap)
{
    fs::path movie = Movies::shared().make("width90.mp4", "-f lavfi -i testsrc=s=90x50:r=10:d=0.2 "
                                                          "-c:v libx264 -pix_fmt yuv420p");
    FrameReader reader = VideoSource::load(movie).makeReader();
    auto frame = reader.image(0);
    ASSERT_TRUE(frame);
    const std::uint8_t guard = 0xA5;
    for (auto [width, height] : {std::pair{90, 50}, {45, 25}, {100, 50}}) {
        SCOPED_TRACE(width);
        std::size_t size = static_cast<std::size_t>(width) * height * 4;
        std::vector<std::uint8_t> bgra(size + 256, guard);
        frame->scaleInto(bgra.data(), width * 4, width, height);
        EXPECT_EQ(std::count(bgra.begin() + static_cast<std::ptrdiff_t>(size), bgra.end(), guard), 256);
        EXPECT_EQ(bgra[size - 1], 255); // the last pixel was drawn, opaque
    }
}

// The same input must give the same bytes: slice-threaded shrinking once varied between runs.
TEST(VideoSourceTest, ShrinkingIsTheSameEveryTime)
{
    fs::path movie = Movies::shared().make("busy64.mp4", "-f lavfi -i testsrc2=s=64x48:r=10:d=0.2 "
                                                         "-c:v libx264 -pix_fmt yuv420p");
    std::vector<std::uint8_t> first;
    for (int run = 0; run < 8; ++run) {
        FrameReader reader = VideoSource::load(movie).makeReader();
        auto frame = reader.image(0);
        ASSERT_TRUE(frame);
        std::vector<std::uint8_t> bgra(38 * 29 * 4);
        frame->scaleInto(bgra.data(), 38 * 4, 38, 29);
        if (run == 0)
            first = bgra;
        else
            ASSERT_EQ(bgra, first) << "run " << run;
    }
}

// The file's duration counts every stream and trusts the header; the timeline must end with the
// pictures, or a clip renders for as long as its audio or a damaged header claims.
TEST(VideoSourceTest, DurationEndsWithTheLastPicture)
{
    Movies& movies = Movies::shared();
    fs::path clip = movies.make("with-audio.mp4", "-f lavfi -i testsrc=s=64x48:r=10:d=1 -f lavfi -i sine=d=1 "
                                                  "-c:v libx264 -bf 0 -c:a aac -shortest");
    fs::path late = movies.make("late-audio.mp4", "-i '" + clip.string() + "' -itsoffset 86400 -i '" +
                                                      clip.string() + "' -map 0:v -map 1:a -c copy");
    // A flipped bit in the movie header's time scale (1000 → 8): the header claims 125 s.
    fs::path damaged = movies.directory() / "damaged-timescale.mp4";
    {
        std::ifstream in(clip, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::size_t mvhd = bytes.find("mvhd");
        ASSERT_NE(mvhd, std::string::npos);
        ASSERT_EQ(bytes.substr(mvhd + 16, 4), std::string("\0\0\x03\xe8", 4));
        bytes[mvhd + 18] = 0;
        bytes[mvhd + 19] = 8;
        std::ofstream(damaged, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    struct Case {
        const char* name;
        fs::path path;
    };
    for (const Case& c : {Case{"audio and video together", clip}, Case{"audio a day late", late},
                          Case{"damaged time scale", damaged}}) {
        SCOPED_TRACE(c.name);
        VideoSource source = VideoSource::load(c.path);
        ASSERT_EQ(source.frameTimes.size(), 10u);
        EXPECT_NEAR(source.duration, 1.0, 1e-6);
    }
}

TEST(VideoSourceTest, FilesWithoutPicturesAreRefused)
{
    Movies& movies = Movies::shared();
    fs::path audio = movies.make("audio.m4a", "-f lavfi -i sine=d=0.5 -c:a aac");
    fs::path cover = movies.make("cover.m4a", "-f lavfi -i sine=d=0.5 -f lavfi -i color=c=blue:s=32x32:d=0.1 "
                                              "-map 0 -map 1 -frames:v 1 -c:a aac -c:v png "
                                              "-disposition:v:0 attached_pic");
    fs::path full = movies.make("whole.mp4", "-f lavfi -i testsrc=s=64x48:r=10:d=1 -c:v libx264");
    fs::path truncated = movies.directory() / "truncated.mp4";
    {
        std::ifstream in(full, std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The index (moov) comes last in a file FFmpeg writes without faststart: half a file has none.
        std::ofstream(truncated, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(bytes.size() / 2));
    }
    fs::path text = movies.directory() / "notes.mp4";
    std::ofstream(text) << "not a movie\n";

    struct Case {
        const char* name;
        fs::path path;
        std::string message;
    };
    const Case cases[] = {
        {"audio only", audio, "文件里没有视频画面"},
        {"audio with cover art", cover, "文件里没有视频画面"},
        {"truncated before its index", truncated, "读取视频失败：Invalid data found when processing input"},
        {"not a movie", text, "读取视频失败：Invalid data found when processing input"},
        {"missing", movies.directory() / "missing.mp4", "读取视频失败：No such file or directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorMessage(c.path), c.message);
    }
}

// With the index in front, a cut-off file still plays up to where its data ends.
TEST(VideoSourceTest, TruncatedFastStartFilePlaysWhatIsThere)
{
    Movies& movies = Movies::shared();
    fs::path full = movies.make("faststart.mp4", "-f lavfi -i testsrc=s=64x48:r=10:d=2 -c:v libx264 -bf 0 "
                                                 "-movflags +faststart");
    fs::path cut = movies.directory() / "faststart-cut.mp4";
    std::ifstream in(full, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::ofstream(cut, std::ios::binary)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size() * 2 / 3));

    VideoSource source = VideoSource::load(cut);
    EXPECT_GT(source.frameTimes.size(), 2u);
    EXPECT_LT(source.frameTimes.size(), 20u);
    FrameReader reader = source.makeReader();
    auto first = reader.image(0);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->time(), 0);
    auto last = reader.image(100);
    ASSERT_TRUE(last);
    EXPECT_GT(last->time(), 0);
}

// A name is always a local file, even one that reads like an FFmpeg protocol.
TEST(VideoSourceTest, NamesNeverSelectAnotherProtocol)
{
    Movies& movies = Movies::shared();
    fs::path movie = movies.make("plain.mp4", "-f lavfi -i testsrc=s=64x48:r=10:d=0.5 -c:v libx264 -bf 0");
    fs::path odd = movies.directory() / "concat:plain.mp4|plain.mp4";
    fs::copy_file(movie, odd, fs::copy_options::overwrite_existing);

    fs::path before = fs::current_path();
    fs::current_path(movies.directory());
    VideoSource source = VideoSource::load("concat:plain.mp4|plain.mp4");
    fs::current_path(before);
    EXPECT_EQ(source.frameTimes.size(), 5u);
    EXPECT_EQ(errorMessage("concat:" + movie.string() + "|" + movie.string()),
              "读取视频失败：No such file or directory");
}

// The picture's colours come back as they went in, whichever matrix and range the file declares.
TEST(VideoSourceTest, ScaleIntoHonoursTheDeclaredColourMatrixAndRange)
{
    const std::string input = "-f lavfi -i color=c=0x3080C0:s=64x48:r=10:d=0.2 ";
    struct Case {
        const char* name;
        std::string arguments;
    };
    const Case cases[] = {
        {"undeclared (BT.601)", input + "-c:v libx264 -pix_fmt yuv420p"},
        {"BT.709",
         input + "-vf scale=out_color_matrix=bt709 -colorspace bt709 -c:v libx264 -pix_fmt yuv420p"},
        {"full range", input + "-vf scale=out_range=pc -color_range pc -c:v libx264 -pix_fmt yuv420p"},
        {"BT.709 full range 4:4:4", input + "-vf scale=out_color_matrix=bt709:out_range=pc -colorspace bt709 "
                                            "-color_range pc -c:v libx264 -pix_fmt yuv444p"},
        // RGB pictures have no matrix: a matrix handed to the scaler anyway tinted them.
        {"RGB (ffv1 bgr0)",
         "-f lavfi -i color=c=0x3080C0:s=64x48:r=10:d=0.2,format=rgb24 -c:v ffv1 -pix_fmt bgr0"},
        {"RGB (PNG in QuickTime)", "-f lavfi -i color=c=0x3080C0:s=64x48:r=10:d=0.2,format=rgb24 -c:v png"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::path path = Movies::shared().make("colour" + std::to_string(n++) + ".mkv", c.arguments);
        FrameReader reader = VideoSource::load(path).makeReader();
        auto frame = reader.image(0);
        ASSERT_TRUE(frame);
        std::vector<std::uint8_t> bgra(32 * 24 * 4);
        frame->scaleInto(bgra.data(), 32 * 4, 32, 24);
        Pixel p = pixelAt(bgra, 32 * 4, 16, 12);
        EXPECT_NEAR(p.r, 0x30, 4);
        EXPECT_NEAR(p.g, 0x80, 4);
        EXPECT_NEAR(p.b, 0xC0, 4);
        EXPECT_EQ(p.a, 255);
    }
}

// Packets whose data is destroyed decode to nothing: the reader then has no picture at all.
TEST(VideoSourceTest, MovieWithoutUsableFramesGivesNoImage)
{
    Movies& movies = Movies::shared();
    fs::path full =
        movies.make("damaged-source.mp4", "-f lavfi -i testsrc=s=64x48:r=10:d=0.5 -c:v libx264 -bf 0 "
                                          "-movflags +faststart");
    std::ifstream in(full, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::size_t mdat = bytes.find("mdat");
    ASSERT_NE(mdat, std::string::npos);
    std::fill(bytes.begin() + static_cast<std::ptrdiff_t>(mdat + 4), bytes.end(), '\0');
    fs::path damaged = movies.directory() / "damaged.mp4";
    std::ofstream(damaged, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));

    VideoSource source = VideoSource::load(damaged);
    EXPECT_EQ(source.frameTimes.size(), 5u); // the index is intact
    FrameReader reader = source.makeReader();
    EXPECT_EQ(reader.image(0), nullptr);
    EXPECT_EQ(reader.image(1), nullptr);
}
