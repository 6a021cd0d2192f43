#include "capture/Recording/InputTracker.h"
#include "XvfbTest.h"

#include "ErrorCheck.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <map>
#include <mutex>
#include <stdexcept>

using namespace VelkoCapture;
using VelkoCore::ClickEvent;
using VelkoCore::Rect;
using namespace std::chrono_literals;

TEST(KeyCaptionTest, FollowsTheTableAndTheModifierOrder)
{
    struct Case {
        SpecialKey key;
        const char* characters;
        unsigned modifiers;
        std::optional<std::string> expected;
    };
    const Case cases[] = {
        {SpecialKey::none, "c", command, "⌘C"},
        {SpecialKey::none, "z", command | shift, "⇧⌘Z"},
        {SpecialKey::backspace, "", control | option, "⌃⌥⌫"},
        {SpecialKey::returnKey, "", 0, "↩"},
        {SpecialKey::tab, "", shift, "⇧⇥"},
        {SpecialKey::space, " ", command, "⌘空格"},
        {SpecialKey::none, "я", control, "⌃Я"},
        {SpecialKey::none, "1", command | option | shift | control, "⌃⌥⇧⌘1"},
        {SpecialKey::space, " ", 0, std::nullopt},
        {SpecialKey::none, "a", 0, std::nullopt},
        {SpecialKey::none, "a", shift, std::nullopt},
        {SpecialKey::none, "", command, std::nullopt}, // a modifier key alone
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.characters);
        EXPECT_EQ(keyCaption(c.key, c.characters, c.modifiers), c.expected);
    }
}

TEST(MergeClicksTest, KeepsOnePressPerButtonWithin60Milliseconds)
{
    const std::vector<ClickEvent> clicks = {
        {1.00, 5, 5, 0}, {0.50, 1, 1, 0}, {0.53, 2, 2, 0}, {0.60, 9, 9, 1},
        {0.62, 3, 3, 1}, {1.05, 6, 6, 0}, {1.20, 7, 7, 0},
    };
    const std::vector<ClickEvent> expected = {
        {0.50, 1, 1, 0}, {0.60, 9, 9, 1}, {1.00, 5, 5, 0}, {1.20, 7, 7, 0}};
    EXPECT_EQ(mergeClicks(clicks), expected);
}

namespace {

// The platform's backend with the tracker's calls on its input source counted, so that a test
// waits until the tracker has looked again instead of sleeping and hoping it did.
class WatchedBackend : public CaptureBackend {
public:
    explicit WatchedBackend(std::shared_ptr<CaptureBackend> inner) : inner_(std::move(inner)) {}

    std::vector<DisplayInfo> displays() override { return inner_->displays(); }
    std::optional<WindowInfo> window(std::uint32_t id) override { return inner_->window(id); }
    std::unique_ptr<FrameSource> openFrames(const CaptureArea& area) override
    {
        return inner_->openFrames(area);
    }
    std::unique_ptr<InputSource> openInput(bool keys) override
    {
        std::unique_ptr<InputSource> source = inner_->openInput(keys);
        return source ? std::make_unique<Source>(*this, std::move(source)) : nullptr;
    }

    // Waits until the tracker has begun `count` more pointer reads (each a sighting of the cursor
    // made after this call) or waits for events (the events already sent are handled once the
    // second has begun). False when that takes a whole minute: the tracker has stopped.
    bool sightings(std::int64_t count) { return await(pointerReads_, count); }
    bool rounds(std::int64_t count) { return await(eventWaits_, count); }

private:
    class Source : public InputSource {
    public:
        Source(WatchedBackend& owner, std::unique_ptr<InputSource> inner)
            : owner_(owner), inner_(std::move(inner))
        {
        }
        PointerState pointer() override
        {
            owner_.count(owner_.pointerReads_);
            return inner_->pointer();
        }
        std::optional<CursorPicture> cursorPicture() override { return inner_->cursorPicture(); }
        std::vector<InputEvent> waitEvents(double timeoutSeconds) override
        {
            owner_.count(owner_.eventWaits_);
            return inner_->waitEvents(timeoutSeconds);
        }
        bool keysMonitored() const override { return inner_->keysMonitored(); }

    private:
        WatchedBackend& owner_;
        std::unique_ptr<InputSource> inner_;
    };

    void count(std::int64_t& counter)
    {
        {
            std::lock_guard lock(mutex_);
            ++counter;
        }
        changed_.notify_all();
    }
    bool await(const std::int64_t& counter, std::int64_t count)
    {
        std::unique_lock lock(mutex_);
        const std::int64_t target = counter + count;
        return changed_.wait_for(lock, 1min, [&] { return counter >= target; });
    }

