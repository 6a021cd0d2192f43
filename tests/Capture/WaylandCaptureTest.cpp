// Recording on Wayland through the desktop portal, against a private headless GNOME session
// (mutter, PipeWire, the portals) that the tests start and stop themselves: the backend in
// process, and the `record` command end to end.
#include "GifDecode.h"
#include "HeadlessWayland.h"
#include "MovieProbe.h"
#include "TempDir.h"
#include "XvfbServer.h"

#include "Storage/ProjectBundle.h"
#include "capture/Portal/RestoreToken.h"
#include "capture/Portal/WaylandSession.h"
#include "capture/Recording/CaptureBackend.h"
#include "capture/Recording/RecordingSession.h"
#include "capture/Recording/ScreenRecorder.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <fstream>
#include <regex>
#include <sys/stat.h>
#include <thread>

namespace fs = std::filesystem;
using namespace VelkoCapture;
using namespace std::chrono_literals;

namespace {

constexpr int monitorWidth = 640, monitorHeight = 480;
constexpr std::uint32_t clientColour = 0xC03020;
constexpr std::uint32_t xRootColour = 0x20C040; // what the X11 path would record instead

// One session for the whole binary: starting GNOME's compositor and portals costs about a second.
struct Shared {
    std::unique_ptr<VelkoTest::XvfbServer> xvfb; // a reachable X server the portal path must ignore
    std::unique_ptr<VelkoTest::HeadlessWayland> session;
    std::unique_ptr<VelkoTest::WaylandWindow> window;
    std::unique_ptr<VelkoTest::RemoteInput> input;
};
Shared* shared = nullptr;

class WaylandEnvironment : public ::testing::Environment {
public:
    void SetUp() override
    {
        shared = new Shared;
        shared->xvfb = std::make_unique<VelkoTest::XvfbServer>(320, 240);
        if (shared->xvfb->available())
            VelkoTest::fillRoot(xRootColour);
        shared->session = std::make_unique<VelkoTest::HeadlessWayland>(monitorWidth, monitorHeight);
        if (!shared->session->available())
            return;
        shared->input = std::make_unique<VelkoTest::RemoteInput>();
        shared->window = std::make_unique<VelkoTest::WaylandWindow>();
        shared->window->fill(clientColour);
    }
    void TearDown() override
    {
        if (!shared)
            return;
        shared->window.reset();
        shared->input.reset();
        shared->session.reset();
        shared->xvfb.reset();
        delete shared;
        shared = nullptr;
    }
};
[[maybe_unused]] ::testing::Environment* const environment =
    ::testing::AddGlobalTestEnvironment(new WaylandEnvironment);

// Ends a wait that would otherwise hang on a dialog nobody answers.
class Deadline {
public:
    explicit Deadline(std::chrono::milliseconds after)
        : thread_([this, after](std::stop_token own) {
              std::mutex m;
              std::condition_variable_any cv;
              std::unique_lock guard(m);
              if (!cv.wait_for(guard, own, after, [] { return false; }) && !own.stop_requested())
                  source_.request_stop();
          })
    {
    }
    std::stop_token token() const { return source_.get_token(); }

private:
    std::stop_source source_;
    std::jthread thread_;
};

class WaylandTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!shared->session->available())
            GTEST_SKIP() << "no headless Wayland session: " << shared->session->whyNot();
        ASSERT_TRUE(shared->window->shown()) << "the test client's window did not appear";
        ASSERT_TRUE(shared->input->ready()) << "mutter's remote-desktop session did not start";
        dir_ = shared->session->root() /
               ("test-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "work");
        shared->window->fill(clientColour);
    }
    void TearDown() override
    {
        if (!dir_.empty())
            fs::remove_all(dir_);
    }

    // A restore token for the monitor, as if the dialog had been answered once before.
    static void ensureToken()
    {
        if (!RestoreToken::load(SourceKind::monitor))
            RestoreToken::store(SourceKind::monitor, shared->session->seedMonitorToken());
    }

    fs::path dir_;
};

