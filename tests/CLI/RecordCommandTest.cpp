// The `record` command end to end: the real executable against a private Xvfb.
#include "Fixtures.h"
#include "PseudoTerminal.h"
#include "TempDir.h"
#include "XvfbTest.h"

#include "Model/InputTracksJSON.h"
#include "Model/ProjectJSON.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
};

class RecordCommandTest : public VelkoTest::XvfbTest {
protected:
    void SetUp() override
    {
        XvfbTest::SetUp();
        if (IsSkipped())
            return;
        dir_ = scratchDirectory("velko-record-test-");
        fs::create_directories(dir_ / "work");
        library_ = dir_ / "data" / "Velko" / "Recordings";
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Starts velko-cli in the work directory with its own data home; `display` false hides $DISPLAY.
    VelkoTest::Process spawn(const std::vector<std::string>& arguments, bool display = true,
                             const std::vector<std::string>& extraEnvironment = {})
    {
        return spawnWith(
            arguments, VelkoTest::SpawnOptions::intoFiles(dir_ / "work", dir_ / "out.txt", dir_ / "err.txt"),
            display, extraEnvironment);
    }

    VelkoTest::Process spawnWith(const std::vector<std::string>& arguments,
                                 const VelkoTest::SpawnOptions& options, bool display = true,
                                 const std::vector<std::string>& extraEnvironment = {})
    {
        std::vector<std::string> env = {"XDG_DATA_HOME=" + (dir_ / "data").string(), "HOME=" + dir_.string(),
                                        "LANG=zh_CN.UTF-8", "PATH=/usr/bin:/bin"};
        env.insert(env.end(), extraEnvironment.begin(), extraEnvironment.end());
        if (display)
            env.push_back("DISPLAY=" + server_->display());
        VelkoTest::Process velko =
            VelkoTest::spawn(VelkoTest::command(VELKO_CLI_PATH, arguments), env, options);
        EXPECT_TRUE(velko.started()) << std::strerror(velko.startError());
        return velko;
    }

    // Starts velko-cli in the work directory with the pseudo-terminal as its terminal.
    VelkoTest::Process spawnOnTerminal(const std::vector<std::string>& arguments,
                                       const VelkoTest::PseudoTerminal& terminal)
    {
        VelkoTest::SpawnOptions options;
        options.directory = dir_ / "work";
        options.terminal = terminal.follower();
        return spawnWith(arguments, options);
    }

    Outcome wait(VelkoTest::Process& velko)
    {
        const int status = velko.wait();
        return {status, readText(dir_ / "out.txt"), readText(dir_ / "err.txt")};
    }

    Outcome run(const std::vector<std::string>& arguments, bool display = true)
    {
        VelkoTest::Process velko = spawn(arguments, display);
        return wait(velko);
    }

    std::vector<fs::path> bundles() const
    {
        std::vector<fs::path> found;
        if (fs::exists(library_))
            for (const auto& entry : fs::directory_iterator(library_))
                found.push_back(entry.path());
        return found;
    }

    fs::path dir_;
    fs::path library_;
};

const std::regex projectLine("^工程：([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})\n");

// The brightest pixel of the GIF's first frame within a square around (x, y), decoded by giflib.
int brightestNear(const fs::path& gif, int x, int y, int radius)
{
    int error = 0;
    GifFileType* file = DGifOpenFileName(gif.c_str(), &error);
    if (!file)
        return -1;
    int best = -1;
    if (DGifSlurp(file) == GIF_OK && file->ImageCount > 0) {
        const SavedImage& image = file->SavedImages[0];
        const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : file->SColorMap;
        const GifImageDesc& d = image.ImageDesc;
        for (int py = std::max(0, y - radius); py < std::min(d.Height, y + radius); ++py)
            for (int px = std::max(0, x - radius); px < std::min(d.Width, x + radius); ++px) {
                const GifColorType c = map->Colors[image.RasterBits[py * d.Width + px]];
                best = std::max(best, (c.Red + c.Green + c.Blue) / 3);
            }
    }
    DGifCloseFile(file, &error);
    return best;
}

} // namespace

