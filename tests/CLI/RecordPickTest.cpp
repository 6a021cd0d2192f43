// `record --window pick` and `--region pick` on X11: the real executable against a private Xvfb
// with a window manager (openbox), the pointer and keys driven by xdotool.
#include "TempDir.h"
#include "XvfbTest.h"

#include "Model/ProjectJSON.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct Outcome {
    int status = -1;
    std::string err;
};

class RecordPickTest : public VelkoTest::XvfbTest {
protected:
    static void SetUpTestSuite()
    {
        XvfbTest::SetUpTestSuite();
        if (server_->available())
            wm_ = new VelkoTest::WindowManager();
    }
    static void TearDownTestSuite()
    {
        delete wm_;
        wm_ = nullptr;
        XvfbTest::TearDownTestSuite();
    }
    void SetUp() override
    {
        XvfbTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(wm_ && wm_->running()) << "openbox did not start";
        dir_ = scratchDirectory("velko-pick-test-");
        fs::create_directories(dir_ / "work");
        library_ = dir_ / "data" / "Velko" / "Recordings";
    }
    void TearDown() override { fs::remove_all(dir_); }

    VelkoTest::Process spawn(const std::vector<std::string>& arguments)
    {
        const std::vector<std::string> env = {"XDG_DATA_HOME=" + (dir_ / "data").string(),
                                              "HOME=" + dir_.string(), "LANG=zh_CN.UTF-8",
                                              "PATH=/usr/bin:/bin", "DISPLAY=" + server_->display()};
        VelkoTest::Process velko = VelkoTest::spawn(
            VelkoTest::command(VELKO_CLI_PATH, arguments), env,
            VelkoTest::SpawnOptions::intoFiles(dir_ / "work", dir_ / "out.txt", dir_ / "err.txt"));
        EXPECT_TRUE(velko.started()) << std::strerror(velko.startError());
        return velko;
    }

    // Runs the command, does `act` with xdotool once the picker holds the pointer, and waits.
    Outcome pick(const std::vector<std::string>& arguments, const std::string& prompt, const std::string& act)
    {
        VelkoTest::Process velko = spawn(arguments);
        for (int i = 0;
             i < 500 && readText(dir_ / "err.txt").find(prompt) == std::string::npos && !velko.poll(); ++i)
            std::this_thread::sleep_for(20ms);
        EXPECT_NE(readText(dir_ / "err.txt").find(prompt), std::string::npos) << readText(dir_ / "err.txt");
        EXPECT_TRUE(VelkoTest::xdotool(act)) << act;
        // Seen once on a loaded machine: the act was lost and the picker waited for ever. Once
        // more, then a bounded wait, so that a lost act fails the test instead of hanging it.
        std::optional<int> status = velko.waitFor(20s);
        if (!status) {
            EXPECT_TRUE(VelkoTest::xdotool(act)) << act;
            status = velko.waitFor(60s);
        }
        if (!status) {
            ADD_FAILURE() << "the picker did not answer " << act;
            status = velko.kill();
        }
        return {*status, readText(dir_ / "err.txt")};
    }

    std::vector<fs::path> bundles() const
    {
        std::vector<fs::path> found;
        if (fs::exists(library_))
            for (const auto& entry : fs::directory_iterator(library_))
                found.push_back(entry.path());
        return found;
    }

    VelkoCore::Project onlyProject() const
    {
        const std::vector<fs::path> all = bundles();
        EXPECT_EQ(all.size(), 1u);
        return all.empty() ? VelkoCore::Project()
                           : VelkoCore::decodeProject(readText(all.front() / "project.json"));
    }

    static inline VelkoTest::WindowManager* wm_ = nullptr;
    fs::path dir_;
    fs::path library_;
};

const char windowPrompt[] = "● 点击要录制的窗口（Esc 或右键取消）\n";

std::string hexID(std::uint32_t id)
{
    char text[16];
    std::snprintf(text, sizeof text, "0x%x", id);
    return text;
}

} // namespace

TEST_F(RecordPickTest, AClickPicksTheClientWindowInsideItsDecorations)
{
    VelkoTest::TestWindow window(120, 90, 300, 200, 0x3060C0, "Pick me", "Picker", true);
    const int titleBar = window.waitFramed();
    ASSERT_GT(titleBar, 4) << "openbox draws a title bar";
    const VelkoTest::WindowArea area = window.area();
    struct Case {
        const char* name;
        int x, y;
    };
    const Case cases[] = {
        {"inside the window", area.x + area.width / 2, area.y + area.height / 2},
        {"on the title bar", area.x + area.width / 2, area.y - titleBar / 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir_ / "data");
        const Outcome o =
            pick({"record", "--window", "pick", "--duration", "0", "--format", "mp4", "-o", "clip.mp4"},
                 windowPrompt, "mousemove " + std::to_string(c.x) + " " + std::to_string(c.y) + " click 1");
        ASSERT_EQ(o.status, 0) << o.err;
        const VelkoCore::Project project = onlyProject();
        EXPECT_EQ(project.title, "Picker · Pick me");
        EXPECT_EQ(project.source.kind, VelkoCore::CaptureSource::Kind::window);
        EXPECT_EQ(project.source.rect, (VelkoCore::Rect{double(area.x), double(area.y), 300, 200}));
        EXPECT_TRUE(fs::exists(dir_ / "work" / "clip.mp4"));
    }
    // The id as xwininfo and xdotool print it names the same window.
    fs::remove_all(dir_ / "data");
    VelkoTest::Process velko = spawn(
        {"record", "--window", hexID(window.id()), "--duration", "0", "--format", "mp4", "-o", "clip.mp4"});
    ASSERT_EQ(velko.wait(), 0) << readText(dir_ / "err.txt");
    EXPECT_EQ(onlyProject().title, "Picker · Pick me");
}