// The session's own backend, held for the test so all its parts share one portal session.
std::shared_ptr<CaptureBackend> portalBackend(bool cursorInVideo = false)
{
    std::shared_ptr<CaptureBackend> backend = openCaptureBackend();
    Deadline deadline(15s);
    backend->selectSource(SourceKind::monitor, cursorInVideo, deadline.token());
    return backend;
}

} // namespace

TEST_F(WaylandTest, ThePortalIsTheBackendEvenWithAnXServerAround)
{
    ASSERT_TRUE(shared->xvfb->available());
    setenv("DISPLAY", shared->xvfb->display().c_str(), 1);
    std::shared_ptr<CaptureBackend> backend = openCaptureBackend();
    unsetenv("DISPLAY");
    ASSERT_TRUE(backend);
    EXPECT_FALSE(backend->windowsByNumber()) << "X11 was chosen in a Wayland session";
    EXPECT_FALSE(backend->features().clicksAndKeys);
    EXPECT_EQ(openCaptureBackend(), backend) << "one backend while one is held";
}

TEST(WaylandSessionTest, IsTellsWaylandFromX11)
{
    struct Case {
        const char* type;
        const char* display;
        bool expected;
    };
    const Case cases[] = {
        {"wayland", nullptr, true}, {nullptr, "wayland-0", true}, {"x11", "wayland-1", true},
        {"x11", nullptr, false},    {nullptr, "", false},         {"tty", nullptr, false},
    };
    const std::string type = std::getenv("XDG_SESSION_TYPE") ? std::getenv("XDG_SESSION_TYPE") : "";
    const std::string display = std::getenv("WAYLAND_DISPLAY") ? std::getenv("WAYLAND_DISPLAY") : "";
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.type ? c.type : "-") + " " + (c.display ? c.display : "-"));
        c.type ? setenv("XDG_SESSION_TYPE", c.type, 1) : unsetenv("XDG_SESSION_TYPE");
        c.display ? setenv("WAYLAND_DISPLAY", c.display, 1) : unsetenv("WAYLAND_DISPLAY");
        EXPECT_EQ(isWaylandSession(), c.expected);
    }
    type.empty() ? unsetenv("XDG_SESSION_TYPE") : setenv("XDG_SESSION_TYPE", type.c_str(), 1);
    display.empty() ? unsetenv("WAYLAND_DISPLAY") : setenv("WAYLAND_DISPLAY", display.c_str(), 1);
}

namespace {

// A loaded machine may show the last drawing well after it was made: wait until the recorder has
// taken a picture since then and the stream has been quiet for a moment, instead of stopping on a
// fixed sleep and finding an older colour in the last frame.
void waitForTheLastPicture(const ScreenRecorder& recorder)
{
    auto taken = [&] {
        const ScreenRecorder::Statistics s = recorder.statistics();
        return s.offered - s.droppedBusy;
    };
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    const std::int64_t before = taken();
    std::int64_t seen = before;
    auto quietSince = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(20ms);
        const std::int64_t now = taken();
        if (now != seen) {
            seen = now;
            quietSince = std::chrono::steady_clock::now();
        }
        if (seen > before && std::chrono::steady_clock::now() - quietSince > 300ms)
            return;
        if (seen == before && std::chrono::steady_clock::now() - quietSince > 1s)
            return; // the last picture was already taken before the wait began
    }
}

} // namespace

