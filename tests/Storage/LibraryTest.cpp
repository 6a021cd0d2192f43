#include "Storage/ProjectBundle.h"

#include "Model/Error.h"
#include "Model/ProjectJSON.h"
#include "TempDir.h"

#include <sys/stat.h>

#include <cstdlib>

using namespace VelkoCore;
using namespace std::chrono;

namespace {

Project project(const char* id, std::int64_t createdSeconds, bool starred = false)
{
    Project p;
    p.id = *Uuid::parse(id);
    p.createdAt = Date(seconds(createdSeconds));
    p.duration = 1;
    p.pixelWidth = 10;
    p.pixelHeight = 10;
    p.starred = starred;
    return p;
}

const char* const idA = "aaaaaaaa-0000-4000-8000-000000000001";
const char* const idB = "bbbbbbbb-0000-4000-8000-000000000002";
const char* const idC = "cccccccc-0000-4000-8000-000000000003";

void put(const Library& library, const Project& p)
{
    library.newBundle(p.id).save(p);
}

} // namespace

TEST(LibraryTest, DefaultRootFollowsXDG)
{
    const char* savedData = std::getenv("XDG_DATA_HOME");
    const std::string saved = savedData ? savedData : "";
    const char* savedHome = std::getenv("HOME");
    const std::string home = savedHome ? savedHome : "";
    setenv("XDG_DATA_HOME", "/data", 1);
    EXPECT_EQ(Library::defaultRoot(), "/data/Velko/Recordings");
    setenv("XDG_DATA_HOME", "relative", 1);
    setenv("HOME", "/home/u", 1);
    EXPECT_EQ(Library::defaultRoot(), "/home/u/.local/share/Velko/Recordings");
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(Library::defaultRoot(), "/home/u/.local/share/Velko/Recordings");
    if (savedData)
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    if (savedHome)
        setenv("HOME", home.c_str(), 1);
}

TEST(LibraryTest, BundleNamesUseUpperCaseIds)
{
    Library library("/r");
    EXPECT_EQ(library.bundle(*Uuid::parse(idA)).url(), "/r/AAAAAAAA-0000-4000-8000-000000000001.velko");
}

TEST(LibraryTest, NewBundleCreatesTheMissingRoot)
{
    TempDir dir;
    Library library(dir.path() / "a" / "Recordings");
    EXPECT_TRUE(library.list().empty());
    ProjectBundle bundle = library.newBundle(*Uuid::parse(idA));
    EXPECT_TRUE(std::filesystem::is_directory(bundle.cursorsURL()));
    // A file standing where the root should be makes creation fail.
    Library blocked(dir.path() / "file" / "Recordings");
    writeText(dir.path() / "file", "x");
    EXPECT_THROW(blocked.newBundle(*Uuid::parse(idA)), Error);
}

