#include "Import/Importer.h"

#include "ErrorCheck.h"
#include "Media/VideoSource.h"
#include "Model/Error.h"
#include "MovieTestSupport.h"
#include "Storage/PNG.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iostream>

using namespace VelkoCore;
using namespace VelkoTest;

namespace {

class ImporterTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        fs::create_directories(dir_ / "library");
        fs::create_directories(dir_ / "sources");
    }

    Library library() const { return Library(dir_ / "library"); }
    std::vector<fs::path> bundles() const
    {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(dir_ / "library"))
            found.push_back(entry.path());
        return found;
    }

    // A short test-pattern movie made by FFmpeg's own command line.
    fs::path movie(const std::string& name, int width, int height, const std::string& rate, int frames = 3)
    {
        fs::path path = dir_ / "sources" / name;
        run("ffmpeg -v error -y -f lavfi -i testsrc=s=" + std::to_string(width) + "x" +
            std::to_string(height) + ":r=" + rate + " -frames:v " + std::to_string(frames) +
            " -c:v libx264 -preset ultrafast -pix_fmt yuv420p -f mp4 '" + path.string() + "'");
        return path;
    }
};

} // namespace

TEST_F(ImporterTest, ImportsAMovieWithTheImportDefaults)
{
    const fs::path source = movie("Demo Clip.MOV", 1920, 1080, "30");
    const std::vector<std::uint8_t> before = readBytes(source);
    struct stat sourceInfo {};
    ASSERT_EQ(::stat(source.c_str(), &sourceInfo), 0);

    auto [bundle, project] = Importer::importVideo(source, library());

    EXPECT_EQ(bundle.url(), dir_ / "library" / (project.id.upperString() + ".velko"));
    EXPECT_EQ(bundle.videoURL(), bundle.url() / "capture.mov");
    EXPECT_EQ(readBytes(bundle.videoURL()), before);
    EXPECT_TRUE(fs::is_directory(bundle.cursorsURL()));
    EXPECT_TRUE(fs::is_empty(bundle.cursorsURL()));
    EXPECT_FALSE(fs::exists(bundle.inputURL()));

    EXPECT_EQ(project.title, "Demo Clip");
    EXPECT_EQ(project.source.originalFileName, std::optional<std::string>("Demo Clip.MOV"));
    EXPECT_EQ(project.source.kind, CaptureSource::Kind::video);
    EXPECT_EQ(project.source.rect, (Rect{0, 0, 1920, 1080}));
    EXPECT_EQ(project.source.scale, 1);
    EXPECT_EQ(project.pixelWidth, 1920);
    EXPECT_EQ(project.pixelHeight, 1080);
    EXPECT_NEAR(project.duration, 0.1, 0.01);
    EXPECT_FALSE(project.hasCursorTrack);
    EXPECT_FALSE(project.hasKeyTrack);

    EditState expectedEdits;
    expectedEdits.idleTrim = false;
    EXPECT_EQ(project.edits, expectedEdits);
    ExportSettings expectedExport;
    expectedExport.fps = 15;
    expectedExport.sizeScale = 0.375;
    EXPECT_EQ(project.exportSettings, expectedExport);

    // What was saved is what was returned.
    EXPECT_EQ(bundle.loadProject(), project);

    // The thumbnail: the export size (720 × 405) brought down to 480 on the longer side.
    RGBAImage thumb = PNG::decode(readBytes(bundle.thumbnailURL()));
    EXPECT_EQ(thumb.width, 480);
    EXPECT_EQ(thumb.height, 270);

    // The user's file is where it was, byte for byte, untouched.
    struct stat after {};
    ASSERT_EQ(::stat(source.c_str(), &after), 0);
    EXPECT_EQ(readBytes(source), before);
    EXPECT_EQ(after.st_mtim.tv_sec, sourceInfo.st_mtim.tv_sec);
    EXPECT_EQ(after.st_mtim.tv_nsec, sourceInfo.st_mtim.tv_nsec);
}

TEST_F(ImporterTest, SizeFactorAndFrameRateFollowTheMovie)
{
    struct Case {
        const char* name;
        int width, height;
        const char* rate;
        double sizeScale;
        std::int64_t fps;
    };
    const Case cases[] = {
        {"portrait.mp4", 720, 1280, "60", 0.5625, 15},
        {"small.mp4", 640, 480, "10", 1.0, 10},
        {"pal.mp4", 64, 48, "25/2", 1.0, 13}, // 12.5 fps rounds half away from zero
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto [bundle, project] = Importer::importVideo(movie(c.name, c.width, c.height, c.rate), library());
        EXPECT_DOUBLE_EQ(project.exportSettings.sizeScale, c.sizeScale);
        EXPECT_EQ(project.exportSettings.fps, c.fps);
    }
}

TEST_F(ImporterTest, ThumbnailIsMadeUnlessSkipped)
{
    const fs::path source = movie("thumbs.mp4", 64, 48, "15");
    auto [kept, keptProject] = Importer::importVideo(source, library());
    EXPECT_TRUE(fs::exists(kept.thumbnailURL()));
    auto [skipped, skippedProject] = Importer::importVideo(source, library(), {}, Importer::Thumbnail::skip);
    EXPECT_FALSE(fs::exists(skipped.thumbnailURL()));
    EXPECT_EQ(skipped.loadProject(), skippedProject);
}