TEST_F(WaylandTest, RecordsTheMonitorAndARegionAtTheirPixelSizes)
{
    ensureToken();
    std::shared_ptr<CaptureBackend> backend = portalBackend();
    const std::vector<DisplayInfo> displays = backend->displays();
    ASSERT_EQ(displays.size(), 1u);
    const std::uint32_t id = displays[0].displayID;
    EXPECT_EQ(displays[0].frame, (VelkoCore::Rect{0, 0, monitorWidth, monitorHeight}));
    EXPECT_EQ(displays[0].scale, 1.0);
    using Kind = VelkoCore::CaptureSource::Kind;
    struct Case {
        const char* name;
        RecordingTarget target;
        CaptureInfo expected;
    };
    const Case cases[] = {
        {"display",
         RecordingTarget::display(id),
         {Kind::display,
          {0, 0, monitorWidth, monitorHeight},
          1,
          monitorWidth,
          monitorHeight,
          id,
          {},
          {},
          {}}},
        {"region",
         RecordingTarget::region(id, {10.2, 20.7, 100.5, 50.25}),
         {Kind::region, {10, 20, 101, 51}, 1, 100, 50, id, {}, {}, {}}},
    };
    std::uint32_t colour = 0x102030;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path movie = dir_ / (std::string(c.name) + ".mov");
        ScreenRecorder recorder(std::make_shared<RecordingClock>());
        recorder.start(c.target, {}, movie);
        for (int i = 0; i < 8; ++i) {
            shared->window->fill(colour += 0x0A0B0C);
            std::this_thread::sleep_for(80ms);
        }
        waitForTheLastPicture(recorder);
        recorder.stop();
        ASSERT_TRUE(recorder.info());
        EXPECT_EQ(*recorder.info(), c.expected);
        const VelkoTest::MovieFacts facts = VelkoTest::probe(movie);
        EXPECT_EQ(facts.width, c.expected.pixelWidth);
        EXPECT_EQ(facts.height, c.expected.pixelHeight);
        EXPECT_GE(facts.frames, 5) << "the window changed 8 times";
        EXPECT_EQ(facts.frames, recorder.statistics().written);
        // The picture is the client's, not black: the last colour drawn fills the region.
        const std::string all = VelkoTest::commandOutput("ffmpeg -v error -i '" + movie.string() +
                                                         "' -f rawvideo -pix_fmt rgb24 - 2>/dev/null");
        const std::size_t frameBytes = std::size_t(c.expected.pixelWidth) * c.expected.pixelHeight * 3;
        ASSERT_GE(all.size(), frameBytes);
        const std::string last = all.substr(all.size() - frameBytes);
        EXPECT_NEAR(std::uint8_t(last[0]), (colour >> 16) & 0xFF, 12);
        EXPECT_NEAR(std::uint8_t(last[1]), (colour >> 8) & 0xFF, 12);
        EXPECT_NEAR(std::uint8_t(last[2]), colour & 0xFF, 12);
    }
}

TEST_F(WaylandTest, AStillScreenGivesNoFramesEvenWhileTheCursorMoves)
{
    ensureToken();
    std::shared_ptr<CaptureBackend> backend = portalBackend();
    const std::uint32_t id = backend->displays().front().displayID;
    ScreenRecorder recorder(std::make_shared<RecordingClock>());
    recorder.start(RecordingTarget::region(id, {0, 0, 320, 240}), {}, dir_ / "still.mov");
    // Metadata cursor updates arrive as buffers without a picture: they are not frames.
    for (int i = 0; i < 10; ++i) {
        shared->input->movePointer(50 + 20 * i, 60 + 10 * i);
        std::this_thread::sleep_for(60ms);
    }
    recorder.stop();
    EXPECT_LE(recorder.statistics().written, 2) << "only the picture at the start";
    EXPECT_GE(recorder.statistics().written, 1);
}

