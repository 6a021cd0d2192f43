#include "Model/InputTracks.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace VelkoCore;

namespace {

CursorSample at(double t, double x, double y = 0, std::int64_t b = 0, std::optional<std::string> c = {})
{
    return CursorSample{t, x, y, b, std::move(c)};
}

} // namespace

TEST(InputTracksTest, SampleInterpolatesPositionOnly)
{
    const std::vector<CursorSample> two = {at(0, 0, 0, 1, "arrow"), at(1, 10, 20, 0, "beam")};
    const std::vector<CursorSample> one = {at(3, 4, 5, 2, "hand")};
    const std::vector<CursorSample> tie = {at(0, 0), at(1, 5), at(1, 7), at(2, 9)};
    struct Case {
        const char* name;
        const std::vector<CursorSample>& samples;
        double t;
        CursorSample expected;
    };
    const Case cases[] = {
        {"between: position glides, buttons and shape of the earlier", two, 0.25,
         at(0.25, 2.5, 5, 1, "arrow")},
        {"before the first: the first unchanged", two, -1, two[0]},
        {"at the first", two, 0, two[0]},
        {"after the last: the last unchanged", two, 5, two[1]},
        {"one sample, earlier", one, 0, one[0]},
        {"one sample, later", one, 100, one[0]},
        {"equal times: the later of the two", tie, 1, at(1, 7)},
        {"just past a tie", tie, 1.5, at(1.5, 8)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<CursorSample> result = InputTracks::sample(c.samples, c.t);
        ASSERT_TRUE(result);
        EXPECT_DOUBLE_EQ(result->t, c.expected.t);
        EXPECT_DOUBLE_EQ(result->x, c.expected.x);
        EXPECT_DOUBLE_EQ(result->y, c.expected.y);
        EXPECT_EQ(result->b, c.expected.b);
        EXPECT_EQ(result->c, c.expected.c);
    }
    EXPECT_FALSE(InputTracks::sample({}, 1));
}

TEST(InputTracksTest, SampleFindsNeighboursInLongTracks)
{
    std::vector<CursorSample> samples;
    for (int i = 0; i < 1000; ++i)
        samples.push_back(at(i * 0.016, i * 2.0, -i * 1.0));
    for (double t : {0.001, 0.5, 7.77, 15.9}) {
        SCOPED_TRACE(t);
        std::optional<CursorSample> s = InputTracks::sample(samples, t);
        ASSERT_TRUE(s);
        EXPECT_NEAR(s->x, t / 0.016 * 2.0, 1e-9);
        EXPECT_NEAR(s->y, -t / 0.016, 1e-9);
    }
}

TEST(InputTracksTest, SmoothingMatchesKnownValues)
{
    struct Case {
        const char* name;
        std::int64_t middleButtons;
        double x0, x1, x2;
    };
    const Case cases[] = {
        {"no buttons", 0, 2.0473, 7.9078, 9.3298},
        {"button held on the middle sample", 1, 2.5605, 9.8903, 9.9714},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InputTracks tracks;
        tracks.cursor = {at(0, 0), at(0.1, 10, 0, c.middleButtons), at(0.2, 10)};
        std::vector<CursorSample> smoothed = tracks.smoothedCursor(0.3);
        ASSERT_EQ(smoothed.size(), 3u);
        EXPECT_NEAR(smoothed[0].x, c.x0, 5e-5);
        EXPECT_NEAR(smoothed[1].x, c.x1, 5e-5);
        EXPECT_NEAR(smoothed[2].x, c.x2, 5e-5);
        for (const CursorSample& s : smoothed)
            EXPECT_EQ(s.y, 0);
    }
}

TEST(InputTracksTest, SmoothingKeepsTimesButtonsAndShapes)
{
    InputTracks tracks;
    for (int i = 0; i < 50; ++i)
        tracks.cursor.push_back(
            at(i * 0.016 + (i % 5 == 0 ? 0.004 : 0), std::sin(i) * 40, i * 3.0, i % 3,
               i % 4 ? std::optional<std::string>("s" + std::to_string(i / 10)) : std::nullopt));
    std::vector<CursorSample> smoothed = tracks.smoothedCursor(0.8);
    ASSERT_EQ(smoothed.size(), tracks.cursor.size());
    bool moved = false;
    for (std::size_t i = 0; i < smoothed.size(); ++i) {
        EXPECT_EQ(smoothed[i].t, tracks.cursor[i].t);
        EXPECT_EQ(smoothed[i].b, tracks.cursor[i].b);
        EXPECT_EQ(smoothed[i].c, tracks.cursor[i].c);
        moved = moved || smoothed[i].x != tracks.cursor[i].x;
    }
    EXPECT_TRUE(moved);
    // The backward pass moves the first sample too.
    EXPECT_NE(smoothed.front().x, tracks.cursor.front().x);
}

TEST(InputTracksTest, SmoothingLeavesShortTracksAndZeroStrengthAlone)
{
    InputTracks three;
    three.cursor = {at(0, 0), at(0.1, 10), at(0.2, 10)};
    InputTracks two;
    two.cursor = {at(0, 0), at(0.1, 10)};
    struct Case {
        const char* name;
        const InputTracks& tracks;
        double strength;
    };
    const Case cases[] = {
        {"strength 0", three, 0},
        {"strength at the threshold", three, 0.001},
        {"strength not a number", three, std::nan("")},
        {"two samples", two, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.tracks.smoothedCursor(c.strength), c.tracks.cursor);
    }
}

// A cursor resting at (100, 100) for a second, then moved to (400, 300) and clicked there at
// 1.124 s, as the tracker records it today (the rest's end and the press sampled) and as tracks
// from before recorded it (the move seen only by the tick after the click). Drawn with the
// default smoothing, both stay at A through the rest and are at B when the button goes down.
TEST(InputTracksTest, DrawnCursorRestsUntilTheMoveAndIsAtThePress)
{
    const ClickEvent click{1.124, 400, 300, 0};
    InputTracks current;
    current.cursor = {at(0, 100, 100),     at(1.119, 100, 100), at(1.124, 400, 300, 1),
                      at(1.135, 400, 300), at(1.4, 400, 300),   at(1.416, 410, 300)};
    current.clicks = {click};
    InputTracks older;
    older.cursor = {at(0, 100, 100), at(1.135, 400, 300, 1), at(1.151, 400, 300), at(1.4, 410, 300)};
    older.clicks = {click};
    for (const InputTracks* tracks : {&current, &older}) {
        SCOPED_TRACE(tracks == &current ? "current tracker" : "older track");
        const std::vector<CursorSample> drawn = tracks->drawnCursor(0.3);
        for (double t : {0.0, 0.5, 1.1}) {
            const std::optional<CursorSample> s = InputTracks::sample(drawn, t);
            ASSERT_TRUE(s);
            EXPECT_NEAR(s->x, 100, 1e-9) << t;
            EXPECT_NEAR(s->y, 100, 1e-9) << t;
        }
        const std::optional<CursorSample> press = InputTracks::sample(drawn, click.t);
        ASSERT_TRUE(press);
        EXPECT_NEAR(press->x, 400, 1e-9);
        EXPECT_NEAR(press->y, 300, 1e-9);
        EXPECT_EQ(press->b, 1);
    }
}

TEST(InputTracksTest, DrawnCursorSmoothsContinuousMovesAsBefore)
{
    // Sixteen-millisecond samples of a curved move: nothing rests, no button changes.
    InputTracks tracks;
    for (int i = 0; i < 30; ++i)
        tracks.cursor.push_back(at(0.016 * i, 5.0 * i + 0.2 * i * i, 40 - 1.5 * i));
    const std::vector<CursorSample> drawn = tracks.drawnCursor(0.3);
    const std::vector<CursorSample> smoothed = tracks.smoothedCursor(0.3);
    ASSERT_EQ(drawn.size(), tracks.cursor.size());
    // Along the move it is the smoothed track (x 40.58 where the raw x is 30)...
    EXPECT_NEAR(drawn.front().x, smoothed.front().x, 0.5);
    EXPECT_NEAR(drawn[5].x, smoothed[5].x, 0.5);
    EXPECT_GT(drawn[5].x - tracks.cursor[5].x, 10);
    // ...but it ends where the cursor stopped, not 61 points short of it on the forward pass.
    EXPECT_EQ(drawn.back(), tracks.cursor.back());
    EXPECT_LT(smoothed.back().x, 260);
    EXPECT_EQ(tracks.drawnCursor(0), tracks.cursor);

    // A click the track does not confirm (the next sample is elsewhere) adds nothing.
    tracks.clicks = {{0.1, 300, 300, 0}};
    EXPECT_EQ(tracks.drawnCursor(0.3), drawn);
}

TEST(InputTracksTest, ACursorOffTheSourceJumpsInAndOutAndIsNotSmoothedFromAfar)
{
    // Off the window, in, a move across at 16 ms steps, and off again: as the tracker writes it.
    const double off = CursorSample::hiddenPosition;
    InputTracks tracks;
    tracks.cursor = {at(0, off, off), at(0.5, off, off), at(0.5, 50, 50)};
    for (int i = 1; i <= 10; ++i)
        tracks.cursor.push_back(at(0.5 + 0.016 * i, 50 + 15 * i, 50 + 10 * i));
    tracks.cursor.push_back(at(1.0, 200, 150));
    tracks.cursor.push_back(at(1.0, off, off));
    const std::vector<CursorSample> drawn = tracks.drawnCursor(0.3);
    ASSERT_EQ(drawn.size(), tracks.cursor.size());
    // Both ends of each jump stay where they were recorded...
    EXPECT_EQ(drawn[2], tracks.cursor[2]);
    EXPECT_EQ(drawn[drawn.size() - 2], tracks.cursor[tracks.cursor.size() - 2]);
    EXPECT_TRUE(drawn.back().hidden());
    // ...so the move in between is smoothed from the window, not from far outside it.
    for (std::size_t i = 3; i + 2 < drawn.size(); ++i) {
        EXPECT_GE(drawn[i].x, 50) << i;
        EXPECT_LE(drawn[i].x, 200) << i;
    }
    // Hidden up to the instant it comes in, and from the instant it leaves.
    EXPECT_TRUE(InputTracks::sample(drawn, 0.499)->hidden());
    EXPECT_EQ(InputTracks::sample(drawn, 0.5)->x, 50);
    EXPECT_FALSE(InputTracks::sample(drawn, 0.999)->hidden());
    EXPECT_TRUE(InputTracks::sample(drawn, 1.0)->hidden());
    EXPECT_TRUE(InputTracks::sample(drawn, 5)->hidden());
}

TEST(InputTracksTest, ActivityTimesNoticeVisibleChanges)
{
    struct Case {
        const char* name;
        InputTracks tracks;
        std::vector<double> expected;
    };
    auto cursorOnly = [](std::vector<CursorSample> samples) {
        InputTracks tracks;
        tracks.cursor = std::move(samples);
        return tracks;
    };
    const Case cases[] = {
        {"a creep of 0.2 points is noticed every third sample",
         cursorOnly({at(0, 0), at(1, 0.2), at(2, 0.4), at(3, 0.6), at(4, 0.8), at(5, 1.0), at(6, 1.2)}),
         {0, 3, 6}},
        {"vertical movement counts too", cursorOnly({at(0, 0, 0), at(1, 0, 0.49), at(2, 0, -0.5)}), {0, 2}},
        {"a shape change without movement",
         cursorOnly(
             {at(0, 5, 5, 0, "a"), at(1, 5, 5, 0, "a"), at(2, 5, 5, 0, "b"), at(3, 5, 5, 0, std::nullopt)}),
         {0, 2, 3}},
        {"a button press without movement",
         cursorOnly({at(0, 5), at(1, 5, 0, 1), at(2, 5, 0, 1), at(3, 5)}),
         {0, 1, 3}},
        {"clicks and keys are merged in order, duplicates kept",
         [] {
             InputTracks tracks;
             tracks.cursor = {at(0.5, 1), at(2, 1)};
             tracks.clicks = {ClickEvent{2, 1, 1, 0}, ClickEvent{0.2, 0, 0, 1}};
             tracks.keys = {KeyEvent{2, "⌘C"}, KeyEvent{1, "⇧⇥"}};
             return tracks;
         }(),
         {0.2, 0.5, 1, 2, 2}},
        {"no tracks", InputTracks{}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.tracks.activityTimes(), c.expected);
    }
}