    std::shared_ptr<CaptureBackend> inner_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::int64_t pointerReads_ = 0;
    std::int64_t eventWaits_ = 0;
};

class InputTrackerTest : public VelkoTest::XvfbTest {
protected:
    void SetUp() override
    {
        XvfbTest::SetUp();
        if (IsSkipped())
            return;
        ASSERT_TRUE(VelkoTest::xdotool("mousemove 5 5"));
        backend_ = std::make_shared<WatchedBackend>(openCaptureBackend());
        clock_->begin();
    }

    // The tracker has seen the cursor where it is now (twice, so a sample is kept there).
    void look() const { ASSERT_TRUE(backend_->sightings(2)) << "the tracker stopped looking"; }
    // The cursor stays put for six of the tracker's looks: a rest, against a move's single tick.
    void rest() const { ASSERT_TRUE(backend_->sightings(6)) << "the tracker stopped looking"; }
    // The presses and keys sent so far have been handled.
    void handled() const { ASSERT_TRUE(backend_->rounds(3)) << "the tracker stopped waiting for events"; }

    std::shared_ptr<RecordingClock> clock_ = std::make_shared<RecordingClock>();
    std::shared_ptr<WatchedBackend> backend_;
};

bool hasSample(const InputTracker::Result& r, double x, double y)
{
    for (const auto& s : r.tracks.cursor)
        if (s.x == x && s.y == y)
            return true;
    return false;
}

} // namespace

TEST_F(InputTrackerTest, FollowsTheCursorInPointsOfTheRecordedArea)
{
    InputTracker tracker(
        clock_, false,
        [] {
            return Rect{100, 50, 200, 200};
        },
        backend_);
    tracker.start();
    rest();
    ASSERT_TRUE(VelkoTest::xdotool("mousemove 150 80"));
    rest();
    ASSERT_TRUE(VelkoTest::xdotool("mousemove 90 250"));
    rest(); // resting: no further samples
    const InputTracker::Result result = tracker.stop();
    // Three places; each move after a rest also keeps where the cursor was last seen resting.
    ASSERT_EQ(result.tracks.cursor.size(), 5u);
    EXPECT_TRUE(hasSample(result, -95, -45)) << "the start, outside the area";
    EXPECT_TRUE(hasSample(result, 50, 30));
    EXPECT_TRUE(hasSample(result, -10, 200)) << "10 points left of the area";
    const auto& cursor = result.tracks.cursor;
    const double expectedX[] = {-95, -95, 50, 50, -10};
    for (std::size_t i = 0; i < cursor.size(); ++i)
        EXPECT_EQ(cursor[i].x, expectedX[i]) << i;
    EXPECT_GT(cursor[1].t, cursor[0].t) << "held through the rest";
    EXPECT_LT(cursor[2].t - cursor[1].t, cursor[1].t - cursor[0].t) << "up to the tick before the move";
    EXPECT_TRUE(result.tracks.clicks.empty());
    ASSERT_EQ(result.tracks.shapes.size(), 1u) << "the server's default cursor";
    EXPECT_EQ(result.tracks.cursor.front().c, result.tracks.shapes.front().id);
    EXPECT_EQ(result.cursorPNGs.size(), 1u);
    EXPECT_EQ(tracker.stop().tracks, result.tracks) << "a second stop returns the same";
}

TEST_F(InputTrackerTest, APressBecomesOneClick)
{
    InputTracker tracker(
        clock_, false,
        [] {
            return Rect{0, 0, 640, 480};
        },
        backend_);
    tracker.start();
    look();
    ASSERT_TRUE(VelkoTest::xdotool("mousemove 40 60"));
    // Held for several ticks: seen by the polling and by the global monitor.
    ASSERT_TRUE(VelkoTest::xdotool("mousedown 1"));
    handled();
    rest();
    ASSERT_TRUE(VelkoTest::xdotool("mouseup 1"));
    look();
    ASSERT_TRUE(VelkoTest::xdotool("mousemove 70 90 click 3")); // too short for the polling
    handled();
    const InputTracker::Result result = tracker.stop();
    ASSERT_EQ(result.tracks.clicks.size(), 2u);
    EXPECT_EQ(result.tracks.clicks[0].button, 0);
    EXPECT_EQ(result.tracks.clicks[0].x, 40);
    EXPECT_EQ(result.tracks.clicks[0].y, 60);
    EXPECT_EQ(result.tracks.clicks[1].button, 1);
    EXPECT_EQ(result.tracks.clicks[1].x, 70);
    bool sawPressed = false;
    for (const auto& s : result.tracks.cursor)
        sawPressed |= s.b == 1;
    EXPECT_TRUE(sawPressed) << "the held button is in the cursor track";
}

