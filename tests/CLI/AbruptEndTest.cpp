// Runs that end without unwinding (kill -9, a second Ctrl-C) and what the next run finds: nothing
// listed, nothing of theirs left once a later run has swept, and a live run's files untouched.
#include "CommandRunner.h"
#include "Fixtures.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

using namespace VelkoTest;

namespace {

struct AbruptEndTest : CommandTest {
    void SetUp() override
    {
        CommandTest::SetUp();
        makeMovie(work / "long.mp4", "testsrc2=size=640x360:rate=30", 12);
        makeMovie(work / "clip.mp4", "testsrc2=size=160x120:rate=10", 0.3);
    }
    // The aside files of an output in the work folder (".out.mp4.<tag>.tmp").
    std::vector<fs::path> aside(const std::string& output) const
    {
        return filesStartingWith(work, "." + output + ".");
    }
    std::vector<fs::path> scratch() const { return filesStartingWith(env.library(), ".convert-"); }
    // A long MP4 export; `whileWriting` runs once its output file is being written.
    CommandResult longExport(const std::vector<std::string>& args, const std::string& output,
                             const std::function<void(pid_t)>& whileWriting)
    {
        bool done = false;
        std::vector<std::string> all = args;
        for (const char* option : {"--format", "mp4", "--fps", "30", "-o"})
            all.push_back(option);
        all.push_back(output);
        return velko(all, [&](pid_t pid, const std::string&) {
            if (!done && !aside(output).empty()) {
                done = true;
                whileWriting(pid);
            }
        });
    }
};

} // namespace

TEST_F(AbruptEndTest, AKilledConvertIsNeverListedAndTheNextRunSweepsIt)
{
    bool killed = false;
    const CommandResult r = longExport({"convert", "long.mp4"}, "out.mp4", [&](pid_t pid) {
        kill(pid, SIGKILL);
        killed = true;
    });
    ASSERT_TRUE(killed) << r.err;
    EXPECT_EQ(r.status, 128 + SIGKILL);
    ASSERT_EQ(scratch().size(), 1u);
    ASSERT_EQ(aside("out.mp4").size(), 1u);
    EXPECT_EQ(env.libraryEntries(), 1u);
    const CommandResult list = velko({"list"});
    EXPECT_EQ(list.status, 0);
    EXPECT_EQ(list.out, "") << "a half-made import is no recording";

    const CommandResult next = velko({"convert", "clip.mp4", "--format", "mp4", "-o", "out.mp4"});
    ASSERT_EQ(next.status, 0) << next.err;
    EXPECT_EQ(env.libraryEntries(), 0u);
    EXPECT_TRUE(filesStartingWith(work, ".").empty());
    EXPECT_TRUE(fs::is_empty(env.tmp()));
}