TEST_F(RecordCommandTest, RecordsARegionSavesAndExportsIt)
{
    ASSERT_TRUE(VelkoTest::xdotool("mousemove 100 75"));
    const Outcome o = run({"record", "--duration", "1", "--region", "0,0,320,240", "-o", "clip.gif"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err.rfind("● 录制 1 秒…\n", 0), 0u) << o.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(o.out, match, projectLine)) << o.out;
    const fs::path bundle = library_ / (match[1].str() + ".velko");
    ASSERT_EQ(bundles(), std::vector<fs::path>{bundle});
    for (const char* name : {"project.json", "input.json", "capture.mov", "thumb.png"})
        EXPECT_TRUE(fs::exists(bundle / name)) << name;
    EXPECT_FALSE(fs::is_empty(bundle / "cursors"));
    const std::string project = readText(bundle / "project.json");
    EXPECT_NE(project.find("\"title\" : \"区域 "), std::string::npos) << project;
    // The cursor comes from the tracks, drawn by the export over a black screen.
    const fs::path gif = dir_ / "work" / "clip.gif";
    ASSERT_TRUE(fs::exists(gif));
    EXPECT_GT(brightestNear(gif, 100, 75, 12), 200);
    EXPECT_LT(brightestNear(gif, 260, 200, 12), 30) << "far from the cursor the screen is black";
}

TEST_F(RecordCommandTest, RecordsStraightToWebPAndStoresTheFormat)
{
    const Outcome o = run({"record", "--duration", "0.5", "--region", "0,0,160,120", "--format", "webp",
                           "--fps", "10", "-o", "clip.webp"});
    ASSERT_EQ(o.status, 0) << o.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(o.out, match, projectLine)) << o.out;
    const std::string project = readText(library_ / (match[1].str() + ".velko") / "project.json");
    EXPECT_NE(project.find("\"format\" : \"webp\""), std::string::npos) << project;
    // The screen and the cursor stood still, so every frame is the first: libwebp folds them into
    // one and writes that as a still picture, with no frames to list.
    const VelkoTest::WebPFacts facts = VelkoTest::webpFacts(dir_ / "work" / "clip.webp");
    EXPECT_EQ(facts.width, 160);
    EXPECT_EQ(facts.height, 120);
    EXPECT_TRUE(facts.frames.empty());
}

TEST_F(RecordCommandTest, ASignalEndsTheRecordingEarlyAndKeepsIt)
{
    VelkoTest::Process velko =
        spawn({"record", "--duration", "30", "--region", "0,0,320,240", "--format", "mp4", "-o", "clip.mp4"});
    ASSERT_TRUE(velko.started());
    for (int i = 0; i < 100 && readText(dir_ / "err.txt").find("● 录制 30 秒…") == std::string::npos; ++i)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);
    velko.signal(SIGINT);
    const Outcome o = wait(velko);
    EXPECT_EQ(o.status, 0) << o.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(o.out, match, projectLine)) << o.out;
    const fs::path bundle = library_ / (match[1].str() + ".velko");
    const std::string project = readText(bundle / "project.json");
    const std::size_t at = project.find("\"duration\" : ");
    ASSERT_NE(at, std::string::npos) << project;
    EXPECT_LT(std::stod(project.substr(at + 13)), 5.0);
    EXPECT_TRUE(fs::exists(dir_ / "work" / "clip.mp4"));
}

TEST_F(RecordCommandTest, ASecondSignalCancelsTheExportAndKeepsTheRecording)
{
    VelkoTest::TestWindow window(0, 0, 640, 480, 0x102030);
    VelkoTest::Process velko = spawn({"record", "--duration", "30", "--fps", "30", "-o", "clip.gif"});
    ASSERT_TRUE(velko.started());
    for (int i = 0; i < 100 && readText(dir_ / "err.txt").find("● 录制 30 秒…") == std::string::npos; ++i)
        std::this_thread::sleep_for(20ms);
    // Two seconds of a changing screen make an export long enough to interrupt.
    std::uint32_t colour = 0x102030;
    for (int i = 0; i < 40; ++i) {
        window.fill(colour = colour * 1103515245u + 12345u);
        std::this_thread::sleep_for(50ms);
    }
    velko.signal(SIGINT);
    for (int i = 0; i < 500 && readText(dir_ / "out.txt").find("工程：") == std::string::npos; ++i)
        std::this_thread::sleep_for(2ms);
    velko.signal(SIGINT);
    const Outcome o = wait(velko);
    EXPECT_EQ(o.status, 1);
    EXPECT_NE(o.err.find("错误：已取消\n"), std::string::npos) << o.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(o.out, match, projectLine)) << o.out;
    const fs::path bundle = library_ / (match[1].str() + ".velko");
    EXPECT_TRUE(fs::exists(bundle / "project.json"));
    EXPECT_TRUE(fs::exists(bundle / "capture.mov"));
    EXPECT_FALSE(fs::exists(dir_ / "work" / "clip.gif"));
}

