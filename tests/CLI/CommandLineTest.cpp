// Runs build/velko-cli in a scratch home whose library holds fixtures made here, and checks exact
// output, exit status, and that failures leave the disk as it was.
#include "Model/ProjectJSON.h"
#include "Process.h"
#include "TempDir.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

using namespace VelkoCore;
namespace fs = std::filesystem;

namespace {

struct Result {
    std::string out;
    std::string err;
    int status = -1;
};

const std::string usage =
    "用法：velko-cli <命令> [选项]\n"
    "\n"
    "命令：\n"
    "  convert <视频> [-o 输出]         视频转 GIF / MP4 / APNG\n"
    "  record [--region x,y,w,h | --window 窗口号] [--duration 秒] [-o 输出]\n"
    "                                   录制区域或窗口（都不给则录主屏），录完导出\n"
    "  list                             列出所有录制\n"
    "  info <id|工程路径>               打印工程 JSON\n"
    "  edit <id|工程路径> [选项]        修改工程（与应用里的修改相同，可撤销的那一套）\n"
    "  export <id|工程路径> [-o 输出]   按工程设置导出\n"
    "\n"
    "导出选项（convert / record / edit / export 通用）：\n"
    "  --format gif|mp4|apng   --fps N   --width 像素   --scale 倍数\n"
    "  --quality 0-1   --max-size 10MB   --loop forward|reverse|pingpong\n"
    "  --speed 倍数   --trim 起,止   --no-idle-trim   --no-cursor   --cursor-scale 倍数\n"
    "  --patch '<JSON>'        直接给 EditPatch，例如 '{\"speed\":1.5,\"loop\":\"pingpong\"}'";

const char* const idNew = "a1b2c3d4-0000-4000-8000-000000000002";
const char* const idOld = "a1b2c3d4-0000-4000-8000-000000000001";

class CommandLineTest : public testing::Test {
protected:
    void SetUp() override
    {
        library_ = home_.path() / "data" / "Velko" / "Recordings";
        work_ = home_.path() / "work";
        fs::create_directories(work_);
    }

    fs::path bundlePath(const char* id) const
    {
        return library_ / (Uuid::parse(id)->upperString() + ".velko");
    }

    Project makeProject(const char* id, const char* title, const char* createdAt)
    {
        std::string text =
            std::string(R"({"id":")") + id + R"(","title":")" + title + R"(","createdAt":")" + createdAt +
            R"(","duration":3.25,"pixelWidth":1920,"pixelHeight":1080,"notes":"kept by info",)"
            R"("source":{"kind":"display","rect":{"x":0,"y":0,"width":960,"height":540},"scale":2}})";
        writeText(bundlePath(id) / "project.json", text);
        return decodeProject(text);
    }

    Result run(const std::vector<std::string>& words, const fs::path& cwd = {},
               const char* lang = "zh_CN.UTF-8", const char* tz = "UTC")
    {
        const std::vector<std::string> env = {"HOME=" + home_.path().string(),
                                              "XDG_DATA_HOME=" + (home_.path() / "data").string(),
                                              std::string("LANG=") + lang, std::string("TZ=") + tz};
        VelkoTest::SpawnOptions options;
        options.directory = cwd.empty() ? work_ : cwd;
        VelkoTest::Process velko = VelkoTest::spawn(VelkoTest::command(VELKO_CLI_PATH, words), env, options);
        EXPECT_TRUE(velko.started()) << std::strerror(velko.startError());
        std::optional<int> status = velko.waitFor(std::chrono::seconds(30));
        if (!status)
            status = velko.kill(); // hung: the status shows it
        return {velko.out(), velko.err(), *status};
    }