TEST_F(InputTrackerTest, AShapeChangeGivesASecondPicture)
{
    VelkoTest::TestWindow window(300, 200, 100, 100, 0x202020);
    window.setCursor(60); // the hand of the cursor font
    InputTracker tracker(
        clock_, false,
        [] {
            return Rect{0, 0, 640, 480};
        },
        backend_);
    tracker.start();
    look();
    ASSERT_TRUE(VelkoTest::xdotool("mousemove 350 250"));
    rest(); // the shape is asked for every third tick
    const InputTracker::Result result = tracker.stop();
    ASSERT_EQ(result.tracks.shapes.size(), 2u);
    ASSERT_EQ(result.cursorPNGs.size(), 2u);
    for (const auto& shape : result.tracks.shapes) {
        SCOPED_TRACE(shape.id);
        const std::vector<std::uint8_t>& png = result.cursorPNGs.at(shape.id);
        ASSERT_GT(png.size(), 24u);
        EXPECT_EQ(std::string(png.begin() + 1, png.begin() + 4), "PNG");
        const auto be32 = [&](int at) {
            return (png[at] << 24) | (png[at + 1] << 16) | (png[at + 2] << 8) | png[at + 3];
        };
        EXPECT_EQ(be32(16), int(shape.width));
        EXPECT_EQ(be32(20), int(shape.height));
    }
    EXPECT_NE(result.tracks.cursor.front().c, result.tracks.cursor.back().c);
}

TEST_F(InputTrackerTest, RecordsShortcutsAndSpecialKeysOnly)
{
    InputTracker tracker(
        clock_, true,
        [] {
            return Rect{0, 0, 640, 480};
        },
        backend_);
    tracker.start();
    look();
    ASSERT_TRUE(VelkoTest::xdotool("key ctrl+c Return a shift+a space shift+Tab ctrl+alt+BackSpace"));
    handled();
    const InputTracker::Result result = tracker.stop();
    std::vector<std::string> captions;
    for (const auto& k : result.tracks.keys)
        captions.push_back(k.text);
    EXPECT_EQ(captions, (std::vector<std::string>{"⌃C", "↩", "⇧⇥", "⌃⌥⌫"}));
}

// The journal a recording keeps against a kill: its pieces, joined in order, are the tracks.
TEST_F(InputTrackerTest, TheJournalsPiecesAddUpToTheTracks)
{
    VelkoTest::TestWindow window(300, 200, 100, 100, 0x202020);
    window.setCursor(60); // a second shape once the cursor is over it
    InputTracker tracker(
        clock_, false,
        [] {
            return Rect{0, 0, 640, 480};
        },
        backend_);
    VelkoCore::InputTracks joined;
    std::map<std::string, std::vector<std::uint8_t>> pictures;
    int pieces = 0;
    tracker.setJournal([&](const VelkoCore::InputTracks& added, const auto& pngs) {
        joined.cursor.insert(joined.cursor.end(), added.cursor.begin(), added.cursor.end());
        joined.clicks.insert(joined.clicks.end(), added.clicks.begin(), added.clicks.end());
        joined.keys.insert(joined.keys.end(), added.keys.begin(), added.keys.end());
        joined.shapes.insert(joined.shapes.end(), added.shapes.begin(), added.shapes.end());
        for (const auto& [id, png] : pngs)
            EXPECT_TRUE(pictures.emplace(id, png).second) << "a shape journaled twice";
        ++pieces;
    });
    tracker.start();
    look();
    ASSERT_TRUE(VelkoTest::xdotool("mousemove 40 60"));
    ASSERT_TRUE(VelkoTest::xdotool("mousedown 1"));
    handled();
    rest();
    ASSERT_TRUE(VelkoTest::xdotool("mouseup 1"));
    look();
    // A piece between the press and the next move, and one more after that move.
    ASSERT_TRUE(backend_->sightings(2 * InputTracker::journalTicks));
    ASSERT_TRUE(VelkoTest::xdotool("mousemove 350 250"));
    rest();
    ASSERT_TRUE(backend_->sightings(2 * InputTracker::journalTicks));
    const InputTracker::Result result = tracker.stop();
    EXPECT_GE(pieces, 2);
    EXPECT_EQ(joined.cursor, result.tracks.cursor);
    EXPECT_EQ(mergeClicks(joined.clicks), result.tracks.clicks);
    EXPECT_EQ(result.tracks.clicks.size(), 1u);
    EXPECT_EQ(joined.keys, result.tracks.keys);
    std::sort(joined.shapes.begin(), joined.shapes.end(),
              [](const auto& a, const auto& b) { return a.id < b.id; });
    EXPECT_EQ(joined.shapes, result.tracks.shapes) << "stop() gives them in id order";
    EXPECT_EQ(pictures, result.cursorPNGs);
    EXPECT_EQ(pictures.size(), 2u);
}

