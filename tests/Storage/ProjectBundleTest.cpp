#include "Storage/ProjectBundle.h"
#include "Storage/FileIO.h"
#include "Storage/PNG.h"

#include "Model/Error.h"
#include "Model/ProjectJSON.h"
#include "TempDir.h"

#include <sys/stat.h>

using namespace VelkoCore;
namespace fs = std::filesystem;

namespace {

Project sampleProject()
{
    Project p;
    p.id = *Uuid::parse("4f1c2a90-0b7e-4c55-9e0d-2b6a7c3d8e11");
    p.title = "演示";
    p.createdAt = Date(std::chrono::nanoseconds(1741944413589123456));
    p.duration = 2.5;
    p.pixelWidth = 640;
    p.pixelHeight = 480;
    p.source.kind = CaptureSource::Kind::window;
    p.source.rect = {10, 20, 320, 240};
    p.source.scale = 2;
    p.source.windowTitle = "终端";
    p.metadata["tool"] = JSONValue(std::string("x"));
    return p;
}

RGBAImage pixel(std::uint8_t r, std::uint8_t g, std::uint8_t b, std::uint8_t a)
{
    return RGBAImage{1, 1, {r, g, b, a}};
}

std::span<const std::uint8_t> bytes(const std::vector<std::uint8_t>& v)
{
    return v;
}

} // namespace

TEST(ProjectBundleTest, LocationsArePathComponentsOfTheBundle)
{
    ProjectBundle bundle("/lib/X.velko");
    EXPECT_EQ(bundle.projectURL(), "/lib/X.velko/project.json");
    EXPECT_EQ(bundle.inputURL(), "/lib/X.velko/input.json");
    EXPECT_EQ(bundle.cursorsURL(), "/lib/X.velko/cursors");
    EXPECT_EQ(bundle.thumbnailURL(), "/lib/X.velko/thumb.png");
    EXPECT_EQ(bundle.exportsURL(), "/lib/X.velko/exports");
    EXPECT_EQ(bundle.captureURL(), "/lib/X.velko/capture.mov");
    EXPECT_EQ(bundle, ProjectBundle("/lib/X.velko"));
    EXPECT_EQ(std::hash<ProjectBundle>()(bundle), std::hash<ProjectBundle>()(ProjectBundle("/lib/X.velko")));
}

TEST(ProjectBundleTest, SavedProjectLoadsBackAtMillisecondPrecision)
{
    TempDir dir;
    ProjectBundle bundle(dir.path() / "b.velko");
    bundle.createDirectories();
    EXPECT_TRUE(std::filesystem::is_directory(bundle.cursorsURL()));
    const Project p = sampleProject();
    bundle.save(p);
    Project back = bundle.loadProject();
    EXPECT_EQ(back.createdAt, Date(std::chrono::milliseconds(1741944413589)));
    back.createdAt = p.createdAt;
    EXPECT_EQ(back, p);
    EXPECT_EQ(readText(bundle.projectURL()), encodeProject(p));
    EXPECT_EQ(readText(bundle.projectURL()).substr(0, 17), "{\n  \"createdAt\" :");
}

TEST(ProjectBundleTest, LoadingABadDocumentFails)
{
    TempDir dir;
    ProjectBundle bundle(dir.path() / "b.velko");
    EXPECT_THROW(bundle.loadProject(), Error); // no file
    std::filesystem::create_directories(bundle.projectURL());
    EXPECT_THROW(bundle.loadProject(), Error); // a directory
    std::filesystem::remove(bundle.projectURL());
    writeText(bundle.projectURL(), std::string(ProjectBundle::maxProjectBytes + 1, ' '));
    EXPECT_THROW(bundle.loadProject(), Error); // too large to be a project
}

TEST(ProjectBundleTest, TracksAreOneLineAndUnreadableTracksAreNone)
{
    TempDir dir;
    ProjectBundle bundle(dir.path() / "b.velko");
    bundle.createDirectories();
    EXPECT_FALSE(bundle.loadTracks());
    InputTracks tracks;
    tracks.cursor = {{0, 1, 2, 0, std::string("ab")}};
    tracks.keys = {{0.5, "⇧⇥"}};
    bundle.save(tracks);
    EXPECT_EQ(readText(bundle.inputURL()).find('\n'), std::string::npos);
    EXPECT_EQ(bundle.loadTracks(), tracks);
    writeText(bundle.inputURL(), "{}");
    EXPECT_EQ(bundle.loadTracks(), InputTracks());
    writeText(bundle.inputURL(), R"({"cursor":[{"t":0,"x":1,"y":2}]})");
    EXPECT_FALSE(bundle.loadTracks());
}

