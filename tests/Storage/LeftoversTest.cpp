#include "Storage/Leftovers.h"

#include "Storage/AsideFile.h"
#include "Storage/ProjectBundle.h"
#include "TempDir.h"

#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

using namespace VelkoCore;
namespace fs = std::filesystem;

namespace {

// A child process that makes scratch entries and then either dies without cleaning up (kill -9
// leaves the same) or lives on, holding them, until release().
class Owner {
public:
    Owner(const std::function<void()>& make, bool live)
    {
        int ready[2], hold[2];
        EXPECT_EQ(::pipe(ready), 0);
        EXPECT_EQ(::pipe(hold), 0);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(ready[0]);
            ::close(hold[1]);
            make();
            char byte = 1;
            (void)!::write(ready[1], &byte, 1);
            if (live)
                (void)!::read(hold[0], &byte, 1); // until the parent closes its end
            ::_exit(0);                           // no destructors: nothing is cleaned up
        }
        ::close(ready[1]);
        ::close(hold[0]);
        hold_ = hold[1];
        char byte = 0;
        EXPECT_EQ(::read(ready[0], &byte, 1), 1);
        ::close(ready[0]);
        if (!live)
            release();
    }
    ~Owner() { release(); }
    void release()
    {
        if (hold_ >= 0)
            ::close(hold_);
        hold_ = -1;
        if (pid_ > 0)
            ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    int hold_ = -1;
};

std::vector<std::string> names(const fs::path& dir)
{
    std::vector<std::string> out;
    for (const auto& entry : fs::directory_iterator(dir))
        out.push_back(entry.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

void age(const fs::path& path, int seconds)
{
    timeval times[2];
    ::gettimeofday(&times[0], nullptr);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ::utimes(path.c_str(), times);
}

} // namespace

TEST(LeftoversTest, AsideFilesOfDeadRunsAreSweptAndLiveOnesKept)
{
    TempDir dir;
    const fs::path out = dir.path() / "out.mp4";
    Owner dead([&] { new AsideFile(out); }, false);
    Owner live([&] { new AsideFile(out); }, true);
    ASSERT_EQ(names(dir.path()).size(), 2u);

    // Names this process did not make with a lock: an earlier version's, malformed tags, a link,
    // and one tagged with the live pid but unlocked and fresh (a run between create and lock).
    const std::string livePid = std::to_string(live.pid());
    const std::vector<std::string> kept = {".out.mp4.66d3b5e5.tmp", ".out.mp4.p1-zzzzzzzz.tmp",
                                           ".out.mp4.p" + livePid + "-0000000a.tmp",
                                           "out.mp4.p1-00000000.tmp"};
    for (const std::string& name : kept)
        writeText(dir.path() / name, "x");
    fs::create_symlink(out, dir.path() / ".out.mp4.p1-00000000.tmp");
    // Unlocked, tagged with a live pid, untouched for two hours: the pid was reused.
    writeText(dir.path() / (".out.mp4.p" + livePid + "-0000000b.tmp"), "x");
    age(dir.path() / (".out.mp4.p" + livePid + "-0000000b.tmp"), 7200);

    Leftovers::sweepAsideFiles(dir.path());
    std::vector<std::string> left = names(dir.path());
    std::vector<std::string> expected = kept;
    expected.push_back(".out.mp4.p1-00000000.tmp");
    for (const std::string& name : left)
        if (name.starts_with(".out.mp4.p" + livePid + "-") &&
            name != ".out.mp4.p" + livePid + "-0000000a.tmp")
            expected.push_back(name); // the live run's own file
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(left, expected);
    EXPECT_EQ(left.size(), kept.size() + 2);

    live.release();
    Leftovers::sweepAsideFiles(dir.path());
    // Its owner is gone now, and with it the unlocked file tagged with its pid.
    EXPECT_EQ(names(dir.path()).size(), kept.size());
}

TEST(LeftoversTest, ScratchLibrariesAreNeverListedAndOnlyDeadOnesAreSwept)
{
    TempDir dir;
    const Library library(dir.path() / "Recordings");
    Project project;
    project.id = Uuid::random();
    const auto fill = [&](const Library& scratch) {
        scratch.newBundle(project.id).save(project);
        writeText(scratch.bundle(project.id).url() / "capture.mp4", std::string(1000, 'x'));
    };
    // The live one first: making a scratch library sweeps the dead ones already there.
    Owner live([&] { fill((new Leftovers::ScratchLibrary(library))->library()); }, true);
    Owner dead([&] { fill((new Leftovers::ScratchLibrary(library))->library()); }, false);
    library.newBundle(Uuid::random()).save(project); // a real recording
    ASSERT_EQ(names(library.root()).size(), 3u);
    EXPECT_EQ(library.list().size(), 1u) << "complete imports inside scratch folders stay unlisted";

    Leftovers::sweepScratchLibraries(library);
    const std::vector<std::string> left = names(library.root());
    ASSERT_EQ(left.size(), 2u);
    EXPECT_TRUE(left[0].starts_with(".convert-p" + std::to_string(live.pid()) + "-")) << left[0];
    EXPECT_TRUE(left[1].ends_with(".velko"));

    live.release();
    {
        // Making a scratch library sweeps first; releasing it removes it.
        const Leftovers::ScratchLibrary mine(library);
        fill(mine.library());
        EXPECT_EQ(names(library.root()).size(), 2u);
    }
    EXPECT_EQ(names(library.root()).size(), 1u);
}

TEST(LeftoversTest, TheAbruptExitRemovesWhatIsRegistered)
{
    TempDir dir;
    AsideFile output(dir.path() / "out.gif");
    const Library library(dir.path() / "Recordings");
    const Leftovers::ScratchLibrary scratch(library);
    library.newBundle(Uuid::random()); // not registered: a recording stays
    writeText(dir.path() / "kept", "x");
    Leftovers::removeAtAbruptExit(dir.path() / "kept");
    Leftovers::keepAtAbruptExit(dir.path() / "kept");
    ASSERT_EQ(names(dir.path()).size(), 3u);
    ASSERT_EQ(names(library.root()).size(), 2u);

    Leftovers::removeRegisteredNow();
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"Recordings", "kept"}));
    EXPECT_EQ(names(library.root()).size(), 1u);
}