TEST_F(WaylandTest, TheCursorTrackFollowsTheMotionWithItsShapeAndNoClicksOrKeys)
{
    ensureToken();
    std::shared_ptr<CaptureBackend> backend = portalBackend();
    ASSERT_TRUE(backend->features().cursorTrack) << "mutter's portal offers cursor metadata";
    const std::uint32_t id = backend->displays().front().displayID;
    const fs::path libraryRoot = dir_ / "library";
    VelkoCore::Library library(libraryRoot);
    RecordingOptions options;
    options.recordKeys = true; // asked for, but a Wayland client sees no key presses
    RecordingSession session(RecordingTarget::region(id, {100, 50, 400, 300}), options, library);
    session.start();
    shared->input->movePointer(150, 100);
    std::this_thread::sleep_for(300ms);
    shared->input->movePointer(400, 250);
    std::this_thread::sleep_for(300ms);
    shared->window->fill(clientColour ^ 0x00FF00);
    std::this_thread::sleep_for(100ms);
    const VelkoCore::Project project = session.stop({}, {});
    EXPECT_TRUE(project.hasCursorTrack);
    EXPECT_FALSE(project.hasKeyTrack);

    const std::optional<VelkoCore::InputTracks> loaded = session.bundle().loadTracks();
    ASSERT_TRUE(loaded);
    const VelkoCore::InputTracks& tracks = *loaded;
    EXPECT_TRUE(tracks.clicks.empty());
    EXPECT_TRUE(tracks.keys.empty());
    auto near = [&](double x, double y) {
        return std::any_of(tracks.cursor.begin(), tracks.cursor.end(), [&](const VelkoCore::CursorSample& s) {
            return std::abs(s.x - x) < 1.5 && std::abs(s.y - y) < 1.5;
        });
    };
    EXPECT_TRUE(near(50, 50)) << "(150, 100) on the monitor is (50, 50) in the region";
    EXPECT_TRUE(near(300, 200));

    // The shape is the client's own cursor: a 16×16 magenta square with its hot spot at the corner.
    ASSERT_EQ(tracks.shapes.size(), 1u);
    const VelkoCore::CursorShape& shape = tracks.shapes.front();
    EXPECT_EQ(shape.width, VelkoTest::WaylandWindow::cursorSize);
    EXPECT_EQ(shape.height, VelkoTest::WaylandWindow::cursorSize);
    EXPECT_EQ(shape.hotX, 0);
    EXPECT_EQ(shape.hotY, 0);
    const fs::path png = session.bundle().url() / "cursors" / (shape.id + ".png");
    ASSERT_TRUE(fs::exists(png));
    const std::string rgba = VelkoTest::commandOutput("ffmpeg -v error -i '" + png.string() +
                                                      "' -f rawvideo -pix_fmt rgba - 2>/dev/null");
    ASSERT_EQ(rgba.size(), std::size_t(16 * 16 * 4));
    EXPECT_EQ(std::uint8_t(rgba[0]), 0xFF);
    EXPECT_EQ(std::uint8_t(rgba[1]), 0x00);
    EXPECT_EQ(std::uint8_t(rgba[2]), 0xFF);
    EXPECT_EQ(std::uint8_t(rgba[3]), 0xFF);
}

namespace {

struct Outcome {
    int status = -1;
    std::string out, err;
};

const std::string dialogNotice = "● 请在弹出的对话框里选择要录制的屏幕或窗口…\n";
const std::regex projectLine("^工程：([0-9A-F]{8}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{4}-[0-9A-F]{12})\n");

class WaylandRecordCommandTest : public WaylandTest {
protected:
    // velko-cli in the session, with an X server it must not use and its own data home.
    VelkoTest::Process spawn(const std::vector<std::string>& arguments, std::vector<std::string> extra = {})
    {
        std::vector<std::string> env = shared->session->environment();
        std::erase_if(env, [](const std::string& e) { return e.rfind("XDG_DATA_HOME=", 0) == 0; });
        env.push_back("XDG_DATA_HOME=" + (dir_ / "data").string());
        env.push_back("LANG=zh_CN.UTF-8");
        env.push_back("PATH=/usr/bin:/bin");
        if (shared->xvfb->available())
            env.push_back("DISPLAY=" + shared->xvfb->display());
        for (const std::string& e : extra) {
            const std::string name = e.substr(0, e.find('=') + 1);
            std::erase_if(env, [&](const std::string& old) { return old.rfind(name, 0) == 0; });
            env.push_back(e);
        }
        VelkoTest::Process velko = VelkoTest::spawn(
            VelkoTest::command(VELKO_CLI_PATH, arguments), env,
            VelkoTest::SpawnOptions::intoFiles(dir_ / "work", dir_ / "out.txt", dir_ / "err.txt"));
        EXPECT_TRUE(velko.started()) << std::strerror(velko.startError());
        return velko;
    }