TEST_F(ImporterTest, CopyTakesTheLowerCaseExtensionOrMov)
{
    struct Case {
        const char* name;
        const char* copy;
    };
    for (Case c : {Case{"clip.M4V", "capture.m4v"}, Case{"noextension", "capture.mov"},
                   Case{"clip.mp4", "capture.mp4"}}) {
        SCOPED_TRACE(c.name);
        const fs::path source = movie(c.name, 64, 48, "15");
        auto [bundle, project] = Importer::importVideo(source, library());
        EXPECT_TRUE(fs::exists(bundle.url() / c.copy));
        EXPECT_EQ(bundle.videoURL(), bundle.url() / c.copy);
        EXPECT_EQ(project.title, fs::path(c.name).stem().string());
        EXPECT_TRUE(fs::exists(source));
    }
}

TEST_F(ImporterTest, AFileThatIsNoMovieCreatesNothing)
{
    const fs::path text = dir_ / "sources" / "notes.mp4";
    std::ofstream(text) << "just some text, not a movie";
    const fs::path audio = dir_ / "sources" / "tone.m4a";
    run("ffmpeg -v error -y -f lavfi -i sine=d=0.2 -c:a aac '" + audio.string() + "'");

    struct Case {
        fs::path source;
        std::string prefix;
    };
    const Case cases[] = {
        {text, "读取视频失败："},
        {audio, "文件里没有视频画面"},
        {dir_ / "sources" / "missing.mov", "读取视频失败："},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.source.string());
        const auto error = VelkoTest::thrown<VideoError>([&] { Importer::importVideo(c.source, library()); });
        EXPECT_TRUE(error) << "imported";
        if (error) {
            EXPECT_EQ(error->message().rfind(c.prefix, 0), 0u) << error->message();
        }
        EXPECT_TRUE(bundles().empty());
    }
}

TEST_F(ImporterTest, StoppedImportLeavesNoBundle)
{
    std::stop_source stop;
    stop.request_stop();
    const fs::path source = movie("clip.mp4", 64, 48, "15");
    EXPECT_THROW(Importer::importVideo(source, library(), stop.get_token()), CancelledError);
    EXPECT_TRUE(bundles().empty());
    EXPECT_TRUE(fs::exists(source));
}

// Whether this filesystem shares blocks between files (btrfs, XFS): then a reflink, which is a
// true copy for every purpose, comes before any hard link.
bool reflinksWork(const fs::path& dir)
{
    const fs::path a = dir / "reflink-probe-a", b = dir / "reflink-probe-b";
    std::ofstream(a) << "probe";
    const int from = ::open(a.c_str(), O_RDONLY), to = ::open(b.c_str(), O_WRONLY | O_CREAT, 0600);
    const bool works = from >= 0 && to >= 0 && ::ioctl(to, FICLONE, from) == 0;
    ::close(from);
    ::close(to);
    fs::remove(a);
    fs::remove(b);
    return works;
}

TEST_F(ImporterTest, TheMovieIsLinkedOnlyWhenAllowedAndTheUserFileIsNeverTouched)
{
    struct Case {
        const char* name;
        Importer::Movie movie;
        bool otherFilesystem; // the library on a tmpfs of its own
        bool linked;          // expected to share the source's inode
    };
    const Case cases[] = {
        {"convert, same filesystem", Importer::Movie::link, false, true},
        {"import, same filesystem", Importer::Movie::copy, false, false},
        {"convert, another filesystem", Importer::Movie::link, true, false},
    };
    const fs::path source = movie("clip.mp4", 64, 48, "10", 5);
    const std::vector<std::uint8_t> before = readBytes(source);
    struct stat original {};
    ASSERT_EQ(::stat(source.c_str(), &original), 0);
    const bool reflinks = reflinksWork(dir_ / "sources");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = dir_ / (c.otherFilesystem ? "tmpfs" : "library");
        if (c.otherFilesystem) {
            fs::create_directories(root);
            if (::mount("tmpfs", root.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=16m") != 0) {
                std::cout << "[  SKIPPED ] cannot mount a tmpfs (" << std::strerror(errno) << ")\n";
                continue;
            }
        }
        {
            auto [bundle, project] =
                Importer::importVideo(source, Library(root), {}, Importer::Thumbnail::skip, c.movie);
            struct stat copy {};
            ASSERT_EQ(::stat(bundle.videoURL().c_str(), &copy), 0);
            EXPECT_EQ(copy.st_ino == original.st_ino && copy.st_dev == original.st_dev,
                      c.linked && !reflinks);
            EXPECT_EQ(readBytes(bundle.videoURL()), before);
            fs::remove_all(bundle.url());
        }
        if (c.otherFilesystem)
            ::umount2(root.c_str(), MNT_DETACH);
        struct stat after {};
        ASSERT_EQ(::stat(source.c_str(), &after), 0);
        EXPECT_EQ(after.st_nlink, original.st_nlink);
        EXPECT_EQ(after.st_mtim.tv_sec, original.st_mtim.tv_sec);
        EXPECT_EQ(after.st_mtim.tv_nsec, original.st_mtim.tv_nsec);
        EXPECT_EQ(readBytes(source), before);
    }
}
