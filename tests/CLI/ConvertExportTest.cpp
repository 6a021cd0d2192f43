#include "CommandRunner.h"
#include "Fixtures.h"

#include "Storage/ProjectBundle.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <regex>

using namespace VelkoTest;

namespace {

const std::string cli = VELKO_CLI_PATH;

struct ConvertExportTest : CommandTest {
    // A bash command line run in the work folder with the test's environment; its exit status.
    int shell(const std::string& line)
    {
        std::string command = "cd " + quoted(work) + " && env -i";
        for (const std::string& variable : env.variables())
            command += " " + VelkoTest::quoted(fs::path(variable));
        return shellStatus(
            command + " bash -c " +
            VelkoTest::quoted(fs::path("cli=" + VelkoTest::quoted(fs::path(cli)) + "; " + line)));
    }
    // A movie with motion in every frame, so that no GIF frame folds into another.
    fs::path movie(const std::string& name = "clip.mp4", const std::string& size = "320x240",
                   double seconds = 1)
    {
        return makeMovie(work / name, "testsrc2=size=" + size + ":rate=30", seconds);
    }
};

// The decades drawn on standard error, in order.
std::vector<int> progressDisplays(const std::string& err)
{
    std::vector<int> out;
    const std::regex display("\r导出中 ([0-9]+)%");
    for (auto it = std::sregex_iterator(err.begin(), err.end(), display); it != std::sregex_iterator(); ++it)
        out.push_back(std::stoi((*it)[1]));
    return out;
}

} // namespace

