// Window recording on Wayland: gnome-shell (not mutter alone) lists the windows in the portal's
// dialog, so this binary runs a headless gnome-shell session of its own. The dialog is answered
// with injected clicks, as a user would; the coordinates are those of Debian 12's
// xdg-desktop-portal-gnome on a 640×480 monitor.
#include "GifDecode.h"
#include "HeadlessWayland.h"
#include "MovieProbe.h"
#include "TempDir.h"

#include "capture/Portal/RestoreToken.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using namespace VelkoCapture;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t windowColour = 0x3060C0;

struct Outcome {
    int status = -1;
    std::string out, err;
};

class WaylandWindowTest : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        session_ = new VelkoTest::HeadlessWayland(640, 480, true);
        if (!session_->available())
            return;
        input_ = new VelkoTest::RemoteInput;
        window_ = new VelkoTest::WaylandWindow;
        window_->fill(windowColour);
    }
    static void TearDownTestSuite()
    {
        delete window_;
        delete input_;
        delete session_;
    }
    void SetUp() override
    {
        if (!session_->available())
            GTEST_SKIP() << "no headless gnome-shell session: " << session_->whyNot();
        ASSERT_TRUE(window_->shown());
        ASSERT_TRUE(input_->ready());
        dir_ = session_->root() / "window-test";
        fs::create_directories(dir_);
    }

    VelkoTest::Process spawn(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> env = session_->environment();
        env.push_back("LANG=zh_CN.UTF-8");
        env.push_back("PATH=/usr/bin:/bin");
        VelkoTest::Process velko =
            VelkoTest::spawn(VelkoTest::command(VELKO_CLI_PATH, arguments), env,
                             VelkoTest::SpawnOptions::intoFiles(dir_, dir_ / "out.txt", dir_ / "err.txt"));
        EXPECT_TRUE(velko.started()) << std::strerror(velko.startError());
        return velko;
    }

    Outcome wait(VelkoTest::Process& velko, std::chrono::seconds limit)
    {
        std::optional<int> status = velko.waitFor(limit);
        if (!status) {
            ADD_FAILURE() << "velko-cli did not finish (the dialog still open?)";
            status = velko.kill();
        }
        return {*status, readText(dir_ / "out.txt"), readText(dir_ / "err.txt")};
    }

    // Picks the test's window in the dialog and shares it: out of the overview gnome-shell
    // starts in (its first injected click is lost, hence two), the window's row, "Share".
    bool answerDialog()
    {
        std::this_thread::sleep_for(2500ms);
        for (int attempt = 0; attempt < 3; ++attempt) {
            input_->click(318, 320);
            std::this_thread::sleep_for(700ms);
            input_->click(318, 320);
            std::this_thread::sleep_for(700ms);
            input_->click(186, 282);
            std::this_thread::sleep_for(500ms);
            input_->click(531, 129);
            for (int i = 0; i < 20; ++i) {
                if (readText(dir_ / "err.txt").find("● 录制") != std::string::npos)
                    return true;
                std::this_thread::sleep_for(100ms);
            }
        }
        return false;
    }

    static inline VelkoTest::HeadlessWayland* session_ = nullptr;
    static inline VelkoTest::RemoteInput* input_ = nullptr;
    static inline VelkoTest::WaylandWindow* window_ = nullptr;
    fs::path dir_;
};

} // namespace