    // Waits at most `limit`; a process still running then is killed.
    Outcome wait(VelkoTest::Process& velko, std::chrono::seconds limit = 30s)
    {
        if (!velko.started())
            return {};
        std::optional<int> status = velko.waitFor(limit);
        if (!status) {
            ADD_FAILURE() << "velko-cli did not finish in time (a dialog waiting?)";
            status = velko.kill();
        }
        return {*status, readText(dir_ / "out.txt"), readText(dir_ / "err.txt")};
    }

    std::vector<fs::path> bundles() const
    {
        std::vector<fs::path> found;
        const fs::path library = dir_ / "data" / "Velko" / "Recordings";
        if (fs::exists(library))
            for (const auto& entry : fs::directory_iterator(library))
                found.push_back(entry.path());
        return found;
    }
};

// Mean colour of the GIF's first frame, decoded by giflib.
} // namespace

TEST_F(WaylandRecordCommandTest, RecordsTheClientsPictureNotBlackWithoutADialog)
{
    ensureToken();
    VelkoTest::Process velko =
        spawn({"record", "--duration", "1", "--region", "0,0,320,240", "-o", "clip.gif"});
    const Outcome o = wait(velko);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.err.rfind("● 录制 1 秒…\n● Wayland 会话：只记录光标，不记录点击和按键\n", 0), 0u) << o.err;
    std::smatch match;
    ASSERT_TRUE(std::regex_search(o.out, match, projectLine)) << o.out;
    ASSERT_EQ(bundles().size(), 1u);
    const fs::path bundle = bundles().front();
    const std::string project = readText(bundle / "project.json");
    EXPECT_NE(project.find("\"title\" : \"区域 "), std::string::npos) << project;
    EXPECT_NE(project.find("\"hasCursorTrack\" : true"), std::string::npos) << project;

    // The client's colour, neither black nor the X server's root.
    const std::array<int, 3> mean = VelkoTest::firstFrameMean(dir_ / "work" / "clip.gif");
    EXPECT_NEAR(mean[0], (clientColour >> 16) & 0xFF, 16);
    EXPECT_NEAR(mean[1], (clientColour >> 8) & 0xFF, 16);
    EXPECT_NEAR(mean[2], clientColour & 0xFF, 16);

    // The restored token opened no dialog (the command finished by itself), and the one the
    // portal gave back is kept for the user alone.
    ASSERT_TRUE(RestoreToken::load(SourceKind::monitor));
    struct stat info {};
    ASSERT_EQ(stat(RestoreToken::location(SourceKind::monitor).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST_F(WaylandRecordCommandTest, WithoutAPortalItFailsClearlyAndNeverFallsBackToX11)
{
    VelkoTest::Process velko = spawn({"record", "--duration", "1"},
                                     {"DBUS_SESSION_BUS_ADDRESS=unix:path=" + (dir_ / "no-bus").string()});
    const Outcome o = wait(velko);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err,
              "错误：Wayland 会话里没有可用的屏幕录制门户（xdg-desktop-portal 的 ScreenCast 接口，版本 4 "
              "或更高）\n");
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(fs::exists(dir_ / "data"));
}

namespace {

const char regionPrompt[] = "● 拖出要录制的区域（Esc 或右键取消）\n";

} // namespace

// Before the tests that leave the portal's dialog behind: it would cover the picture.
TEST_F(WaylandRecordCommandTest, ARegionDraggedOverTheStreamsPictureIsRecordedCropped)
{
    ensureToken();
    ASSERT_TRUE(shared->input->click(5, 5)); // a remote-desktop session may lose its first input
    VelkoTest::Process velko =
        spawn({"record", "--region", "pick", "--duration", "1", "--no-idle-trim", "-o", "clip.gif"});
    for (int i = 0;
         i < 1000 && readText(dir_ / "err.txt").find(regionPrompt) == std::string::npos && !velko.poll(); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_EQ(readText(dir_ / "err.txt").rfind(regionPrompt, 0), 0u) << readText(dir_ / "err.txt");
    // The first motions can reach the picture before mutter has put it full-screen under the
    // pointer: a few, a moment apart, before the drag.
    for (int k = 0; k < 5; ++k) {
        shared->input->movePointer(100 + k, 80);
        std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(shared->input->movePointer(100, 80));
    ASSERT_TRUE(shared->input->button(true));
    ASSERT_TRUE(shared->input->movePointer(200, 150));
    ASSERT_TRUE(shared->input->movePointer(300, 230));
    ASSERT_TRUE(shared->input->button(false));
    const Outcome o = wait(velko);
    ASSERT_EQ(o.status, 0) << o.err;
    ASSERT_EQ(bundles().size(), 1u);
    const VelkoCore::Project project = VelkoCore::ProjectBundle(bundles().front()).loadProject();
    EXPECT_EQ(project.source.kind, VelkoCore::CaptureSource::Kind::region);
    EXPECT_EQ(project.source.rect, (VelkoCore::Rect{100, 80, 200, 150}));
    EXPECT_EQ(project.pixelWidth, 200);
    EXPECT_EQ(project.pixelHeight, 150);
    // The client's own colour at full brightness: the stream cropped, our picture gone from it.
    const std::array<int, 3> mean = VelkoTest::firstFrameMean(dir_ / "work" / "clip.gif");
    EXPECT_NEAR(mean[0], (clientColour >> 16) & 0xFF, 16);
    EXPECT_NEAR(mean[1], (clientColour >> 8) & 0xFF, 16);
    EXPECT_NEAR(mean[2], clientColour & 0xFF, 16);
}

TEST_F(WaylandRecordCommandTest, EscapeOrARightClickCancelsTheRegionPick)
{
    ensureToken();
    ASSERT_TRUE(shared->input->click(5, 5));
    for (const bool escape : {true, false}) {
        SCOPED_TRACE(escape ? "Escape" : "right click");
        VelkoTest::Process velko = spawn({"record", "--region", "pick", "--duration", "1", "-o", "clip.gif"});
        for (int i = 0;
             i < 1000 && readText(dir_ / "err.txt").find(regionPrompt) == std::string::npos && !velko.poll();
             ++i)
            std::this_thread::sleep_for(20ms);
        ASSERT_NE(readText(dir_ / "err.txt").find(regionPrompt), std::string::npos)
            << readText(dir_ / "err.txt");
        // Repeated until it ends: a remote-desktop session's first input of a kind can be lost,
        // and the headless seat gets its keyboard only with the first injected key.
        for (int i = 0; i < 50 && !velko.poll(); ++i) {
            if (escape) {
                shared->input->key(0xff1b);
            } else {
                shared->input->movePointer(200 + i % 2, 200);
                shared->input->button(true, 0x111);
                shared->input->button(false, 0x111);
            }
            std::this_thread::sleep_for(400ms);
        }
        const Outcome o = wait(velko);
        EXPECT_EQ(o.status, 1);
        EXPECT_EQ(o.err, std::string(regionPrompt) + "错误：已取消\n");
        EXPECT_TRUE(bundles().empty());
        EXPECT_FALSE(fs::exists(dir_ / "work" / "clip.gif"));
    }
}

namespace {

// Presses Escape, the user's "Cancel" in the portal's dialog, until velko-cli ends. The first
// injected input of a remote-desktop session can be lost, hence the repeats.
int refuseDialog(VelkoTest::Process& velko)
{
    const auto end = std::chrono::steady_clock::now() + 20s;
    std::optional<int> status;
    while (!(status = velko.poll())) {
        if (std::chrono::steady_clock::now() > end) {
            velko.kill();
            ADD_FAILURE() << "the dialog was not refused";
            return -1;
        }
        std::this_thread::sleep_for(400ms);
        shared->input->key(0xff1b);
    }
    return *status;
}

} // namespace

TEST_F(WaylandRecordCommandTest, RefusingTheDialogIsAPermissionFailureAndMakesNothing)
{
    RestoreToken::drop(SourceKind::monitor); // no token: the portal asks
    VelkoTest::Process velko = spawn({"record", "--duration", "1"});
    ASSERT_TRUE(velko.started());
    EXPECT_EQ(refuseDialog(velko), 1);
    EXPECT_EQ(readText(dir_ / "err.txt"), dialogNotice + "错误：没有屏幕录制权限：屏幕共享请求被拒绝\n");
    EXPECT_TRUE(bundles().empty());
    EXPECT_FALSE(fs::exists(dir_ / "data"));
}

TEST_F(WaylandRecordCommandTest, ATokenThePortalRejectsIsDroppedAndTheDialogComesAgain)
{
    // Well formed for us, but not a token this portal ever gave (it wants a UUID).
    RestoreToken::store(SourceKind::monitor, "stale-token");
    ASSERT_TRUE(RestoreToken::load(SourceKind::monitor));
    VelkoTest::Process velko = spawn({"record", "--duration", "1"});
    ASSERT_TRUE(velko.started());
    // Only a dialog can be refused: that it was, shows it came, and the user was told first.
    EXPECT_EQ(refuseDialog(velko), 1);
    EXPECT_EQ(readText(dir_ / "err.txt"), dialogNotice + "错误：没有屏幕录制权限：屏幕共享请求被拒绝\n");
    EXPECT_FALSE(fs::exists(RestoreToken::location(SourceKind::monitor)));
    EXPECT_FALSE(fs::exists(dir_ / "data"));
}

// Before the Ctrl-C test: right after a request ended by a signal the portal may refuse the next
// one at once, before any dialog.
TEST_F(WaylandRecordCommandTest, APortalThatDiesDuringTheRequestIsReportedAsTheSharingPortalsFailure)
{
    RestoreToken::drop(SourceKind::monitor);
    VelkoTest::Process velko = spawn({"record", "--duration", "1"});
    ASSERT_TRUE(velko.started());
    // The notice comes just before Start: the dialog is up once the portal has asked for it.
    for (int i = 0; i < 400 && readText(dir_ / "err.txt").empty(); ++i)
        std::this_thread::sleep_for(50ms);
    ASSERT_EQ(readText(dir_ / "err.txt"), dialogNotice);
    std::this_thread::sleep_for(1000ms);
    shared->session->killPortal();
    const Outcome o = wait(velko, 20s);
    const bool restarted = shared->session->restartPortal();
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err,
              dialogNotice +
                  "错误：屏幕共享门户在请求中途退出了。请检查 xdg-desktop-portal 服务：systemctl --user "
                  "status xdg-desktop-portal\n");
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(fs::exists(dir_ / "data"));
    ASSERT_TRUE(restarted) << "later tests need a portal";
}

TEST_F(WaylandRecordCommandTest, CtrlCDuringTheDialogEndsTheRequestAndMakesNothing)
{
    RestoreToken::drop(SourceKind::monitor);
    VelkoTest::Process velko = spawn({"record", "--duration", "1", "--region", "0,0,100,100"});
    ASSERT_TRUE(velko.started());
    std::this_thread::sleep_for(1500ms); // the dialog is up
    velko.signal(SIGINT);
    const Outcome o = wait(velko, 10s);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.err, dialogNotice + "错误：已取消\n");
    EXPECT_EQ(o.out, "");
    EXPECT_FALSE(fs::exists(dir_ / "data"));
}