TEST_F(RecordCommandTest, RefusesWithoutADisplayBeforeReadingOptions)
{
    // The Linux words: what is missing, not the macOS settings pane.
    const Outcome o =
        run({"record", "--region", "bad", "--window", "abc", "-o", "/no/such/dir/x.gif"}, false);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, "错误：找不到可录制的屏幕：没有设置 DISPLAY，也没有 Wayland 会话\n");
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(fs::exists(dir_ / "data"));
}

TEST_F(RecordCommandTest, ChecksTheTargetBeforeMakingABundle)
{
    std::uint32_t closed;
    {
        VelkoTest::TestWindow window(0, 0, 50, 50, 0xFF0000);
        closed = window.id();
    }
    struct Case {
        std::vector<std::string> arguments;
        std::string err;
    };
    const Case cases[] = {
        {{"record", "--window", "abc"}, "错误：--window 需要窗口号\n"},
        {{"record", "--window", "4294967296"}, "错误：--window 需要窗口号\n"},
        {{"record", "--region", "1,2,3"}, "错误：--region 格式：x,y,宽,高（点，左上角为原点）\n"},
        {{"record", "--duration", "abc"}, "错误：--duration 需要数字，收到「abc」\n"},
        {{"record", "--window", std::to_string(closed)},
         "错误：找不到要录制的屏幕或窗口，它可能已经关闭。\n"},
        // Found out before the recording, not after the whole wait.
        {{"record", "--duration", "30", "-o", "/no/such/dir/x.gif"},
         "错误：无法写入「/no/such/dir/x.gif」：No such file or directory\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.err);
        const Outcome o = run(c.arguments);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, c.err);
        EXPECT_TRUE(bundles().empty());
    }
}

TEST_F(RecordCommandTest, ARegionWinsOverAWindowAndZeroDurationStillRecords)
{
    const Outcome o = run({"record", "--duration", "0", "--region", "0,0,320,240", "--window", "abc",
                           "--no-cursor", "--format", "mp4", "-o", "clip.mp4"});
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err.rfind("● 录制 0 秒…\n", 0), 0u) << o.err;
    ASSERT_EQ(bundles().size(), 1u);
    const fs::path bundle = bundles().front();
    EXPECT_FALSE(fs::exists(bundle / "input.json")) << "--no-cursor records no tracks";
    const std::string project = readText(bundle / "project.json");
    EXPECT_NE(project.find("\"format\" : \"mp4\""), std::string::npos) << project;
    EXPECT_NE(project.find("\"visible\" : false"), std::string::npos) << project;
}

namespace {

// The frames of a GIF as packed RGB, decoded by FFmpeg's own GIF decoder.
std::vector<std::vector<std::uint8_t>> decodedFrames(const fs::path& gif, int width, int height)
{
    const std::string command =
        "ffmpeg -v error -nostdin -i '" + gif.string() + "' -f rawvideo -pix_fmt rgb24 -";
    std::vector<std::vector<std::uint8_t>> frames;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return frames;
    std::vector<std::uint8_t> frame(static_cast<std::size_t>(width) * height * 3);
    while (std::fread(frame.data(), 1, frame.size(), pipe) == frame.size())
        frames.push_back(frame);
    pclose(pipe);
    return frames;
}

} // namespace

TEST_F(RecordCommandTest, KeysRecordsTheKeyTrackAndTheExportShowsTheCaption)
{
    // A grey screen, so the caption's dark box and white text both stand out; the cursor stays
    // in the corner, away from the caption.
    VelkoTest::fillRoot(0x808080);
    ASSERT_TRUE(VelkoTest::xdotool("mousemove 2 2"));
    VelkoTest::Process velko = spawn({"record", "--keys", "--duration", "2", "--region", "0,0,320,240",
                                      "--no-idle-trim", "--fps", "10", "-o", "clip.gif"});
    ASSERT_TRUE(velko.started());
    for (int i = 0; i < 200 && readText(dir_ / "err.txt").find("秒") == std::string::npos; ++i)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(300ms);
    ASSERT_TRUE(VelkoTest::xdotool("key ctrl+c"));
    const Outcome o = wait(velko);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err.rfind("● 录制 2 秒（记录按键）…\n", 0), 0u) << o.err;

    ASSERT_EQ(bundles().size(), 1u);
    const fs::path bundle = bundles().front();
    const VelkoCore::Project project = VelkoCore::decodeProject(readText(bundle / "project.json"));
    EXPECT_TRUE(project.edits.keys);
    EXPECT_TRUE(project.hasKeyTrack);
    const VelkoCore::InputTracks tracks = VelkoCore::decodeInputTracks(readText(bundle / "input.json"));
    ASSERT_EQ(tracks.keys.size(), 1u);
    EXPECT_EQ(tracks.keys[0].text, "⌃C");

    // Some frame after the press holds the caption near the bottom centre: white text on the
    // dark box; the first frame, before any key, has only the grey screen there.
    const auto frames = decodedFrames(dir_ / "work" / "clip.gif", 320, 240);
    ASSERT_GT(frames.size(), 2u);
    auto captionShown = [](const std::vector<std::uint8_t>& rgb) {
        int white = 0, dark = 0;
        for (int y = 170; y < 230; ++y)
            for (int x = 120; x < 200; ++x) {
                const std::uint8_t* p = &rgb[(static_cast<std::size_t>(y) * 320 + x) * 3];
                const int level = (p[0] + p[1] + p[2]) / 3;
                white += level > 220;
                dark += level < 60;
            }
        return white > 10 && dark > 100;
    };
    EXPECT_FALSE(captionShown(frames.front()));
    EXPECT_TRUE(std::any_of(frames.begin(), frames.end(), captionShown));
}