    // A failing command: one error line, status 1, no output, nothing changed under home.
    void expectFailure(const std::vector<std::string>& words, const std::string& message)
    {
        SCOPED_TRACE(words.empty() ? std::string() : words[0] + " " + (words.size() > 1 ? words[1] : ""));
        const auto before = snapshot(home_.path());
        Result r = run(words);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        if (!message.empty()) {
            EXPECT_EQ(r.err, "错误：" + message + "\n");
        }
        EXPECT_EQ(r.err.rfind("错误：", 0), 0u) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_EQ(snapshot(home_.path()), before);
    }

    TempDir home_;
    fs::path library_;
    fs::path work_;
};

} // namespace

TEST_F(CommandLineTest, UsageAndDispatch)
{
    struct Case {
        std::vector<std::string> words;
        std::string out, err;
        int status;
    };
    const Case cases[] = {
        {{}, usage + "\n", "", 0},
        {{"--fps", "10", "--no-cursor"}, usage + "\n", "", 0},
        {{"list", "--help"}, usage + "\n", "", 0},
        {{"help"}, "", "错误：未知命令：help\n\n" + usage + "\n", 1},
        {{"LIST"}, "", "错误：未知命令：LIST\n\n" + usage + "\n", 1},
        {{"--fps=10", "export", "abc"},
         "",
         "警告：未知选项 --fps=10（是不是 --fps 10？），已忽略\n错误：未知命令：abc\n\n" + usage + "\n",
         1},
        // An option no command reads is named but changes nothing, neither output nor status.
        {{"list", "--widht", "3", "--json"}, "", "警告：未知选项 --widht（是不是 --width？），已忽略\n", 0},
        {{"--verison"}, usage + "\n", "警告：未知选项 --verison（是不是 --version？），已忽略\n", 0},
        {{"info", "zz", "--colour", "red", "--fps", "1"},
         "",
         "警告：未知选项 --colour，已忽略\n错误：找不到录制：zz\n",
         1},
        {{"list"}, "", "", 0},
        {{"info"}, "", "错误：请给出录制 id 或工程路径\n", 1},
        {{"edit"}, "", "错误：请给出录制 id 或工程路径\n", 1},
        {{"export", "--fps", "10"}, "", "错误：请给出录制 id 或工程路径\n", 1},
        {{"info", "zz"}, "", "错误：找不到录制：zz\n", 1},
        {{"--version"}, "velko-cli 1.0.0\n", "", 0},
        {{"--version", "--help"}, "velko-cli 1.0.0\n", "", 0}, // --help is --version's value
        {{"--help", "--version"}, usage + "\n", "", 0},
        {{"list", "--version"}, "", "", 0},
        {{"info", "--version"}, "", "错误：请给出录制 id 或工程路径\n", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words.empty() ? "(none)" : c.words[0]);
        Result r = run(c.words);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(r.status, c.status);
    }
}

TEST_F(CommandLineTest, ListShowsRecordingsNewestFirstInTheUsersLocaleAndZone)
{
    Project older = makeProject(idOld, "旧", "2025-03-14T09:26:53.589Z");
    older.starred = true;
    older.duration = 12.25;
    writeText(bundlePath(idOld) / "project.json", encodeProject(older));
    makeProject(idNew, "演示/a", "2025-03-15T23:05:00Z");
    writeText(library_ / "broken.velko" / "project.json", "{");

    Result r = run({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "A1B2C3D4  2025/3/15 23:05    3.2 秒  演示/a\n"
                     "A1B2C3D4  2025/3/14 09:26   12.2 秒  ★ 旧\n");
    r = run({"list"}, {}, "zh_CN.UTF-8", "Asia/Shanghai");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "A1B2C3D4  2025/3/16 07:05    3.2 秒  演示/a");
    r = run({"list"}, {}, "de_DE.UTF-8", "UTC");
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "A1B2C3D4  15.03.25, 23:05    3.2 秒  演示/a");
}

