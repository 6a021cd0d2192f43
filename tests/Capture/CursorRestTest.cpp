// A cursor that rests, jumps and clicks, recorded by the real executable under a private Xvfb:
// the track marks the rest and the press, and the exported GIF shows the cursor still at rest
// until the jump and the click ring where xdotool clicked.
#include "TempDir.h"
#include "XvfbTest.h"

#include "GifDecode.h"
#include "Model/InputTracksJSON.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using VelkoCore::CursorSample;

namespace {

struct Box {
    int left = 1 << 30, top = 1 << 30, right = -1, bottom = -1;
    void add(int x, int y)
    {
        left = std::min(left, x);
        right = std::max(right, x);
        top = std::min(top, y);
        bottom = std::max(bottom, y);
    }
    bool empty() const { return right < 0; }
    double centreX() const { return (left + right) / 2.0; }
    double centreY() const { return (top + bottom) / 2.0; }
};

// The screen shown at output time t.
const VelkoTest::DecodedFrame& frameAt(const VelkoTest::DecodedGif& gif, double t)
{
    double start = 0;
    for (const VelkoTest::DecodedFrame& frame : gif.frames) {
        start += frame.delay / 100.0;
        if (t < start)
            return frame;
    }
    return gif.frames.back();
}

// Pixels of the picture that pass `test`, over the whole screen.
template <class Test>
Box pixels(const VelkoTest::DecodedGif& gif, const VelkoTest::DecodedFrame& frame, Test test)
{
    Box box;
    for (int y = 0; y < gif.height; ++y)
        for (int x = 0; x < gif.width; ++x) {
            const std::uint8_t* p = &frame.picture[(static_cast<std::size_t>(y) * gif.width + x) * 3];
            if (test(p[0], p[1], p[2]))
                box.add(x, y);
        }
    return box;
}

class CursorRestTest : public VelkoTest::XvfbTest {
protected:
    void SetUp() override
    {
        XvfbTest::SetUp();
        if (IsSkipped())
            return;
        dir_ = scratchDirectory("velko-cursor-rest-");
        fs::create_directories(dir_ / "work");
    }
    void TearDown() override { fs::remove_all(dir_); }

    VelkoTest::Process spawn(const std::vector<std::string>& arguments)
    {
        std::vector<std::string> env = {"XDG_DATA_HOME=" + (dir_ / "data").string(), "HOME=" + dir_.string(),
                                        "LANG=C.UTF-8", "PATH=/usr/bin:/bin",
                                        "DISPLAY=" + server_->display()};
        VelkoTest::Process velko = VelkoTest::spawn(
            VelkoTest::command(VELKO_CLI_PATH, arguments), env,
            VelkoTest::SpawnOptions::intoFiles(dir_ / "work", dir_ / "out.txt", dir_ / "err.txt"));
        EXPECT_TRUE(velko.started()) << std::strerror(velko.startError());
        return velko;
    }

    fs::path dir_;
};

} // namespace

TEST_F(CursorRestTest, TheCursorRestsUntilItJumpsAndTheRingIsWhereTheClickWas)
{
    const int ax = 100, ay = 100, bx = 420, by = 300;
    ASSERT_TRUE(VelkoTest::xdotool("mousemove " + std::to_string(ax) + " " + std::to_string(ay)));
    VelkoTest::Process velko =
        spawn({"record", "--duration", "1.6", "--fps", "25", "--no-idle-trim", "-o", "rest.gif"});
    ASSERT_TRUE(velko.started());
    for (int i = 0; i < 250 && readText(dir_ / "err.txt").find("● 录制") == std::string::npos; ++i)
        std::this_thread::sleep_for(20ms);
    std::this_thread::sleep_for(700ms); // the rest
    ASSERT_TRUE(
        VelkoTest::xdotool("mousemove " + std::to_string(bx) + " " + std::to_string(by) + " click 1"));
    ASSERT_EQ(velko.wait(), 0) << readText(dir_ / "err.txt");

    std::smatch id;
    const std::string out = readText(dir_ / "out.txt");
    ASSERT_TRUE(std::regex_search(out, id, std::regex("工程：([0-9A-F-]{36})"))) << out;
    const fs::path bundle = dir_ / "data" / "Velko" / "Recordings" / (id[1].str() + ".velko");
    const std::optional<VelkoCore::InputTracks> tracks =
        VelkoCore::decodeInputTracks(readText(bundle / "input.json"));
    ASSERT_EQ(tracks->clicks.size(), 1u);
    const VelkoCore::ClickEvent click = tracks->clicks.front();
    EXPECT_EQ(click.x, bx);
    EXPECT_EQ(click.y, by);

    // The track: the cursor was last seen at A one tick before the jump, and at B at the press.
    const std::vector<CursorSample>& cursor = tracks->cursor;
    const auto atB =
        std::find_if(cursor.begin(), cursor.end(), [&](const CursorSample& s) { return s.x == bx; });
    ASSERT_NE(atB, cursor.end());
    ASSERT_GE(atB - cursor.begin(), 2);
    const CursorSample& hold = *(atB - 1);
    EXPECT_EQ(hold.x, ax);
    EXPECT_EQ(hold.y, ay);
    EXPECT_GT(hold.t, (atB - 2)->t + 0.3) << "the rest is marked where it ends";
    EXPECT_LT(atB->t - hold.t, 0.1);
    const auto press =
        std::find_if(cursor.begin(), cursor.end(), [&](const CursorSample& s) { return s.t == click.t; });
    ASSERT_NE(press, cursor.end()) << "the press is sampled";
    EXPECT_EQ(press->x, bx);
    EXPECT_EQ(press->y, by);
    EXPECT_EQ(press->b & 1, 1);

    // The picture: the cursor (the only bright pixels on the black screen) sits at A in the
    // middle of the rest, and the ring (bright blue) is centred on B a fifth of a second after
    // the press. The GIF keeps the recording's 640 × 480, so a point is a pixel.
    const std::string bytes = readText(dir_ / "work" / "rest.gif");
    const VelkoTest::DecodedGif shown =
        VelkoTest::decodeGif({reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()});
    ASSERT_EQ(shown.width, 640);
    ASSERT_FALSE(shown.frames.empty());
    const Box cursorAtRest = pixels(shown, frameAt(shown, hold.t - 0.3),
                                    [](int r, int g, int b) { return r > 200 && g > 200 && b > 200; });
    ASSERT_FALSE(cursorAtRest.empty());
    EXPECT_NEAR(cursorAtRest.centreX(), ax, 12);
    EXPECT_NEAR(cursorAtRest.centreY(), ay, 12);

    const Box ring = pixels(shown, frameAt(shown, click.t + 0.2),
                            [](int r, int g, int b) { return b > 80 && r < 40 && b > g + 30; });
    ASSERT_FALSE(ring.empty());
    EXPECT_NEAR(ring.centreX(), bx, 2);
    EXPECT_NEAR(ring.centreY(), by, 2);
}