TEST_F(RecordCommandTest, KeysAreRefusedInAWaylandSession)
{
    for (const char* variable : {"WAYLAND_DISPLAY=wayland-0", "XDG_SESSION_TYPE=wayland"}) {
        SCOPED_TRACE(variable);
        VelkoTest::Process velko = spawn({"record", "--keys", "--duration", "1"}, true, {variable});
        const Outcome o = wait(velko);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, "错误：Wayland 会话里无法记录按键：--keys 只能在 X11 会话中使用\n");
        EXPECT_EQ(o.out, "");
        EXPECT_FALSE(fs::exists(dir_ / "data"));
    }
}

TEST_F(RecordCommandTest, KeysWithoutTheCursorKeepOnlyTheKeys)
{
    VelkoTest::Process velko = spawn({"record", "--keys", "--no-cursor", "--duration", "1", "--region",
                                      "0,0,320,240", "--format", "mp4", "-o", "clip.mp4"});
    ASSERT_TRUE(velko.started());
    for (int i = 0; i < 200 && readText(dir_ / "err.txt").find("秒") == std::string::npos; ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(VelkoTest::xdotool("key Return"));
    const Outcome o = wait(velko);
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(bundles().size(), 1u);
    const fs::path bundle = bundles().front();
    const VelkoCore::Project project = VelkoCore::decodeProject(readText(bundle / "project.json"));
    EXPECT_FALSE(project.hasCursorTrack);
    EXPECT_TRUE(project.hasKeyTrack);
    const VelkoCore::InputTracks tracks = VelkoCore::decodeInputTracks(readText(bundle / "input.json"));
    EXPECT_TRUE(tracks.cursor.empty());
    EXPECT_TRUE(tracks.shapes.empty());
    ASSERT_EQ(tracks.keys.size(), 1u);
    EXPECT_EQ(tracks.keys[0].text, "↩");
    EXPECT_TRUE(fs::is_empty(bundle / "cursors"));
}

namespace {

double recordedDuration(const fs::path& bundle)
{
    return VelkoCore::decodeProject(readText(bundle / "project.json")).duration;
}

} // namespace

TEST_F(RecordCommandTest, UntilStoppedEndsOnEnterOrQWithTheTimeShown)
{
    for (const char* key : {"\n", "q"}) {
        SCOPED_TRACE(key[0] == '\n' ? "Enter" : key);
        fs::remove_all(dir_ / "data");
        VelkoTest::PseudoTerminal terminal;
        ASSERT_TRUE(terminal.open());
        VelkoTest::Process velko = spawnOnTerminal(
            {"record", "--until-stopped", "--region", "0,0,320,240", "--format", "mp4", "-o", "clip.mp4"},
            terminal);
        // The line is redrawn in place as the recording's clock passes a second.
        ASSERT_TRUE(terminal.readUntil("\r● 录制中 00:00 · 按 Enter 结束")) << terminal.text();
        ASSERT_TRUE(terminal.readUntil("\r● 录制中 00:01 · 按 Enter 结束")) << terminal.text();
        terminal.type(key);
        terminal.readToEnd();
        EXPECT_EQ(velko.wait(), 0) << terminal.text();
        const std::string& text = terminal.text();
        std::smatch match;
        ASSERT_TRUE(std::regex_search(text, match, std::regex("工程：([0-9A-F-]{36})"))) << text;
        // The status line is ended before the project line, and no key was echoed onto it.
        EXPECT_EQ(text.substr(match.position(0) - 8, 8), "结束\r\n") << text;
        const fs::path bundle = library_ / (match[1].str() + ".velko");
        EXPECT_GE(recordedDuration(bundle), 1.0);
        EXPECT_TRUE(fs::exists(dir_ / "work" / "clip.mp4"));
    }
}

TEST_F(RecordCommandTest, UntilStoppedWithoutATerminalEndsOnlyBySignalOrItsLimit)
{
    // Keys on a standard input that is not a terminal are not the user's.
    std::ofstream(dir_ / "keys.txt") << "q\nq\n";
    VelkoTest::SpawnOptions options =
        VelkoTest::SpawnOptions::intoFiles(dir_ / "work", dir_ / "out.txt", dir_ / "err.txt");
    options.input = VelkoTest::Stream::file(dir_ / "keys.txt");
    {
        VelkoTest::Process velko = spawnWith({"record", "--until-stopped", "--duration", "1", "--region",
                                              "0,0,320,240", "--format", "mp4", "-o", "clip.mp4"},
                                             options);
        const Outcome o = wait(velko);
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(o.err.rfind("● 录制中（最长 1 秒），按 Ctrl-C 结束…\n", 0), 0u) << o.err;
        ASSERT_EQ(bundles().size(), 1u);
        EXPECT_GE(recordedDuration(bundles().front()), 0.9) << "the limit ended it, not the q";
    }
    fs::remove_all(dir_ / "data");
    VelkoTest::Process velko = spawnWith(
        {"record", "--until-stopped", "--region", "0,0,320,240", "--format", "mp4", "-o", "clip.mp4"},
        options);
    for (int i = 0; i < 200 && readText(dir_ / "err.txt").find("结束…") == std::string::npos; ++i)
        std::this_thread::sleep_for(20ms);
    velko.signal(SIGTERM);
    const Outcome o = wait(velko);
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err.rfind("● 录制中，按 Ctrl-C 结束…\n", 0), 0u) << o.err;
    EXPECT_TRUE(std::regex_search(o.out, projectLine)) << o.out;
    EXPECT_EQ(bundles().size(), 1u);
    EXPECT_TRUE(fs::exists(dir_ / "work" / "clip.mp4"));
}