TEST(LibraryTest, TheRootIsPrivateAndAnOldOneIsTightenedOnce)
{
    namespace fs = std::filesystem;
    const auto mode = [](const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; };
    TempDir dir;
    const mode_t saved = ::umask(022);
    Library fresh(dir.path() / "new" / "Recordings");
    fresh.newBundle(*Uuid::parse(idA));
    EXPECT_EQ(mode(fresh.root()), fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(fresh.root() / ".permissions-tightened")) << "nothing to remember";

    // A root an earlier version made with the umask's 0755.
    Library old(dir.path() / "old" / "Recordings");
    fs::create_directories(old.root() / "AAAAAAAA-0000-4000-8000-000000000001.velko");
    fs::permissions(old.root(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                    fs::perms::others_read | fs::perms::others_exec);
    old.newBundle(*Uuid::parse(idB));
    EXPECT_EQ(mode(old.root()), fs::perms::owner_all);
    EXPECT_NE(mode(old.root() / "AAAAAAAA-0000-4000-8000-000000000001.velko") & fs::perms::others_read,
              fs::perms::none)
        << "only the root changes";
    // Opened again by the user on purpose: left alone from now on.
    fs::permissions(old.root(), fs::perms::group_read | fs::perms::group_exec, fs::perm_options::add);
    old.newBundle(*Uuid::parse(idC));
    EXPECT_EQ(mode(old.root()), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_EQ(old.list().size(), 0u) << "the marker is no recording";
    ::umask(saved);
}

TEST(LibraryTest, ListsReadableBundlesNewestFirst)
{
    TempDir dir;
    Library library(dir.path());
    put(library, project(idA, 1000)); // Monday
    put(library, project(idB, 3000)); // Wednesday
    put(library, project(idC, 2000)); // Tuesday
    std::filesystem::create_directories(dir.path() / "ABC.velko");
    writeText(dir.path() / "notes.velko", "x");
    writeText(dir.path() / "x.VELKO" / "project.json", encodeProject(project(idA, 5000)));
    writeText(dir.path() / "bad.velko" / "project.json", "{");
    writeText(
        dir.path() / "baddate.velko" / "project.json",
        R"({"id":"aaaaaaaa-0000-4000-8000-000000000009","duration":1,"pixelWidth":1,"pixelHeight":1,)"
        R"("source":{"kind":"video","rect":{"x":0,"y":0,"width":1,"height":1},"scale":1},"createdAt":"x"})");

    auto entries = library.list();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].project.id.upperString().substr(0, 8), "BBBBBBBB");
    EXPECT_EQ(entries[1].project.id.upperString().substr(0, 8), "CCCCCCCC");
    EXPECT_EQ(entries[2].project.id.upperString().substr(0, 8), "AAAAAAAA");
    EXPECT_EQ(entries[0].bundle, library.bundle(*Uuid::parse(idB)));

    // The location comes from the directory name, not the id inside.
    writeText(dir.path() / "other.velko" / "project.json", encodeProject(project(idA, 9000)));
    EXPECT_EQ(library.list()[0].bundle.url(), dir.path() / "other.velko");
}

TEST(LibraryTest, EqualDatesKeepListingOrder)
{
    TempDir dir;
    Library library(dir.path());
    put(library, project(idA, 1000));
    put(library, project(idB, 1000));
    std::vector<std::string> listing;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path()))
        listing.push_back(entry.path().filename().string());
    auto entries = library.list();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].bundle.url().filename().string(), listing[0]);
    EXPECT_EQ(entries[1].bundle.url().filename().string(), listing[1]);
}

TEST(LibraryTest, CleanupTrashesOnlyOldUnstarredRecordings)
{
    const char* data = std::getenv("XDG_DATA_HOME");
    ASSERT_TRUE(data) << "the test main sets XDG_DATA_HOME";
    Library library(std::filesystem::path(data) / "Velko" / "Recordings");
    const Date now = Date(seconds(100 * 86400));
    const std::int64_t cutoff = 100 * 86400 - 7 * 86400;
    Project exact = project(idA, cutoff);
    Project older = project(idB, 0);
    older.createdAt = Date(seconds(cutoff)) - milliseconds(1);
    Project starred = project(idC, 0, true);
    put(library, exact);
    put(library, older);
    put(library, starred);

    EXPECT_EQ(library.cleanup(0, now), 0);
    EXPECT_EQ(library.cleanup(-3, now), 0);
    EXPECT_EQ(library.cleanup(INT64_MAX, now), 0);
    EXPECT_EQ(library.list().size(), 3u);

    EXPECT_EQ(library.cleanup(7, now), 1);
    auto left = library.list();
    ASSERT_EQ(left.size(), 2u);
    EXPECT_FALSE(std::filesystem::exists(library.bundle(older.id).url()));
    const auto trashed =
        std::filesystem::path(data) / "Trash" / "files" / library.bundle(older.id).url().filename();
    EXPECT_TRUE(std::filesystem::exists(trashed / "project.json")); // recoverable, not deleted

    library.trash(library.bundle(exact.id));
    EXPECT_EQ(library.list().size(), 1u);
    EXPECT_THROW(library.trash(library.bundle(older.id)), Error); // already gone
}