TEST_F(InputTrackerTest, PausingLeavesNoGapAndRecordsNothing)
{
    InputTracker tracker(
        clock_, false,
        [] {
            return Rect{0, 0, 640, 480};
        },
        backend_);
    tracker.start();
    look();
    clock_->pause();
    const double pausedAt = clock_->now();
    ASSERT_TRUE(VelkoTest::xdotool("mousemove 200 200 click 1"));
    handled();
    // The pause lasts twenty of the tracker's rounds of a tick each, some 300 ms.
    ASSERT_TRUE(backend_->rounds(20));
    ASSERT_TRUE(VelkoTest::xdotool("mousemove 210 210"));
    clock_->resume();
    const auto resumed = std::chrono::steady_clock::now();
    look();
    const InputTracker::Result result = tracker.stop();
    const double sinceResume =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - resumed).count();
    EXPECT_TRUE(result.tracks.clicks.empty()) << "the click came while paused";
    EXPECT_FALSE(hasSample(result, 200, 200));
    ASSERT_TRUE(hasSample(result, 210, 210));
    // Bounded by the time since the resume, so a late tick does not fail it, while a clock that
    // kept running through the pause would add its 300 ms.
    EXPECT_LE(result.tracks.cursor.back().t - pausedAt, sinceResume + 0.001) << "time goes on from the pause";
}

TEST_F(InputTrackerTest, FollowsAMovedWindow)
{
    VelkoTest::TestWindow window(100, 100, 200, 150, 0x404040);
    const std::uint32_t id = window.id();
    InputTracker tracker(
        clock_, false, [backend = backend_, id] { return backend->window(id)->frame; }, backend_);
    ASSERT_TRUE(VelkoTest::xdotool("mousemove 150 150"));
    tracker.start();
    look();
    window.move(120, 130);
    // The area is asked for every sixth tick.
    ASSERT_TRUE(backend_->sightings(8));
    const InputTracker::Result result = tracker.stop();
    EXPECT_TRUE(hasSample(result, 50, 50));
    EXPECT_TRUE(hasSample(result, 30, 20)) << "measured against the moved window";
}

namespace {

// A window system whose pointer can be read a few times, then fails: the tracker's thread throws.
class FailingBackend : public CaptureBackend {
public:
    std::vector<DisplayInfo> displays() override { return {}; }
    std::optional<WindowInfo> window(std::uint32_t) override { return std::nullopt; }
    std::unique_ptr<FrameSource> openFrames(const CaptureArea&) override { return nullptr; }
    std::unique_ptr<InputSource> openInput(bool) override { return std::make_unique<Source>(failed); }

    std::promise<void> failed; // kept once the read that throws has begun

private:
    class Source : public InputSource {
    public:
        explicit Source(std::promise<void>& failed) : failed_(failed) {}
        PointerState pointer() override
        {
            if (++reads_ > 3) {
                failed_.set_value();
                throw std::runtime_error("the pointer went away");
            }
            return {10, 10, 0, false};
        }
        std::optional<CursorPicture> cursorPicture() override { return std::nullopt; }
        std::vector<InputEvent> waitEvents(double) override { return {}; }
        bool keysMonitored() const override { return false; }

    private:
        std::promise<void>& failed_;
        int reads_ = 0;
    };
};

} // namespace

TEST(InputTrackerFailureTest, WhatTheTrackersThreadThrowsReachesStopOnce)
{
    auto clock = std::make_shared<RecordingClock>();
    clock->begin();
    auto backend = std::make_shared<FailingBackend>();
    std::future<void> failed = backend->failed.get_future();
    InputTracker tracker(
        clock, false,
        [] {
            return VelkoCore::Rect{0, 0, 100, 100};
        },
        backend);
    tracker.start();
    failed.wait();
    const std::optional<std::runtime_error> error =
        VelkoTest::thrown<std::runtime_error>([&] { tracker.stop(); });
    ASSERT_TRUE(error);
    EXPECT_STREQ(error->what(), "the pointer went away");
    EXPECT_NO_THROW(tracker.stop());
}