TEST_F(RecordCommandTest, TheCountdownRunsBeforeTheRecordingStarts)
{
    VelkoTest::PseudoTerminal terminal;
    ASSERT_TRUE(terminal.open());
    const auto launched = std::chrono::system_clock::now();
    VelkoTest::Process velko = spawnOnTerminal({"record", "--delay", "2", "--duration", "1", "--region",
                                                "0,0,320,240", "--format", "mp4", "-o", "clip.mp4"},
                                               terminal);
    terminal.readToEnd();
    ASSERT_EQ(velko.wait(), 0) << terminal.text();
    const std::string& text = terminal.text();
    const std::size_t counted = text.find("\r● 2…1…\r\n");
    ASSERT_NE(counted, std::string::npos) << text;
    EXPECT_LT(counted, text.find("● 录制中 还剩 00:01")) << text;
    ASSERT_EQ(bundles().size(), 1u);
    // The recording began (its creation time) after the whole countdown.
    const VelkoCore::Project project = VelkoCore::decodeProject(readText(bundles().front() / "project.json"));
    EXPECT_GE(project.createdAt - launched, 2s);
}

TEST_F(RecordCommandTest, CtrlCDuringTheCountdownCancelsAndMakesNothing)
{
    VelkoTest::PseudoTerminal terminal;
    ASSERT_TRUE(terminal.open());
    VelkoTest::Process velko = spawnOnTerminal(
        {"record", "--delay", "30", "--duration", "1", "--region", "0,0,320,240", "-o", "clip.gif"},
        terminal);
    ASSERT_TRUE(terminal.readUntil("● 30…")) << terminal.text();
    terminal.type("\x03"); // the terminal turns it into SIGINT
    terminal.readToEnd();
    EXPECT_EQ(velko.wait(), 1) << terminal.text();
    // On a line of its own after the countdown (the terminal echoes the key as ^C).
    EXPECT_NE(terminal.text().find("\r\n错误：已取消\r\n"), std::string::npos) << terminal.text();
    EXPECT_TRUE(bundles().empty());
    EXPECT_FALSE(fs::exists(dir_ / "work" / "clip.gif"));
}