TEST_F(RecordPickTest, EscapeOrARightClickCancelsTheWindowPick)
{
    VelkoTest::TestWindow window(120, 90, 300, 200, 0x3060C0, "Pick me", "Picker", true);
    window.waitFramed();
    for (const char* act : {"key Escape", "mousemove 200 200 click 3"}) {
        SCOPED_TRACE(act);
        const Outcome o =
            pick({"record", "--window", "pick", "--duration", "0", "-o", "clip.gif"}, windowPrompt, act);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, std::string(windowPrompt) + "错误：已取消\n");
        EXPECT_TRUE(bundles().empty());
        EXPECT_FALSE(fs::exists(dir_ / "work" / "clip.gif"));
    }
}

namespace {

const char regionPrompt[] = "● 拖出要录制的区域（Esc 或右键取消）\n";

// Waits until the screen shows `rgb` at (x, y); whether it does.
bool showsSoon(int x, int y, std::uint32_t rgb)
{
    for (int i = 0; i < 250; ++i) {
        if (VelkoTest::screenPixel(x, y) == rgb)
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return VelkoTest::screenPixel(x, y) == rgb;
}

} // namespace

TEST_F(RecordPickTest, ADraggedRegionIsRecordedExactlyWithAndWithoutACompositor)
{
    for (const bool composited : {false, true}) {
        SCOPED_TRACE(composited ? "xcompmgr" : "no compositing manager");
        fs::remove_all(dir_ / "data");
        VelkoTest::Process compositor;
        if (composited) {
            VelkoTest::SpawnOptions quiet;
            quiet.output = VelkoTest::Stream::null();
            quiet.error = VelkoTest::Stream::null();
            quiet.searchPath = true;
            compositor = VelkoTest::spawn({"xcompmgr"}, VelkoTest::currentEnvironment(), quiet);
            ASSERT_TRUE(compositor.started());
        }
        VelkoTest::fillRoot(0x808080);
        VelkoTest::TestWindow window(150, 100, 200, 150, 0xFF0000);
        ASSERT_TRUE(showsSoon(200, 150, 0xFF0000));
        VelkoTest::Process velko =
            spawn({"record", "--region", "pick", "--duration", "0", "--format", "mp4", "-o", "clip.mp4"});
        for (int i = 0; i < 500 && readText(dir_ / "err.txt").find(regionPrompt) == std::string::npos; ++i)
            std::this_thread::sleep_for(20ms);
        ASSERT_NE(readText(dir_ / "err.txt").find(regionPrompt), std::string::npos)
            << readText(dir_ / "err.txt");
        // The screen is shown dimmed while picking, the window on it included.
        EXPECT_EQ(VelkoTest::screenPixel(20, 20), 0x333333u);
        EXPECT_EQ(VelkoTest::screenPixel(200, 150), 0x660000u);
        ASSERT_TRUE(VelkoTest::xdotool("mousemove 100 80 mousedown 1 mousemove 200 150 mousemove 300 230"));
        // The dragged rectangle at full brightness, the rest still dim.
        EXPECT_TRUE(showsSoon(200, 150, 0xFF0000));
        EXPECT_TRUE(showsSoon(120, 200, 0x808080));
        EXPECT_EQ(VelkoTest::screenPixel(340, 200), 0x660000u);
        ASSERT_TRUE(VelkoTest::xdotool("mouseup 1"));
        ASSERT_EQ(velko.wait(), 0) << readText(dir_ / "err.txt");
        const VelkoCore::Project project = onlyProject();
        EXPECT_EQ(project.source.kind, VelkoCore::CaptureSource::Kind::region);
        EXPECT_EQ(project.source.rect, (VelkoCore::Rect{100, 80, 200, 150}));
        EXPECT_EQ(project.title.rfind("区域 ", 0), 0u) << project.title;
        EXPECT_TRUE(fs::exists(dir_ / "work" / "clip.mp4"));
        EXPECT_TRUE(showsSoon(20, 20, 0x808080)) << "the picture is gone";
    }
}

TEST_F(RecordPickTest, EscapeOrARightClickCancelsTheRegionPick)
{
    for (const char* act :
         {"key Escape", "mousemove 100 80 mousedown 1 mousemove 200 200 click 3 mouseup 1"}) {
        SCOPED_TRACE(act);
        const Outcome o =
            pick({"record", "--region", "pick", "--duration", "0", "-o", "clip.gif"}, regionPrompt, act);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, std::string(regionPrompt) + "错误：已取消\n");
        EXPECT_TRUE(bundles().empty());
        EXPECT_FALSE(fs::exists(dir_ / "work" / "clip.gif"));
    }
}