TEST_F(ConvertExportTest, ConvertWritesAGIFNextToTheMovieWithProgressAndResultLine)
{
    const fs::path input = movie();
    const std::string before = readAll(input);
    const CommandResult r = velko({"convert", "clip.mp4"});
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path output = work / "clip.gif";
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("✓ " + output.string() + "  [0-9.]+ (kB|MB)  [0-9]+\\.[0-9] 秒\n")))
        << r.out;

    // One display per decade, rising to 100 %, then a carriage return for the next line.
    const std::vector<int> decades = progressDisplays(r.err);
    ASSERT_FALSE(decades.empty()) << r.err;
    EXPECT_EQ(decades.back(), 100);
    for (std::size_t i = 1; i < decades.size(); ++i)
        EXPECT_NE(decades[i] / 10, decades[i - 1] / 10);
    EXPECT_GE(decades.front(), 10);
    EXPECT_EQ(r.err.back(), '\r');

    // The import defaults: 15 fps, the movie's own size (its longer side is under 720).
    const DecodedGIF gif = decodeGIF(output);
    EXPECT_EQ(gif.width, 320);
    EXPECT_EQ(gif.height, 240);
    EXPECT_EQ(gif.frames, 15);
    EXPECT_FALSE(gif.globalPalette);
    EXPECT_EQ(gif.loopCount, 0);
    EXPECT_EQ(readAll(input), before);
    EXPECT_EQ(env.libraryEntries(), 0u);
    // Recordings show the user's screen: the library folder is the user's alone.
    EXPECT_EQ(fs::status(env.library()).permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(ConvertExportTest, ConvertScalesLargeMoviesToThe720PixelDefault)
{
    movie("wide.mp4", "1440x480", 0.2);
    const CommandResult r = velko({"convert", "wide.mp4", "--fps", "5"});
    ASSERT_EQ(r.status, 0) << r.err;
    const DecodedGIF gif = decodeGIF(work / "wide.gif");
    EXPECT_EQ(gif.width, 720);
    EXPECT_EQ(gif.height, 240);
}

TEST_F(ConvertExportTest, DefaultNamesComeFromTheTitleAndFormat)
{
    fs::create_directories(work / "in");
    movie("in/clip.mp4", "160x120", 0.3);
    const CommandResult r =
        velko({"convert", "in/clip.mp4", "--patch", R"({"title":"a/b"})", "--format", "apng"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(work / "in" / "a-b.png"));
    EXPECT_EQ(capture("ffprobe -v error -select_streams v:0 -show_entries stream=codec_name -of csv=p=0 " +
                      quoted(work / "in" / "a-b.png")),
              "apng\n");
    EXPECT_EQ(env.libraryEntries(), 0u);
}

TEST_F(ConvertExportTest, SizeTargetSuffixAndWarning)
{
    movie("clip.mp4", "320x240", 3);
    const CommandResult plain = velko({"convert", "clip.mp4", "-o", "plain.gif"});
    ASSERT_EQ(plain.status, 0) << plain.err;
    const auto bytes = static_cast<std::int64_t>(fs::file_size(work / "plain.gif"));

    // 10 % over: the frame rate alone goes down, one step at least, until the file fits.
    const CommandResult mild =
        velko({"convert", "clip.mp4", "-o", "mild.gif", "--max-size", std::to_string(bytes * 9 / 10)});
    ASSERT_EQ(mild.status, 0) << mild.err;
    EXPECT_TRUE(std::regex_match(
        mild.out,
        std::regex("✓ " + (work / "mild.gif").string() +
                   "  [0-9.]+ kB  [0-9]+\\.[0-9] 秒  （为满足目标大小：1[1-4] fps，1\\.00×，画质 80）\n")))
        << mild.out;
    EXPECT_LE(static_cast<std::int64_t>(fs::file_size(work / "mild.gif")), bytes * 9 / 10);

    // Out of reach: seven attempts down to 10 fps, quality 0.5 and the 16-pixel floor, then the warning.
    // Six seconds, so that even the floor's frames take more than the smallest target allowed.
    movie("long.mp4", "320x240", 6);
    const CommandResult far = velko({"convert", "long.mp4", "--max-size", "10kB", "-o", "small.gif"});
    ASSERT_EQ(far.status, 0) << far.err;
    const std::string result =
        "✓ " + (work / "small.gif").string() +
        "  [0-9.]+ kB  [0-9]+\\.[0-9] 秒  （为满足目标大小：10 fps，0\\.[0-9]{2}×，画质 50）\n";
    EXPECT_TRUE(
        std::regex_match(far.out, std::regex(result + "⚠️ 压到最低仍超过目标大小 10 kB\n")))
        << far.out;
    const DecodedGIF gif = decodeGIF(work / "small.gif");
    EXPECT_EQ(gif.width, 16);
    EXPECT_EQ(gif.height, 16);
}

TEST_F(ConvertExportTest, ConvertFailuresPrintOneErrorLineAndLeaveAnEmptyLibrary)
{
    {
        std::ofstream text(work / "notes.mp4");
        text << "not a movie\n";
    }
    makeMovie(work / "tone.m4a", "sine=frequency=440", 0.5, "-c:a aac");
    movie("clip.mp4", "160x120", 0.3);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string messagePattern;
    };
    const Case cases[] = {
        {"not a movie", {"convert", "notes.mp4"}, "错误：读取视频失败：.+"},
        {"audio only", {"convert", "tone.m4a"}, "错误：文件里没有视频画面"},
        {"missing file", {"convert", "missing.mp4"}, "错误：.+"},
        {"no operand", {"convert"}, "错误：请给出视频路径"},
        // The import succeeds, the export cannot write: the imported bundle must still go.
        // (The progress display stays on the line, as it was when the export failed.)
        {"export fails",
         {"convert", "clip.mp4", "-o", "no/such/dir/out.gif"},
         "(\r导出中 [0-9]+%)*错误：无法写入.+"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const CommandResult r = velko(c.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_TRUE(std::regex_match(r.err, std::regex(c.messagePattern + "\n"))) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
        EXPECT_EQ(env.libraryEntries(), 0u);
        EXPECT_TRUE(filesStartingWith(env.tmp(), "velko-frames-").empty());
    }
}

TEST_F(ConvertExportTest, ConvertRefusesToOverwriteItsInput)
{
    const fs::path input = movie();
    makeMovie(work / "anim.gif", "testsrc2=size=64x48:rate=10", 0.3, "");
    fs::create_symlink(input, work / "link.mp4");
    fs::create_hard_link(input, work / "hard.mp4");
    const std::string movieBytes = readAll(input);
    const std::string gifBytes = readAll(work / "anim.gif");
    const std::vector<std::vector<std::string>> cases = {
        {"convert", "clip.mp4", "--format", "mp4"},
        {"convert", "anim.gif"},
        {"convert", "clip.mp4", "-o", "clip.mp4"},
        {"convert", "clip.mp4", "-o", "./sub/../clip.mp4"},
        {"convert", "clip.mp4", "-o", "link.mp4"},
        {"convert", "clip.mp4", "-o", "hard.mp4"},
        {"convert", "link.mp4", "-o", "clip.mp4"},
        {"convert", "clip.mp4", "--patch", R"({"title":"clip","format":"mp4"})"},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        const CommandResult r = velko(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(std::regex_match(r.err, std::regex("错误：输出文件就是输入的视频：.+\n"))) << r.err;
        EXPECT_EQ(readAll(input), movieBytes);
        EXPECT_EQ(readAll(work / "anim.gif"), gifBytes);
        // Refused before the import: the library was never even created.
        EXPECT_FALSE(fs::exists(env.library()));
    }
}

TEST_F(ConvertExportTest, ExportUsesOptionsForThisExportOnly)
{
    const fs::path input = movie("source.mp4", "160x120", 1);
    VelkoCore::Project project = movieProject(160, 120, 1);
    project.title = "a/b";
    const VelkoCore::ProjectBundle bundle = makeBundle(env.library(), input, project);
    const std::string stored = readAll(bundle.projectURL());
    const std::string prefix = project.id.upperString().substr(0, 8);

    const CommandResult r = velko({"export", prefix, "--fps", "10", "-o", "ten.gif"});
    ASSERT_EQ(r.status, 0) << r.err;
    const DecodedGIF gif = decodeGIF(work / "ten.gif");
    EXPECT_EQ(gif.frames, 10);
    for (int delay : gif.delays)
        EXPECT_EQ(delay, 10);
    EXPECT_EQ(readAll(bundle.projectURL()), stored);

    // Default name in the working directory: the title with "/" made "-", and the format's extension.
    const CommandResult png = velko({"export", prefix, "--format", "apng"});
    ASSERT_EQ(png.status, 0) << png.err;
    EXPECT_TRUE(fs::exists(work / "a-b.png"));
    EXPECT_EQ(readAll(bundle.projectURL()), stored);
}

TEST_F(ConvertExportTest, WebPFromConvertEditAndExport)
{
    movie("clip.mp4", "320x240", 1);
    const CommandResult r = velko({"convert", "clip.mp4", "--format", "WEBP", "--loop", "pingpong"});
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path output = work / "clip.webp";
    EXPECT_TRUE(std::regex_match(
        r.out, std::regex("✓ " + output.string() + "  [0-9.]+ (kB|MB)  [0-9]+\\.[0-9] 秒\n")))
        << r.out;
    const WebPFacts facts = webpFacts(output);
    EXPECT_EQ(facts.width, 320);
    EXPECT_EQ(facts.height, 240);
    EXPECT_EQ(facts.loopCount, 0);
    // 15 frames forward and 13 back (the turning points are not shown twice), 1/15 s each.
    EXPECT_EQ(facts.frames.size(), 28u);
    EXPECT_NEAR(facts.totalDuration(), 28 * 1000.0 / 15, 1);
    EXPECT_EQ(env.libraryEntries(), 0u);

    // edit stores the format; export then names its file after it.
    VelkoCore::Project project = movieProject(320, 240, 1);
    project.title = "a/b";
    const VelkoCore::ProjectBundle bundle = makeBundle(env.library(), work / "clip.mp4", project);
    const std::string prefix = project.id.upperString().substr(0, 8);
    ASSERT_EQ(velko({"edit", prefix, "--format", "webp", "--patch", R"({"loopCount":2})"}).status, 0);
    EXPECT_EQ(bundle.loadProject().exportSettings.format, VelkoCore::ExportFormat::webp);
    const CommandResult exported = velko({"export", prefix, "--fps", "5"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    const WebPFacts five = webpFacts(work / "a-b.webp");
    EXPECT_EQ(five.loopCount, 2);
    EXPECT_EQ(five.frames.size(), 5u);
    for (const WebPFacts::Frame& frame : five.frames)
        EXPECT_EQ(frame.duration, 200);
}

TEST_F(ConvertExportTest, InterruptedConvertLeavesNothingBehind)
{
    movie("long.mp4", "640x360", 12);
    // SIGHUP is the terminal going away: the same cancellation, not a death halfway.
    for (const int signal : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(signal);
        bool sent = false;
        const CommandResult r = velko({"convert", "long.mp4", "--fps", "30", "--quality", "1"},
                                      [&](pid_t pid, const std::string& err) {
                                          if (!sent && err.find("导出中") != std::string::npos) {
                                              kill(pid, signal);
                                              sent = true;
                                          }
                                      });
        ASSERT_TRUE(sent) << r.err;
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.size() >= 1 &&
                    r.err.rfind("错误：已取消\n") == r.err.size() - std::string("错误：已取消\n").size())
            << r.err;
        // The display has no line feed of its own; the error line must not be glued to it.
        EXPECT_TRUE(std::regex_match(r.err, std::regex("(\r导出中 [0-9]+%)+\n错误：已取消\n"))) << r.err;
        EXPECT_FALSE(fs::exists(work / "long.gif"));
        EXPECT_TRUE(filesStartingWith(work, ".").empty());
        EXPECT_TRUE(filesStartingWith(env.tmp(), "velko-frames-").empty());
        EXPECT_EQ(env.libraryEntries(), 0u);
    }
}

TEST_F(ConvertExportTest, UnusableOutputAndTemporaryFoldersFailBeforeAnyWork)
{
    movie("clip.mp4", "160x120", 0.5);
    const VelkoCore::ProjectBundle bundle =
        makeBundle(dir.path() / "bundles", work / "clip.mp4", movieProject(160, 120, 0.5));
    {
        std::ofstream file(work / "file");
        file << "x";
    }
    const std::string missingTmp = (dir.path() / "no-tmp").string();
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string tmpdir; // empty: the test's own
        std::string err;
    };
    const Case cases[] = {
        {"convert, missing folder",
         {"convert", "clip.mp4", "-o", "no/such/dir/x.gif"},
         "",
         "错误：无法写入「" + (work / "no/such/dir/x.gif").string() + "」：No such file or directory\n"},
        {"convert, a file as folder",
         {"convert", "clip.mp4", "-o", "file/x.mp4", "--format", "mp4"},
         "",
         "错误：无法写入「" + (work / "file/x.mp4").string() + "」：Not a directory\n"},
        {"export, missing folder",
         {"export", bundle.url().string(), "-o", "no/such/x.png"},
         "",
         "错误：无法写入「" + (work / "no/such/x.png").string() + "」：No such file or directory\n"},
        {"convert, missing TMPDIR",
         {"convert", "clip.mp4"},
         missingTmp,
         "错误：临时文件夹「" + missingTmp + "」不存在或无法写入\n"},
        {"export, TMPDIR is a file",
         {"export", bundle.url().string()},
         (work / "file").string(),
         "错误：临时文件夹「" + (work / "file").string() + "」不存在或无法写入\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> variables = env.variables();
        if (!c.tmpdir.empty())
            for (std::string& v : variables)
                if (v.rfind("TMPDIR=", 0) == 0)
                    v = "TMPDIR=" + c.tmpdir;
        const CommandResult r = runCommand(cli, c.args, work, variables);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        // No progress and no library: the movie was never imported, let alone decoded.
        EXPECT_EQ(r.err, c.err);
        EXPECT_FALSE(fs::exists(env.library()));
        EXPECT_FALSE(fs::exists(work / "clip.gif"));
        EXPECT_FALSE(fs::exists(work / "clip.png"));
    }
}

TEST_F(ConvertExportTest, ConvertRefusesWhatIsNotARegularFileWithoutOpeningIt)
{
    ASSERT_EQ(mkfifo((work / "pipe.mp4").c_str(), 0600), 0);
    fs::create_directories(work / "folder.mp4");
    struct Case {
        const char* name;
        std::string input;
        std::string reason;
    };
    const Case cases[] = {
        {"a FIFO with no writer", (work / "pipe.mp4").string(), "不是普通文件"},
        {"an endless device", "/dev/zero", "不是普通文件"},
        {"a folder", (work / "folder.mp4").string(), "Is a directory"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // timeout(1) ends a run that hangs in open(2) with status 124.
        const CommandResult r =
            runCommand("/usr/bin/timeout", {"20", cli, "convert", c.input}, work, env.variables());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "错误：无法读取「" + c.input + "」：" + c.reason + "\n");
        EXPECT_FALSE(fs::exists(env.library()));
    }
}

TEST_F(ConvertExportTest, ClosedStandardDescriptorsDoNotDisturbTheRun)
{
    movie("clip.mp4", "160x120", 1);
    for (const char* closing : {">&- 2>&-", "<&- >&- 2>&-", "2>&-"}) {
        SCOPED_TRACE(closing);
        fs::remove(work / "out.gif");
        EXPECT_EQ(shell("\"$cli\" convert clip.mp4 -o out.gif " + std::string(closing)), 0);
        EXPECT_EQ(decodeGIF(work / "out.gif").frames, 15);
        EXPECT_EQ(env.libraryEntries(), 0u);
        EXPECT_TRUE(filesStartingWith(env.tmp(), "velko-frames-").empty());
    }
}

TEST_F(ConvertExportTest, AClosedPipeOnStandardOutputIsAnErrorWithCleanup)
{
    movie("clip.mp4", "160x120", 1);
    // `true` is gone long before the result line is written.
    EXPECT_EQ(shell("\"$cli\" convert clip.mp4 -o out.gif 2>err.txt | true; exit ${PIPESTATUS[0]}"), 1);
    const std::string err = readAll(work / "err.txt");
    EXPECT_TRUE(err.ends_with("错误：无法写入标准输出\n")) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_EQ(env.libraryEntries(), 0u);
    EXPECT_TRUE(filesStartingWith(env.tmp(), "velko-frames-").empty());
}