TEST_F(WaylandWindowTest, RecordsThePickedWindowAndRemembersIt)
{
    VelkoTest::Process velko = spawn({"record", "--window", "pick", "--duration", "1", "-o", "window.gif"});
    ASSERT_TRUE(velko.started());
    ASSERT_TRUE(answerDialog()) << readText(dir_ / "err.txt");
    const Outcome o = wait(velko, 30s);
    EXPECT_EQ(o.status, 0) << o.err;
    // Told to look for the dialog before it opened.
    EXPECT_EQ(o.err.rfind("● 请在弹出的对话框里选择要录制的屏幕或窗口…\n● 录制 1 秒…\n"
                          "● Wayland 会话：只记录光标，不记录点击和按键\n",
                          0),
              0u)
        << o.err;
    const fs::path library = session_->home() / ".local" / "share" / "Velko" / "Recordings";
    ASSERT_TRUE(fs::exists(library));
    ASSERT_NE(fs::directory_iterator(library), fs::directory_iterator()) << "no bundle";
    const fs::path bundle = fs::directory_iterator(library)->path();
    const std::string project = readText(bundle / "project.json");
    // Wayland tells neither the window's title nor its application.
    EXPECT_NE(project.find("\"title\" : \"录制 "), std::string::npos) << project;
    EXPECT_NE(project.find("\"kind\" : \"window\""), std::string::npos) << project;
    EXPECT_NE(project.find("\"pixelWidth\" : 640"), std::string::npos) << project;
    const std::array<int, 3> mean = VelkoTest::firstFrameMean(dir_ / "window.gif");
    EXPECT_NEAR(mean[0], (windowColour >> 16) & 0xFF, 16);
    EXPECT_NEAR(mean[1], (windowColour >> 8) & 0xFF, 16);
    EXPECT_NEAR(mean[2], windowColour & 0xFF, 16);
    // The cursor where the last click left it, from the start of the track on.
    const std::string input = readText(bundle / "input.json");
    EXPECT_EQ(input.find("\"x\":0,"), std::string::npos) << input;
    EXPECT_NE(input.find("\"x\":531,\"y\":129"), std::string::npos) << input;

    // "Remember this selection" gave a token: the next recording of the window asks nothing.
    ASSERT_TRUE(RestoreToken::load(SourceKind::window));
    struct stat info {};
    ASSERT_EQ(stat(RestoreToken::location(SourceKind::window).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    VelkoTest::Process second = spawn({"record", "--window", "pick", "--duration", "0", "-o", "again.gif"});
    const Outcome again = wait(second, 20s);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err.find("对话框"), std::string::npos) << "no dialog, no notice: " << again.err;
}

namespace {

// Pixels of a decoded frame that belong to neither the window's colours nor black: the cursor
// drawn over the recording (the client's magenta square, or an arrow where no shape is known).
struct Foreign {
    int count = 0;
    int left = 0, top = 0; // of their bounding box
};

Foreign foreignPixels(const VelkoTest::DecodedGif& gif, const VelkoTest::DecodedFrame& frame,
                      std::initializer_list<std::uint32_t> colours)
{
    auto near = [](const std::uint8_t* p, std::uint32_t rgb) {
        return std::abs(p[0] - int((rgb >> 16) & 0xFF)) < 40 &&
               std::abs(p[1] - int((rgb >> 8) & 0xFF)) < 40 && std::abs(p[2] - int(rgb & 0xFF)) < 40;
    };
    Foreign f{0, gif.width, gif.height};
    for (int y = 0; y < gif.height; ++y)
        for (int x = 0; x < gif.width; ++x) {
            const std::uint8_t* p = &frame.picture[(std::size_t(y) * gif.width + x) * 3];
            if (near(p, 0) ||
                std::any_of(colours.begin(), colours.end(), [&](std::uint32_t c) { return near(p, c); }))
                continue;
            ++f.count;
            f.left = std::min(f.left, x);
            f.top = std::min(f.top, y);
        }
    return f;
}

} // namespace

// A 250×250 window on the 640×480 monitor: the recording is the window's size and keeps it when
// the window grows, the cursor is drawn only while the pointer is over the window, and closing the
// window ends the recording, which is kept and exported.
TEST_F(WaylandWindowTest, ASmallWindowIsRecordedAtItsSizeWithTheCursorOnlyOverItUntilItCloses)
{
    constexpr std::uint32_t resizedColour = 0xE0A020;
    delete window_; // the fullscreen one: the small window is the only one to pick
    window_ = new VelkoTest::WaylandWindow(250, 250);
    window_->fill(windowColour);
    ASSERT_TRUE(window_->shown());
    // Where mutter placed it: the pointer goes over the monitor until the client is told it is
    // over the window, and where.
    // Escape leaves the overview gnome-shell starts in (the first injected input may be lost).
    for (int i = 0; i < 2; ++i) {
        input_->key(0xff1b);
        std::this_thread::sleep_for(300ms);
    }
    std::optional<std::pair<double, double>> local;
    double left = 0, top = 0;
    for (int y = 40; y < 480 && !local; y += 60)
        for (int x = 40; x < 640 && !local; x += 60) {
            input_->movePointer(x, y);
            if ((local = window_->waitForPointer(true, 150ms))) {
                left = x - local->first;
                top = y - local->second;
            }
        }
    ASSERT_TRUE(local) << "the pointer never came over the window";
    auto outside = [&](double x, double y) {
        return x < left || y < top || x >= left + 300 || y >= top + 250;
    };
    ASSERT_TRUE(outside(531, 129)) << "the dialog's Share button, where the pointer is as recording starts";
    ASSERT_TRUE(outside(620, 470));

    RestoreToken::drop(SourceKind::window);
    VelkoTest::Process velko = spawn({"record", "--window", "pick", "--duration", "12", "-o", "small.gif"});
    ASSERT_TRUE(answerDialog()) << readText(dir_ / "err.txt");
    std::this_thread::sleep_for(600ms); // off the window
    input_->movePointer(left + 50, top + 50);
    ASSERT_TRUE(window_->waitForPointer(true));
    std::this_thread::sleep_for(700ms);
    input_->movePointer(left + 200, top + 150);
    std::this_thread::sleep_for(700ms);
    // Grown and reshaped: the recording stays 250×250, the window's top-left corner in it.
    ASSERT_TRUE(window_->resize(300, 200, resizedColour));
    std::this_thread::sleep_for(500ms);
    input_->movePointer(620, 470);
    ASSERT_FALSE(window_->waitForPointer(false));
    std::this_thread::sleep_for(1000ms);
    delete window_;
    window_ = nullptr;
    const Outcome o = wait(velko, 40s);
    window_ = new VelkoTest::WaylandWindow; // for whatever runs next
    window_->fill(windowColour);

    EXPECT_EQ(o.status, 0) << o.err;
    const std::regex ended("\n● 录制的窗口已关闭，录制在 ([0-9]+\\.[0-9]) 秒处结束\n");
    std::smatch match;
    EXPECT_TRUE(std::regex_search(o.err, match, ended)) << o.err;
    if (!match.empty()) {
        EXPECT_LT(std::stod(match[1]), 11) << "ended when the window closed, not after the whole duration";
    }
    const fs::path library = session_->home() / ".local" / "share" / "Velko" / "Recordings";
    std::smatch id;
    ASSERT_TRUE(std::regex_search(o.out, id, std::regex("工程：([0-9A-F-]{36})"))) << o.out;
    const fs::path bundle = library / (id[1].str() + ".velko");
    ASSERT_TRUE(fs::exists(bundle / "project.json")) << bundle;
    const std::string project = readText(bundle / "project.json");
    EXPECT_NE(project.find("\"pixelWidth\" : 250"), std::string::npos) << project;
    EXPECT_NE(project.find("\"pixelHeight\" : 250"), std::string::npos) << project;
    EXPECT_NE(project.find("\"height\" : 250,\n      \"width\" : 250"), std::string::npos) << project;
    EXPECT_EQ(VelkoTest::probe(bundle / "capture.mov").width, 250);

    const std::string bytes = readText(dir_ / "small.gif");
    const VelkoTest::DecodedGif gif =
        VelkoTest::decodeGif({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    EXPECT_EQ(gif.width, 250);
    EXPECT_EQ(gif.height, 250);
    ASSERT_GE(gif.frames.size(), 3u);
    ASSERT_GE(gif.width, 250);
    ASSERT_GE(gif.height, 250);
    const std::initializer_list<std::uint32_t> colours = {windowColour, resizedColour};
    EXPECT_EQ(foreignPixels(gif, gif.frames.front(), colours).count, 0) << "a cursor before the pointer came";
    EXPECT_EQ(foreignPixels(gif, gif.frames.back(), colours).count, 0) << "a cursor after the pointer left";
    bool first = false, second = false;
    for (const VelkoTest::DecodedFrame& frame : gif.frames) {
        const Foreign f = foreignPixels(gif, frame, colours);
        first = first || (f.count > 100 && std::abs(f.left - 50) <= 2 && std::abs(f.top - 50) <= 2);
        second = second || (f.count > 100 && std::abs(f.left - 200) <= 2 && std::abs(f.top - 150) <= 2);
    }
    EXPECT_TRUE(first) << "no frame with the cursor at (50, 50)";
    EXPECT_TRUE(second) << "no frame with the cursor at (200, 150)";
    // The last picture: the grown window's top-left 250×200, black below it.
    const std::uint8_t* corner = &gif.frames.back().picture[(10 * gif.width + 240) * 3];
    EXPECT_NEAR(corner[0], (resizedColour >> 16) & 0xFF, 24);
    EXPECT_NEAR(corner[1], (resizedColour >> 8) & 0xFF, 24);
    EXPECT_NEAR(corner[2], resizedColour & 0xFF, 24);
    const std::uint8_t* below = &gif.frames.back().picture[(240 * gif.width + 10) * 3];
    EXPECT_LT(below[0] + below[1] + below[2], 40);
}