TEST(ProjectBundleTest, VideoURLFindsTheMovieActuallyPresent)
{
    TempDir dir;
    ProjectBundle bundle(dir.path() / "b.velko");
    EXPECT_EQ(bundle.videoURL(), bundle.captureURL()); // unreadable directory
    bundle.createDirectories();
    EXPECT_EQ(bundle.videoURL(), bundle.captureURL());
    writeText(bundle.url() / "Capture.mp4", "");
    EXPECT_EQ(bundle.videoURL(), bundle.captureURL()); // case matters
    writeText(bundle.url() / "capture.mp4", "");
    EXPECT_EQ(bundle.videoURL(), bundle.url() / "capture.mp4");
    writeText(bundle.url() / "capture.mov", "");
    writeText(bundle.url() / "capture.m4v", "");
    EXPECT_EQ(bundle.videoURL(), bundle.captureURL());
}

TEST(ProjectBundleTest, CursorImagesLoadOnlyLowerCasePNGsAndSkipCorruptOnes)
{
    TempDir dir;
    ProjectBundle bundle(dir.path() / "b.velko");
    bundle.createDirectories();
    const auto png = PNG::encode(pixel(0, 0, 0, 255));
    bundle.saveCursorImage("arrow", bytes(png));
    EXPECT_EQ(readText(bundle.cursorsURL() / "arrow.png"), std::string(png.begin(), png.end()));
    writeText(bundle.cursorsURL() / "ibeam.PNG", std::string(png.begin(), png.end()));
    writeText(bundle.cursorsURL() / "notes.txt", "x");
    auto images = bundle.loadCursorImages();
    ASSERT_EQ(images.size(), 1u);
    EXPECT_EQ(images.at("arrow").pixels, (std::vector<std::uint8_t>{0, 0, 0, 255}));

    writeText(bundle.cursorsURL() / "arrow.png", "not a png");
    EXPECT_TRUE(bundle.loadCursorImages().empty());

    std::filesystem::remove_all(bundle.cursorsURL());
    EXPECT_TRUE(bundle.loadCursorImages().empty());
    bundle.saveCursorImage("1f2e", bytes(png)); // recreates "cursors"
    EXPECT_EQ(bundle.loadCursorImages().count("1f2e"), 1u);
}

TEST(ProjectBundleTest, CursorIdsCannotNameFilesOutsideCursors)
{
    TempDir dir;
    ProjectBundle bundle(dir.path() / "b.velko");
    bundle.createDirectories();
    const auto before = snapshot(dir.path());
    const std::vector<std::uint8_t> png{1, 2, 3};
    for (const char* id : {"", ".", "..", "../project", "a/b"}) {
        SCOPED_TRACE(id);
        EXPECT_THROW(bundle.saveCursorImage(id, bytes(png)), Error);
    }
    EXPECT_EQ(snapshot(dir.path()), before);
}

TEST(ProjectBundleTest, ThumbnailIsAPNGAndAnEmptyImageWritesNothing)
{
    TempDir dir;
    ProjectBundle bundle(dir.path() / "b.velko");
    bundle.createDirectories();
    bundle.saveThumbnail(RGBAImage{});
    EXPECT_FALSE(std::filesystem::exists(bundle.thumbnailURL()));
    bundle.saveThumbnail(pixel(100, 50, 0, 255));
    const std::string data = readText(bundle.thumbnailURL());
    EXPECT_EQ(PNG::decode(std::span(reinterpret_cast<const std::uint8_t*>(data.data()), data.size())).pixels,
              (std::vector<std::uint8_t>{100, 50, 0, 255}));
}

TEST(ProjectBundleTest, EverythingInABundleIsTheUsersAloneWhateverTheUmask)
{
    // A bundle moved into a trash open to others must still show nobody else the screen.
    for (const mode_t mask : {mode_t{000}, mode_t{022}}) {
        SCOPED_TRACE(mask);
        TempDir dir;
        const mode_t saved = ::umask(mask);
        Library library(dir.path() / "Recordings");
        const ProjectBundle bundle = library.newBundle(sampleProject().id);
        bundle.save(sampleProject());
        bundle.save(InputTracks{});
        bundle.saveCursorImage("arrow", bytes(PNG::encode(pixel(0, 0, 0, 255))));
        bundle.saveThumbnail(pixel(1, 2, 3, 255));
        writeText(dir.path() / "movie.mov", "not really a movie");
        placeFile(dir.path() / "movie.mov", bundle.url() / "capture.mov", false);
        ::umask(saved);

        std::vector<fs::path> seen;
        for (const fs::directory_entry& entry : fs::recursive_directory_iterator(bundle.url())) {
            seen.push_back(entry.path().lexically_relative(bundle.url()));
            struct stat info {};
            ASSERT_EQ(::lstat(entry.path().c_str(), &info), 0);
            EXPECT_EQ(info.st_mode & 07777, entry.is_directory() ? 0700u : 0600u) << entry.path();
        }
        struct stat info {};
        ASSERT_EQ(::stat(bundle.url().c_str(), &info), 0);
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        EXPECT_EQ(seen.size(), 6u); // project, tracks, thumbnail, movie, cursors/ and its picture
    }
}
