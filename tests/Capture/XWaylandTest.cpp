// `record` with DISPLAY leading to the Xwayland of a Wayland session whose own variables are
// missing (sudo, ssh, cron, an old tmux): X11 captures there come out black, so the recording
// goes through the session's portal, or fails before anything is made. Against a private headless
// GNOME session whose mutter runs a real Xwayland.
#include "GifDecode.h"
#include "HeadlessWayland.h"
#include "TempDir.h"

#include "capture/Portal/RestoreToken.h"
#include "capture/Recording/CaptureBackend.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;
using namespace VelkoCapture;
using namespace std::chrono_literals;

namespace {

constexpr std::uint32_t clientColour = 0xC03020;

struct Shared {
    std::unique_ptr<VelkoTest::HeadlessWayland> session;
    std::unique_ptr<VelkoTest::WaylandWindow> window;
};
Shared* shared = nullptr;

class XWaylandEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        shared = new Shared;
        shared->session = std::make_unique<VelkoTest::HeadlessWayland>(640, 480, false, true);
        if (!shared->session->available())
            return;
        shared->window = std::make_unique<VelkoTest::WaylandWindow>();
        shared->window->fill(clientColour);
    }
    void TearDown() override
    {
        if (!shared)
            return;
        shared->window.reset();
        shared->session.reset();
        delete shared;
        shared = nullptr;
    }
};
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new XWaylandEnvironment);

// The share of the RGB pixels within 24 of the client's colour in each channel.
double clientShare(const std::vector<std::uint8_t>& rgb)
{
    std::size_t near = 0;
    for (std::size_t i = 0; i + 2 < rgb.size(); i += 3) {
        const int r = (clientColour >> 16) & 0xFF, g = (clientColour >> 8) & 0xFF, b = clientColour & 0xFF;
        if (std::abs(rgb[i] - r) <= 24 && std::abs(rgb[i + 1] - g) <= 24 && std::abs(rgb[i + 2] - b) <= 24)
            ++near;
    }
    const std::size_t pixels = rgb.size() / 3;
    return pixels == 0 ? 0 : double(near) / double(pixels);
}

struct Outcome {
    int status = -1;
    std::string out, err;
};

class XWaylandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!shared->session->available())
            GTEST_SKIP() << "no headless Wayland session with Xwayland: " << shared->session->whyNot();
        ASSERT_TRUE(shared->window->shown()) << "the test client's window did not appear";
        dir_ = shared->session->root() /
               ("test-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "work");
        if (!RestoreToken::load(SourceKind::monitor))
            RestoreToken::store(SourceKind::monitor, shared->session->seedMonitorToken());
    }
    void TearDown() override
    {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    // velko-cli as a terminal outside the session would start it: the session's home and bus
    // (unless `extra` replaces them), DISPLAY and XAUTHORITY of its Xwayland, no Wayland variables.
    Outcome record(const std::vector<std::string>& arguments, const std::vector<std::string>& extra = {})
    {
        std::vector<std::string> env = shared->session->environment();
        std::erase_if(env, [](const std::string& e) {
            return e.starts_with("WAYLAND_DISPLAY=") || e.starts_with("XDG_SESSION_TYPE=") ||
                   e.starts_with("XDG_DATA_HOME=");
        });
        env.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
        env.push_back("DISPLAY=" + shared->session->xDisplay());
        env.push_back("XAUTHORITY=" + shared->session->xAuthority().string());
        env.push_back("LANG=zh_CN.UTF-8");
        env.push_back("PATH=/usr/bin:/bin");
        for (const std::string& e : extra) {
            const std::string name = e.substr(0, e.find('=') + 1);
            std::erase_if(env, [&](const std::string& old) { return old.starts_with(name); });
            env.push_back(e);
        }
        std::vector<std::string> argv = {"record"};
        argv.insert(argv.end(), arguments.begin(), arguments.end());
        VelkoTest::Process velko = VelkoTest::spawn(
            VelkoTest::command(VELKO_CLI_PATH, argv), env,
            VelkoTest::SpawnOptions::intoFiles(dir_ / "work", dir_ / "out.txt", dir_ / "err.txt"));
        EXPECT_TRUE(velko.started()) << std::strerror(velko.startError());
        if (!velko.started())
            return {};
        std::optional<int> status = velko.waitFor(30s);
        if (!status) {
            ADD_FAILURE() << "velko-cli did not finish in time (a dialog waiting?)";
            status = velko.kill();
        }
        return {*status, readText(dir_ / "out.txt"), readText(dir_ / "err.txt")};
    }

    fs::path dir_;
};

} // namespace

TEST_F(XWaylandTest, RecordsThroughTheSessionsPortalNotBlack)
{
    const Outcome o = record({"--duration", "1", "--region", "0,0,320,240", "-o", "clip.gif"});
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_NE(o.err.find("● Wayland 会话："), std::string::npos) << "the portal's notice: " << o.err;
    // The client's colour, decoded by giflib, over the whole of the last frame. The first ones
    // may still show the compositor settling: on a loaded machine the stream's first picture can
    // come before the client's has been composited at all.
    const std::string bytes = readText(dir_ / "work" / "clip.gif");
    const VelkoTest::DecodedGif gif =
        VelkoTest::decodeGif(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    ASSERT_FALSE(gif.frames.empty());
    EXPECT_GT(clientShare(gif.frames.back().picture), 0.99) << "of " << gif.frames.size() << " frames";
}

TEST_F(XWaylandTest, WithoutTheSessionsBusOrForKeysItFailsBeforeMakingAnything)
{
    const std::string noBus = "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus").string();
    struct Case {
        const char* name;
        std::vector<std::string> arguments;
        std::vector<std::string> extra;
        std::string error;
    };
    const Case cases[] = {
        {"no bus",
         {"--duration", "1"},
         {noBus},
         "错误：DISPLAY（" + shared->session->xDisplay() +
             "）是 XWayland，从这里录制只会得到黑色画面，也连不上 Wayland 会话的屏幕录制门户：请在 "
             "Wayland 会话里启动录制\n"},
        {"keys",
         {"--duration", "1", "--keys"},
         {},
         "错误：Wayland 会话里无法记录按键：--keys 只能在 X11 会话中使用\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Outcome o = record(c.arguments, c.extra);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, c.error);
        EXPECT_EQ(o.out, "");
        EXPECT_FALSE(fs::exists(dir_ / "data")) << "nothing is made";
        EXPECT_TRUE(fs::is_empty(dir_ / "work"));
    }
}