TEST_F(CommandLineTest, ListJSONIsOneObjectPerRecordingNewestFirst)
{
    Project older = makeProject(idOld, "旧", "2025-03-14T09:26:53.589Z");
    older.starred = true;
    older.duration = 12.25;
    older.title = "say \"hi\"\n\tnow";
    older.exportSettings.format = ExportFormat::apng;
    writeText(bundlePath(idOld) / "project.json", encodeProject(older));
    // Written by hand without milliseconds: the stored text comes back, not a reformatted one.
    makeProject(idNew, "演示/a", "2025-03-15T23:05:00Z");
    writeText(library_ / "broken.velko" / "project.json", "{");

    Result r = run({"list", "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<nlohmann::json> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);)
        lines.push_back(nlohmann::json::parse(line));
    ASSERT_EQ(lines.size(), 2u) << r.out;
    const nlohmann::json expected[] = {
        {{"id", "A1B2C3D4-0000-4000-8000-000000000002"},
         {"createdAt", "2025-03-15T23:05:00Z"},
         {"duration", 3.25},
         {"starred", false},
         {"title", "演示/a"},
         {"format", "gif"},
         {"path", bundlePath(idNew).string()}},
        {{"id", "A1B2C3D4-0000-4000-8000-000000000001"},
         {"createdAt", "2025-03-14T09:26:53.589Z"},
         {"duration", 12.25},
         {"starred", true},
         {"title", "say \"hi\"\n\tnow"},
         {"format", "apng"},
         {"path", bundlePath(idOld).string()}},
    };
    for (std::size_t i = 0; i < 2; ++i)
        EXPECT_EQ(lines[i], expected[i]) << lines[i].dump();

    // Without the switch the human line is unchanged.
    r = run({"list"});
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "A1B2C3D4  2025/3/15 23:05    3.2 秒  演示/a");
}

TEST_F(CommandLineTest, ListJSONOfAnEmptyLibraryPrintsNothing)
{
    Result r = run({"list", "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    fs::create_directories(library_);
    r = run({"list", "--json"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

TEST_F(CommandLineTest, ListAndInfoStopQuietlyWhenTheReaderHasGone)
{
    makeProject(idOld, "旧", "2025-03-14T09:26:53Z");
    makeProject(idNew, "新", "2025-03-15T09:26:53Z");
    // A pipe whose reader is gone before the command starts: its first write fails with EPIPE,
    // as after `| head -1` has read what it wanted.
    for (const char* command : {"list", "list --json", "info a1b2"}) {
        SCOPED_TRACE(command);
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
        ::close(ends[0]);
        VelkoTest::SpawnOptions options;
        options.directory = work_;
        options.keepOpen = {ends[1]};
        const std::vector<std::string> env = {"HOME=" + home_.path().string(),
                                              "XDG_DATA_HOME=" + (home_.path() / "data").string(),
                                              "LANG=zh_CN.UTF-8", "TZ=UTC"};
        const std::string line = "exec \"$0\" " + std::string(command) + " >&" + std::to_string(ends[1]) +
                                 " " + std::to_string(ends[1]) + ">&-";
        VelkoTest::Process velko = VelkoTest::spawn({"/bin/bash", "-c", line, VELKO_CLI_PATH}, env, options);
        ::close(ends[1]);
        ASSERT_TRUE(velko.started());
        EXPECT_EQ(velko.wait(), 0);
        EXPECT_EQ(velko.err(), "");
    }
}

TEST_F(CommandLineTest, InfoPrintsTheStoredDocumentUnchanged)
{
    makeProject(idOld, "旧", "2025-03-14T09:26:53Z");
    makeProject(idNew, "新", "2025-03-15T09:26:53Z");
    const std::string stored = readText(bundlePath(idNew) / "project.json");

    // Upper-case prefixes resolve like lower-case ones; the newer of two matches wins.
    for (const char* prefix : {"a1b2", "A1B2C3D4", "a1b2c3d4-0000-4000-8000-000000000002"}) {
        SCOPED_TRACE(prefix);
        Result r = run({"info", prefix});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.out, stored + "\n");
        EXPECT_NE(r.out.find("kept by info"), std::string::npos);
    }
    EXPECT_EQ(run({"info", "a1b2c3d4-0000-4000-8000-000000000001"}).out,
              readText(bundlePath(idOld) / "project.json") + "\n");

    // A directory holding project.json is a bundle, relative or under "~", without the library.
    fs::create_directories(work_ / "copy");
    writeText(work_ / "copy" / "project.json", "not json at all \xFF");
    EXPECT_EQ(run({"info", "copy"}).out, "not json at all \uFFFD\n");
    EXPECT_EQ(run({"info", "~/work/copy"}).out, "not json at all \uFFFD\n");
    EXPECT_EQ(run({"info", "./copy/"}, work_).status, 0);
}

TEST_F(CommandLineTest, EditSavesThePatchedProject)
{
    makeProject(idNew, "旧", "2025-03-15T09:26:53Z");
    Result r =
        run({"edit", "a1b2", "--patch", R"({"title":"新","speed":1.5})", "--fps", "12.9", "--trim", "1,2"});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "✓ 已修改 旧\n");
    Project saved = decodeProject(readText(bundlePath(idNew) / "project.json"));
    EXPECT_EQ(saved.title, "新");
    EXPECT_EQ(saved.edits.speed, 1.5);
    EXPECT_EQ(saved.exportSettings.fps, 12);
    EXPECT_EQ(saved.edits.trimStart, 1);
    EXPECT_EQ(saved.edits.trimEnd, 2);
    // The document is rewritten in our layout; unknown keys are gone.
    EXPECT_EQ(readText(bundlePath(idNew) / "project.json"), encodeProject(saved));
    EXPECT_EQ(snapshot(bundlePath(idNew)).size(), 1u) << "no temporary file left behind";

    r = run({"edit", bundlePath(idNew).string(), "--no-cursor"});
    EXPECT_EQ(r.out, "✓ 已修改 新\n");
    EXPECT_FALSE(decodeProject(readText(bundlePath(idNew) / "project.json")).edits.cursor.visible);
}

TEST_F(CommandLineTest, ConcurrentEditsOfOneProjectBothLand)
{
    // Without the bundle lock about one round in four lost one of the two changes.
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        makeProject(idNew, "旧", "2025-03-15T09:26:53Z");
        Result a, b;
        std::thread first([&] { a = run({"edit", "a1b2", "--fps", "7"}); });
        std::thread second([&] { b = run({"edit", "a1b2", "--patch", R"({"title":"X"})"}); });
        first.join();
        second.join();
        EXPECT_EQ(a.status, 0) << a.err;
        EXPECT_EQ(b.status, 0) << b.err;
        const Project saved = decodeProject(readText(bundlePath(idNew) / "project.json"));
        EXPECT_EQ(saved.exportSettings.fps, 7);
        EXPECT_EQ(saved.title, "X");
        if (HasFailure())
            break;
    }
}

TEST_F(CommandLineTest, EditSweepsTheHalfWrittenDocumentsOfKilledEdits)
{
    makeProject(idNew, "旧", "2025-03-15T09:26:53Z");
    // The pid of a process that has ended, as that of an edit killed while writing.
    const pid_t child = fork();
    if (child == 0)
        _exit(0);
    waitpid(child, nullptr, 0);
    const std::string dead = ".project.json.p" + std::to_string(child) + "-0123abcd.tmp";
    const std::string earlier = ".project.json.66d3b5e5.tmp"; // an earlier version's: no owner known
    writeText(bundlePath(idNew) / dead, "{");
    writeText(bundlePath(idNew) / earlier, "{");
    EXPECT_EQ(run({"edit", "a1b2", "--fps", "9"}).status, 0);
    EXPECT_FALSE(fs::exists(bundlePath(idNew) / dead));
    EXPECT_TRUE(fs::exists(bundlePath(idNew) / earlier));
}

TEST_F(CommandLineTest, BadInputFailsWithOneLineAndChangesNothing)
{
    makeProject(idNew, "旧", "2025-03-15T09:26:53Z");
    const std::string id = "a1b2";
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"edit", id}, "没有要修改的内容"},
        {{"edit", id, "--json"}, "没有要修改的内容"},
        {{"edit", id, "--fps", "inf"}, "--fps 超出范围，收到「inf」"},
        {{"edit", id, "--fps", "1e300"}, "--fps 超出范围，收到「1e300」"},
        {{"edit", id, "--fps"}, "--fps 需要数字，收到「」"},
        {{"export", id, "--fps", "nan"}, "--fps 超出范围，收到「nan」"},
        {{"edit", id, "--max-size", "nanmb"}, "无法识别的大小：nanmb"},
        {{"edit", id, "--max-size", "1e30gb"}, "无法识别的大小：1e30gb"},
        {{"edit", id, "--format", "avif"}, "不支持的格式：avif"},
        {{"edit", id, "--loop", "Forward"}, "--loop 只能是 forward / reverse / pingpong"},
        {{"edit", id, "--trim", ",3"}, "--trim 格式：起,止（秒）"},
        {{"edit", id, "--patch", "[1,2]"}, "JSON 数据有误：「（顶层）」应为对象"},
        {{"edit", id, "--patch", "\"x\""}, "JSON 数据有误：「（顶层）」应为对象"},
        {{"edit", id, "--patch", R"({"speed":"fast"})"}, "JSON 数据有误：「speed」应为数字"},
        {{"edit", id, "--patch", R"({"fps":12.5})"}, "JSON 数据有误：「fps」应为整数"},
        {{"edit", id, "--patch", R"({"loopCount":1e19})"}, "JSON 数据有误：「loopCount」超出范围"},
        {{"edit", id, "--patch", R"({"fps":9223372036854775808})"}, "JSON 数据有误：「fps」超出范围"},
        {{"export", id, "--patch", "{\"title\":\"\xFF\"}"}, ""},
        {{"edit", "zz", "--fps", "10"}, "找不到录制：zz"},
    };
    for (const auto& [words, message] : cases)
        expectFailure(words, message);
}