TEST_F(AbruptEndTest, ALiveRunsFilesAreNotSwept)
{
    std::atomic<pid_t> running{0};
    CommandResult first;
    std::thread live([&] {
        first = longExport({"convert", "long.mp4"}, "a.mp4", [&](pid_t pid) { running = pid; });
    });
    for (int i = 0; i < 3000 && running == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_NE(running.load(), 0);
    const std::vector<fs::path> itsAside = aside("a.mp4");
    const std::vector<fs::path> itsScratch = scratch();

    // Sweeps the library folder and the output folder the live run works in.
    const CommandResult other = velko({"convert", "clip.mp4", "--format", "mp4", "-o", "b.mp4"});
    EXPECT_EQ(other.status, 0) << other.err;
    for (const fs::path& path : itsAside)
        EXPECT_TRUE(fs::exists(path)) << path;
    for (const fs::path& path : itsScratch)
        EXPECT_TRUE(fs::exists(path / ".")) << path;
    EXPECT_EQ(itsAside.size(), 1u);
    EXPECT_EQ(itsScratch.size(), 1u);

    kill(running, SIGTERM);
    live.join();
    EXPECT_EQ(first.status, 1) << first.err;
    EXPECT_EQ(env.libraryEntries(), 0u);
    EXPECT_TRUE(filesStartingWith(work, ".").empty());
}

TEST_F(AbruptEndTest, ASecondInterruptStillLeavesNothingBehind)
{
    const VelkoCore::ProjectBundle bundle =
        makeBundle(env.library(), work / "long.mp4", movieProject(640, 360, 12));
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"convert", {"convert", "long.mp4"}},
        {"export", {"export", bundle.url().string()}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bool sent = false;
        // Two different signals, so that neither is merged into the other while pending: the
        // second finds cancellation under way and ends the process without unwinding.
        const CommandResult r = longExport(c.args, "out.mp4", [&](pid_t pid) {
            kill(pid, SIGINT);
            kill(pid, SIGTERM);
            sent = true;
        });
        ASSERT_TRUE(sent) << r.err;
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.ends_with("\n错误：已取消\n")) << r.err;
        EXPECT_FALSE(fs::exists(work / "out.mp4"));
        EXPECT_TRUE(filesStartingWith(work, ".").empty());
        EXPECT_TRUE(fs::is_empty(env.tmp()));
        EXPECT_TRUE(scratch().empty());
        EXPECT_EQ(filesStartingWith(env.library(), "").size(), 2u)
            << "the recording and the tightening marker";
        EXPECT_TRUE(fs::exists(bundle.projectURL()));
    }
}

TEST_F(AbruptEndTest, SignalsAfterTheOutputIsWrittenChangeNothing)
{
    // Standard output is a pipe filled to the brim, so the run stops in the write of its result
    // line, after the output file is in place, for as long as the test does not read.
    int ends[2];
    ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    const VelkoCore::UniqueFd reader(ends[0]);
    VelkoCore::UniqueFd writer(ends[1]);
    ::fcntl(writer.get(), F_SETFL, O_NONBLOCK);
    const std::string filler(4096, 'x');
    std::size_t filled = 0;
    for (ssize_t n; (n = ::write(writer.get(), filler.data(), filler.size())) > 0;)
        filled += static_cast<std::size_t>(n);
    ASSERT_EQ(errno, EAGAIN);
    ::fcntl(writer.get(), F_SETFL, 0);

    SpawnOptions options;
    options.directory = work;
    options.input = Stream::null();
    options.output = Stream::null();
    options.keepOpen = {writer.get()};
    const std::string fd = std::to_string(writer.get());
    Process velko =
        spawn({"/bin/bash", "-c", "exec \"$0\" convert clip.mp4 -o out.gif >&" + fd + " " + fd + ">&-",
               VELKO_CLI_PATH},
              env.variables(), options);
    writer.reset();
    ASSERT_TRUE(velko.started());
    // The carriage return after the last display comes once the output is committed.
    std::optional<int> early;
    while (!velko.err().ends_with("导出中 100%\r") && !early)
        early = velko.waitFor(std::chrono::milliseconds(200));
    ASSERT_FALSE(early) << velko.err();
    // Twice, as a user insisting on Ctrl-C would: the second would end a run still cancelling.
    kill(velko.pid(), SIGINT);
    kill(velko.pid(), SIGTERM);
    // Time for a run that still listened to end itself; one that does not waits for the reader.
    early = velko.waitFor(std::chrono::seconds(2));
    std::string out;
    std::thread drain([&] {
        char buffer[4096];
        for (ssize_t n; (n = ::read(reader.get(), buffer, sizeof buffer)) > 0;)
            out.append(buffer, static_cast<std::size_t>(n));
    });
    const int status = early ? *early : velko.wait();
    drain.join();
    EXPECT_EQ(status, 0) << velko.err();
    EXPECT_EQ(velko.err().find("错误"), std::string::npos) << velko.err();
    ASSERT_GE(out.size(), filled);
    EXPECT_TRUE(out.substr(filled).starts_with("✓ " + (work / "out.gif").string())) << out.substr(filled);
    EXPECT_EQ(decodeGIF(work / "out.gif").frames, 3);
}
