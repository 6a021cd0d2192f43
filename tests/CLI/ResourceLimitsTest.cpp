// The executable at the edges of what the system and the bundle allow: a file-size limit, few
// descriptors, a bundle whose movie is no file, sizes no frame can have. Each fails with one
// error line and leaves nothing behind.
#include "CommandRunner.h"
#include "Fixtures.h"

#include "Model/ProjectJSON.h"
#include "Storage/ProjectBundle.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace VelkoTest;

namespace {

const std::string cli = VELKO_CLI_PATH;

struct ResourceLimitsTest : CommandTest {
    // A bash command line run in the work folder with the test's environment; its exit status.
    int shell(const std::string& line)
    {
        std::string command = "cd " + quoted(work) + " && env -i";
        for (const std::string& variable : env.variables())
            command += " " + quoted(fs::path(variable));
        return shellStatus(command + " bash -c " +
                           quoted(fs::path("cli=" + quoted(fs::path(cli)) + "; " + line)));
    }
    // Nothing of a run is left: no aside file beside the output, no frame file, no scratch library.
    void expectNothingLeft()
    {
        EXPECT_TRUE(filesStartingWith(work, ".").empty());
        EXPECT_TRUE(filesStartingWith(env.tmp(), "velko-frames-").empty());
        EXPECT_EQ(env.libraryEntries(), 0u);
    }
};

} // namespace

TEST_F(ResourceLimitsTest, AFileSizeLimitIsAWriteErrorLikeAnyOther)
{
    makeMovie(work / "clip.mp4", "testsrc2=size=320x240:rate=30", 2);
    // 100 blocks of 1 KiB: the GIF (about 300 kB) outgrows it; the movie is linked, not copied.
    const int status =
        shell("ulimit -f 100; \"$cli\" convert clip.mp4 -o out.gif --fps 30 --quality 1 2>err.txt");
    EXPECT_EQ(status, 1);
    const std::string err = readAll(work / "err.txt");
    EXPECT_TRUE(err.ends_with("错误：无法写入「" + (work / "out.gif").string() + "」：File too large\n"))
        << err;
    EXPECT_FALSE(fs::exists(work / "out.gif"));
    fs::remove(work / "err.txt");
    expectNothingLeft();
}

TEST_F(ResourceLimitsTest, FewDescriptorsLeaveNoScratchLibrary)
{
#ifdef __SANITIZE_ADDRESS__
    // The sanitizers' runtime opens a pipe of its own to check memory it reports on; at the limit
    // where ours are used up it cannot, and it reports a fault that is not there.
    GTEST_SKIP() << "needs descriptors the sanitizer runtime takes too";
#endif
    makeMovie(work / "clip.mp4", "testsrc2=size=160x120:rate=10", 1);
    // From too few to start the import up to enough to finish: every run that fails says so
    // and leaves the library empty.
    int failures = 0;
    for (int limit = 5; limit <= 12; ++limit) {
        SCOPED_TRACE(limit);
        const CommandResult r =
            runCommand("/usr/bin/prlimit",
                       {"--nofile=" + std::to_string(limit), cli, "convert", "clip.mp4", "-o", "out.gif"},
                       work, env.variables());
        if (r.status != 0) {
            ++failures;
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
            EXPECT_NE(r.err.find("错误："), std::string::npos) << r.err;
        }
        EXPECT_EQ(env.libraryEntries(), 0u);
        EXPECT_TRUE(filesStartingWith(work, ".").empty());
    }
    EXPECT_GT(failures, 0);
    EXPECT_EQ(decodeGIF(work / "out.gif").frames, 10); // the last limit was enough
}

TEST_F(ResourceLimitsTest, ExportRefusesABundleMovieThatIsNotARegularFileWithoutWaiting)
{
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        std::string reason;
    };
    const Case cases[] = {
        {"a FIFO with no writer", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         "不是普通文件"},
        {"a link to an endless device", [](const fs::path& p) { fs::create_symlink("/dev/zero", p); },
         "不是普通文件"},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const VelkoCore::Project project = movieProject(160, 120, 1);
        VelkoCore::ProjectBundle bundle(dir.path() / "bundles" / (project.id.upperString() + ".velko"));
        bundle.createDirectories();
        bundle.save(project);
        c.make(bundle.captureURL());
        // timeout(1) ends a run that hangs in open(2): SIGKILL, since the hang ignores one SIGTERM.
        const CommandResult r = runCommand(
            "/usr/bin/timeout", {"-s", "KILL", "30", cli, "export", bundle.url().string(), "-o", "out.gif"},
            work, env.variables());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "错误：读取视频失败：" + c.reason + "\n");
        EXPECT_FALSE(fs::exists(work / "out.gif"));
        expectNothingLeft();
    }
}

TEST_F(ResourceLimitsTest, SizesNoFrameCanHaveFailBeforeAnyWork)
{
    makeMovie(work / "clip.mp4", "testsrc2=size=160x120:rate=10", 1);
    struct Case {
        const char* field;
        std::int64_t width, height;
        std::string value;
    };
    const Case cases[] = {
        {"pixelWidth", 1'000'000'000'000, 120, "1000000000000"},
        {"pixelHeight", 160, 40'000, "40000"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.field);
        VelkoCore::Project project = movieProject(160, 120, 1);
        project.pixelWidth = c.width;
        project.pixelHeight = c.height;
        project.exportSettings.sizeScale = 1;
        const VelkoCore::ProjectBundle bundle =
            makeBundle(dir.path() / "bundles", work / "clip.mp4", project);
        for (const char* format : {"gif", "mp4"}) {
            const CommandResult r = velko({"export", bundle.url().string(), "--format", format, "-o", "out"});
            EXPECT_EQ(r.status, 1);
            // No progress: nothing was rendered.
            EXPECT_EQ(r.err, std::string("错误：工程里的 ") + c.field + " 为 " + c.value +
                                 "，超出能导出的尺寸（每边最多 32767 像素）\n");
            EXPECT_FALSE(fs::exists(work / "out"));
        }
    }
}
