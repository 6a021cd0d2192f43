// Window recording on Wayland: gnome-shell (not mutter alone) lists the windows in the portal's
// dialog, so this binary runs a headless gnome-shell session of its own. The dialog is answered
// with injected clicks, as a user would; the coordinates are those of Debian 12's
// xdg-desktop-portal-gnome on a 640×480 monitor.
#include "GifDecode.h"
#include "HeadlessWayland.h"

#include "capture/Portal/RestoreToken.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using namespace VelkoCapture;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t windowColour = 0x3060C0;

std::string slurp(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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
        return {*status, slurp(dir_ / "out.txt"), slurp(dir_ / "err.txt")};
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
                if (slurp(dir_ / "err.txt").find("● 录制") != std::string::npos)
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
    ASSERT_TRUE(answerDialog()) << slurp(dir_ / "err.txt");
    const Outcome o = wait(velko, 30s);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err.rfind("● 录制 1 秒…\n● Wayland 会话：只记录光标，不记录点击和按键\n", 0), 0u) << o.err;
    const fs::path library = session_->home() / ".local" / "share" / "Velko" / "Recordings";
    ASSERT_TRUE(fs::exists(library));
    ASSERT_NE(fs::directory_iterator(library), fs::directory_iterator()) << "no bundle";
    const fs::path bundle = fs::directory_iterator(library)->path();
    const std::string project = slurp(bundle / "project.json");
    // Wayland tells neither the window's title nor its application.
    EXPECT_NE(project.find("\"title\" : \"录制 "), std::string::npos) << project;
    EXPECT_NE(project.find("\"kind\" : \"window\""), std::string::npos) << project;
    EXPECT_NE(project.find("\"pixelWidth\" : 640"), std::string::npos) << project;
    const std::array<int, 3> mean = VelkoTest::firstFrameMean(dir_ / "window.gif");
    EXPECT_NEAR(mean[0], (windowColour >> 16) & 0xFF, 16);
    EXPECT_NEAR(mean[1], (windowColour >> 8) & 0xFF, 16);
    EXPECT_NEAR(mean[2], windowColour & 0xFF, 16);
    // The cursor where the last click left it, from the start of the track on.
    const std::string input = slurp(bundle / "input.json");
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
}