TEST_F(CommandLineTest, BrokenProjectDocumentsFailCleanly)
{
    const fs::path dir = work_ / "b.velko";
    struct Case {
        const char* name;
        std::string content;
        std::string message; // empty: the wording is the reader's
    };
    const Case cases[] = {
        {"malformed", "{\"id\" 1}", "JSON 格式错误（第 7 字节）"},
        {"truncated", R"({"id":"a1b2c3d4-0000-4000-8000-000000000002","duration":3)",
         "JSON 格式错误：内容不完整"},
        {"not UTF-8", "{\"id\":\"\xC3\x28\"}", ""},
        {"bad date",
         R"({"id":"a1b2c3d4-0000-4000-8000-000000000002","createdAt":"2025-03-14 09:26:53","duration":1,)"
         R"("pixelWidth":1,"pixelHeight":1,"source":{"kind":"video","rect":{"x":0,"y":0,"width":1,"height":1},"scale":1}})",
         "无法识别的日期：2025-03-14 09:26:53"},
        {"deeply nested", std::string(50000, '[') + std::string(50000, ']'), "JSON 嵌套过深"},
        {"huge", "{\"pad\":\"" + std::string(17 * 1024 * 1024, 'x') + "\"}", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        writeText(dir / "project.json", c.content);
        expectFailure({"edit", dir.string(), "--fps", "10"}, c.message);
        expectFailure({"export", dir.string()}, c.message);
    }
    // info does not parse, but still refuses a document too large to be a project.
    expectFailure({"info", dir.string()}, "");

    fs::remove(dir / "project.json");
    fs::create_directories(dir / "project.json");
    expectFailure({"edit", dir.string(), "--fps", "10"}, "");
    expectFailure({"info", dir.string()}, "");
}

TEST_F(CommandLineTest, AnUnreadableLibraryIsAnError)
{
    // A file where the library folder should be (root ignores permission bits, this does not).
    fs::create_directories(library_.parent_path());
    writeText(library_, "x");
    expectFailure({"list"}, "");
    expectFailure({"info", "a1b2"}, "");
    Result r = run({"list"});
    EXPECT_NE(r.err.find("无法读取录制库"), std::string::npos) << r.err;
    if (geteuid() != 0) {
        fs::remove(library_);
        fs::create_directories(library_);
        fs::permissions(library_, fs::perms::none);
        expectFailure({"list"}, "");
        fs::permissions(library_, fs::perms::owner_all);
    }
}

TEST_F(CommandLineTest, AMissingLibraryListsAsEmpty)
{
    Result r = run({"list"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(library_));
}

TEST_F(CommandLineTest, RmMovesRecordingsToTheTrash)
{
    makeProject(idOld, "旧", "2025-03-14T09:26:53Z");
    makeProject(idNew, "新", "2025-03-15T09:26:53Z");
    // Every operand is looked up before anything moves.
    expectFailure({"rm", idOld, "zz"}, "找不到录制：zz");
    expectFailure({"rm"}, "请给出录制 id 或工程路径");

    const std::string upperOld = Uuid::parse(idOld)->upperString();
    Result r = run({"rm", idOld, upperOld.substr(0, 8) + "-0000-4000-8000-000000000001", idNew});
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "✓ 已移到废纸篓 旧\n✓ 已移到废纸篓 新\n");
    EXPECT_FALSE(fs::exists(bundlePath(idOld)));
    EXPECT_FALSE(fs::exists(bundlePath(idNew)));
    // The freedesktop.org home trash of the scratch data home, with its restore information.
    const fs::path trash = home_.path() / "data" / "Trash";
    const std::string name = bundlePath(idOld).filename().string();
    EXPECT_TRUE(fs::exists(trash / "files" / name / "project.json"));
    const std::string info = readText(trash / "info" / (name + ".trashinfo"));
    EXPECT_NE(info.find("Path=" + bundlePath(idOld).string()), std::string::npos) << info;

    expectFailure({"rm", idOld}, std::string("找不到录制：") + idOld);
}

namespace {

// True once some process waits for a flock on path: the kernel lists each waiter in /proc/locks,
// "->" before it and the inode at the end of the device field. Gives up only after a minute.
bool waitForLockWaiter(const fs::path& path)
{
    struct stat info {};
    if (stat(path.c_str(), &info) != 0)
        return false;
    const std::string inode = ":" + std::to_string(info.st_ino) + " ";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        std::ifstream locks("/proc/locks");
        for (std::string line; std::getline(locks, line);)
            if (line.find("-> FLOCK") != std::string::npos && line.find(inode) != std::string::npos)
                return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

} // namespace

TEST_F(CommandLineTest, RmWaitsForAnEditInProgress)
{
    makeProject(idOld, "旧", "2025-03-14T09:26:53Z");
    // The lock every edit of a bundle holds: flock on its directory.
    const int held = open(bundlePath(idOld).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    Result r;
    std::thread remover([&] { r = run({"rm", idOld}); });
    // Only once rm is queued on the lock does the bundle still being there show anything.
    const bool queued = waitForLockWaiter(bundlePath(idOld));
    EXPECT_TRUE(queued) << "rm never waited for the lock";
    EXPECT_TRUE(fs::exists(bundlePath(idOld) / "project.json")) << "moved while an edit held the lock";
    close(held);
    remover.join();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "✓ 已移到废纸篓 旧\n");
    EXPECT_FALSE(fs::exists(bundlePath(idOld)));
}
