#include "Timeline/Timeline.h"
#include "ErrorCheck.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <numeric>

using namespace VelkoCore;
using Segment = TimeMap::Segment;

namespace {

const double infinity = std::numeric_limits<double>::infinity();
const double notANumber = std::numeric_limits<double>::quiet_NaN();

EditState plain()
{
    EditState edits;
    edits.idleTrim = false;
    return edits;
}

EditState trimmed(double start, std::optional<double> end)
{
    EditState edits = plain();
    edits.trimStart = start;
    edits.trimEnd = end;
    return edits;
}

EditState idle(double threshold, double keep)
{
    EditState edits;
    edits.idleTrim = true;
    edits.idleThreshold = threshold;
    edits.idleKeep = keep;
    return edits;
}

void expectSegments(const TimeMap& map, const std::vector<Segment>& expected)
{
    ASSERT_EQ(map.segments.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        SCOPED_TRACE(testing::Message() << "segment " << i);
        EXPECT_NEAR(map.segments[i].sourceStart, expected[i].sourceStart, 1e-12);
        EXPECT_NEAR(map.segments[i].sourceEnd, expected[i].sourceEnd, 1e-12);
        EXPECT_NEAR(map.segments[i].outputStart, expected[i].outputStart, 1e-12);
        EXPECT_NEAR(map.segments[i].outputLength, expected[i].outputLength, 1e-12);
    }
}

double totalDuration(const std::vector<OutputFrame>& frames)
{
    return std::accumulate(frames.begin(), frames.end(), 0.0,
                           [](double sum, const OutputFrame& f) { return sum + f.duration; });
}

} // namespace

TEST(TimelineTest, TimeMapAppliesTrimAndIdleCompression)
{
    struct Case {
        const char* name;
        double duration;
        EditState edits;
        std::vector<double> frameTimes, activityTimes;
        std::vector<Segment> expected;
    };
    const Case cases[] = {
        {"trim start only", 10, trimmed(2, std::nullopt), {}, {}, {{2, 10, 0, 8}}},
        {"start past the end collapses onto the end",
         10,
         trimmed(12, std::nullopt),
         {},
         {},
         {{10, 10, 0, 0}}},
        {"end before start collapses onto the start", 10, trimmed(5, 3), {}, {}, {{5, 5, 0, 0}}},
        {"end past the movie is cut back", 10, trimmed(0, 25), {}, {}, {{0, 10, 0, 10}}},
        {"negative start becomes 0", 10, trimmed(-4, 6), {}, {}, {{0, 6, 0, 6}}},
        {"start that is not a number becomes 0",
         10,
         trimmed(notANumber, std::nullopt),
         {},
         {},
         {{0, 10, 0, 10}}},
        {"idle gap compressed",
         6,
         idle(1, 0.5),
         {0.2, 0.4, 5.0},
         {0, 5.1},
         {{0, 0.4, 0, 0.4}, {0.4, 5.0, 0.4, 0.5}, {5.0, 6.0, 0.9, 1.0}}},
        {"gap equal to the threshold is kept", 2, idle(1, 0.5), {1.0}, {}, {{0, 2, 0, 2}}},
        {"no events: one idle segment of keep", 5, idle(1, 0.4), {}, {}, {{0, 5, 0, 0.4}}},
        {"no events, range shorter than keep", 0.3, idle(0.1, 0.4), {}, {}, {{0, 0.3, 0, 0.3}}},
        {"quiet start", 3.5, idle(1, 0.5), {3.0, 3.1}, {}, {{0, 3, 0, 0.5}, {3, 3.5, 0.5, 0.5}}},
        {"events outside the trim range are ignored",
         10,
         [] {
             EditState e = idle(1, 0.5);
             e.trimStart = 1;
             e.trimEnd = 1.8;
             return e;
         }(),
         {0.5, 1.9, 9},
         {0.2},
         {{1, 1.8, 0, 0.8}}},
        {"coinciding events are harmless",
         3,
         idle(1, 0.5),
         {0.5, 0.5, 2.9},
         {0.5},
         {{0, 0.5, 0, 0.5}, {0.5, 2.9, 0.5, 0.5}, {2.9, 3, 1.0, 0.1}}},
        {"empty range with idle trim",
         10,
         [] {
             EditState e = idle(1, 0.5);
             e.trimStart = 4;
             e.trimEnd = 4;
             return e;
         }(),
         {1, 5},
         {},
         {{4, 4, 0, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TimeMap map = Timeline::timeMap(c.duration, c.frameTimes, c.activityTimes, c.edits);
        expectSegments(map, c.expected);
    }
}

TEST(TimelineTest, TimeMapIsContiguousInBothTimes)
{
    std::vector<double> frameTimes;
    for (int i = 0; i < 200; ++i)
        frameTimes.push_back(std::fmod(i * 0.37, 40.0) + (i % 7 == 0 ? 3.0 : 0.0));
    TimeMap map = Timeline::timeMap(45, frameTimes, std::vector<double>{1.5, 44.0}, idle(0.8, 0.3));
    ASSERT_FALSE(map.segments.empty());
    EXPECT_EQ(map.segments.front().sourceStart, 0);
    EXPECT_EQ(map.segments.front().outputStart, 0);
    EXPECT_EQ(map.segments.back().sourceEnd, 45);
    double out = 0;
    for (std::size_t i = 0; i < map.segments.size(); ++i) {
        const Segment& s = map.segments[i];
        if (i > 0) {
            EXPECT_EQ(s.sourceStart, map.segments[i - 1].sourceEnd);
        }
        EXPECT_DOUBLE_EQ(s.outputStart, out);
        EXPECT_LE(s.outputLength, s.sourceEnd - s.sourceStart + 1e-12);
        out += s.outputLength;
    }
    EXPECT_DOUBLE_EQ(map.outputDuration(), out);
}

TEST(TimelineTest, SourceTimeLooksUpOutputTime)
{
    const TimeMap idleMap{{{0, 0.4, 0, 0.4}, {0.4, 5.0, 0.4, 0.5}, {5.0, 6.0, 0.9, 1.0}}};
    const TimeMap shared{{{0, 1, 0, 1}, {1, 2, 1, 0}, {2, 3, 1, 0}, {3, 4, 1, 1}}};
    const TimeMap still{{{2, 6, 0, 0}}};
    struct Case {
        const char* name;
        const TimeMap& map;
        double at, expected;
    };
    const TimeMap empty;
    const Case cases[] = {
        {"empty map", empty, 3, 0},
        {"before the start", idleMap, -1, 0},
        {"inside the first segment", idleMap, 0.2, 0.2},
        {"inside the idle segment", idleMap, 0.5, 0.4 + 4.6 * 0.2},
        {"inside the last segment", idleMap, 1.4, 5.5},
        {"past the end", idleMap, 7, 6},
        {"the last of several sharing a start wins", shared, 1, 3},
        {"zero-length segment gives its start", still, 0.3, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(c.map.sourceTime(c.at), c.expected, 1e-12);
    }
}

TEST(TimelineTest, OutputTimePlacesSourceTimes)
{
    const TimeMap idleMap{{{0, 0.4, 0, 0.4}, {0.4, 5.0, 0.4, 0.5}, {5.0, 6.0, 0.9, 1.0}}};
    const TimeMap tiny{{{2, 2 + 1e-10, 0, 0.5}}};
    const TimeMap empty;
    struct Case {
        const char* name;
        const TimeMap& map;
        double at, expected;
    };
    const Case cases[] = {
        {"empty map", empty, 3, 0},
        {"before the start", idleMap, -1, 0},
        {"inside the idle segment", idleMap, 2.7, 0.4 + 0.5 * 2.3 / 4.6},
        {"on a boundary: the first segment ending there", idleMap, 0.4, 0.4},
        {"inside the last segment", idleMap, 5.5, 1.4},
        {"past the last source end", idleMap, 9, 1.9},
        {"a span below 1e-9 divides by 1e-9", tiny, 2 + 1e-10, 0.05},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_NEAR(c.map.outputTime(c.at), c.expected, 1e-7); // 2 + 1e-10 carries rounding
    }
}

TEST(TimelineTest, FramesSampleTheMapAtTheFrameRate)
{
    struct Case {
        const char* name;
        double duration;
        EditState edits;
        std::int64_t fps;
        std::size_t count;
        double firstSource, sourceStep, lastDuration;
    };
    const Case cases[] = {
        {"trimmed start at 10 fps", 10, trimmed(2, std::nullopt), 10, 80, 2.0, 0.1, 0.1},
        {"start past the end: one frame", 10, trimmed(12, std::nullopt), 10, 1, 10, 0, 0.1},
        {"end before start: one frame", 10, trimmed(5, 3), 15, 1, 5, 0, 1.0 / 15},
        {"short tail folded into the last frame", 1.22, plain(), 10, 12, 0, 0.1, 0.12},
        {"tail of a quarter step or more stays", 1.23, plain(), 10, 13, 0, 0.1, 0.03},
        {"speed 2", 4,
         [] {
             EditState e = plain();
             e.speed = 2;
             return e;
         }(),
         10, 20, 0, 0.2, 0.1},
        {"fps 0 counts as 1", 3, plain(), 0, 3, 0, 1, 1},
        {"negative fps counts as 1", 3, plain(), -5, 3, 0, 1, 1},
        {"shorter than one step", 0.05, plain(), 10, 1, 0, 0, 0.1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<OutputFrame> frames = Timeline::frames(c.duration, {}, {}, c.edits, c.fps);
        ASSERT_EQ(frames.size(), c.count);
        for (std::size_t i = 0; i < frames.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "frame " << i);
            EXPECT_NEAR(frames[i].sourceTime, c.firstSource + c.sourceStep * i, 1e-9);
            if (i + 1 < frames.size()) {
                EXPECT_NEAR(frames[i].duration, 1.0 / std::max<std::int64_t>(c.fps, 1), 1e-12);
            }
        }
        EXPECT_NEAR(frames.back().duration, c.lastDuration, 1e-9);
    }
}

TEST(TimelineTest, DurationsAddUpToTheFinishedLength)
{
    struct Case {
        double duration, speed;
        std::int64_t fps;
    };
    for (Case c : {Case{7.3, 1, 15}, Case{1.0, 0.7, 30}, Case{12.345, 3, 24}, Case{0.8, 1.3, 60}}) {
        SCOPED_TRACE(testing::Message()
                     << c.duration << " s at speed " << c.speed << ", " << c.fps << " fps");
        EditState edits = plain();
        edits.speed = c.speed;
        std::vector<OutputFrame> frames = Timeline::frames(c.duration, {}, {}, edits, c.fps);
        EXPECT_NEAR(totalDuration(frames), c.duration / c.speed, 1e-9);
        for (std::size_t i = 1; i < frames.size(); ++i)
            EXPECT_GT(frames[i].sourceTime, frames[i - 1].sourceTime);
        double step = 1.0 / c.fps;
        EXPECT_GE(frames.back().duration, 0.25 * step - 1e-12);
        EXPECT_LT(frames.back().duration, 1.25 * step);
    }
}

TEST(TimelineTest, SpeedBelowTheFloorBehavesAsTheFloor)
{
    EditState slowest = plain();
    slowest.speed = 0.05;
    std::vector<OutputFrame> floor = Timeline::frames(2, {}, {}, slowest, 10);
    EXPECT_EQ(floor.size(), 400u);
    for (double speed : {0.0, -3.0, 0.01}) {
        SCOPED_TRACE(speed);
        EditState edits = plain();
        edits.speed = speed;
        EXPECT_EQ(Timeline::frames(2, {}, {}, edits, 10), floor);
    }
}

TEST(TimelineTest, FramesStepFasterThroughIdleStretches)
{
    EditState edits = idle(1, 0.5);
    std::vector<OutputFrame> frames =
        Timeline::frames(6, std::vector<double>{0.2, 0.4, 5.0}, std::vector<double>{0, 5.1}, edits, 10);
    ASSERT_EQ(frames.size(), 19u);
    EXPECT_NEAR(frames[3].sourceTime, 0.3, 1e-9);
    EXPECT_NEAR(frames[5].sourceTime, 0.4 + 4.6 * 0.2, 1e-9); // inside the compressed stretch
    EXPECT_NEAR(frames[9].sourceTime, 5.0, 1e-9);
    EXPECT_NEAR(frames[18].sourceTime, 5.9, 1e-9);
    EXPECT_NEAR(totalDuration(frames), 1.9, 1e-9);
}

TEST(TimelineTest, LoopModesReorderTheFrames)
{
    auto sources = [](const std::vector<OutputFrame>& frames) {
        std::vector<double> result;
        for (const OutputFrame& f : frames)
            result.push_back(std::round(f.sourceTime * 10) / 10);
        return result;
    };
    struct Case {
        const char* name;
        double duration;
        LoopMode loop;
        std::vector<double> expected;
    };
    const Case cases[] = {
        {"forward", 0.4, LoopMode::forward, {0, 0.1, 0.2, 0.3}},
        {"pingpong repeats neither turning frame", 0.4, LoopMode::pingpong, {0, 0.1, 0.2, 0.3, 0.2, 0.1}},
        {"pingpong of two frames is unchanged", 0.2, LoopMode::pingpong, {0, 0.1}},
        {"pingpong of one frame is unchanged", 0.1, LoopMode::pingpong, {0}},
        {"pingpong of three frames", 0.3, LoopMode::pingpong, {0, 0.1, 0.2, 0.1}},
        {"reverse", 0.4, LoopMode::reverse, {0.3, 0.2, 0.1, 0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EditState edits = plain();
        edits.loop = c.loop;
        EXPECT_EQ(sources(Timeline::frames(c.duration, {}, {}, edits, 10)), c.expected);
    }

    // A short final frame becomes the first when reversed; every frame keeps its duration.
    EditState reverse = plain();
    reverse.loop = LoopMode::reverse;
    std::vector<OutputFrame> frames = Timeline::frames(0.25, {}, {}, reverse, 10);
    ASSERT_EQ(frames.size(), 3u);
    EXPECT_NEAR(frames[0].sourceTime, 0.2, 1e-9);
    EXPECT_NEAR(frames[0].duration, 0.05, 1e-9);
    EXPECT_NEAR(frames[1].duration, 0.1, 1e-9);
    EXPECT_NEAR(frames[2].sourceTime, 0, 1e-9);
    EXPECT_NEAR(frames[2].duration, 0.1, 1e-9);
}

TEST(TimelineTest, NonFiniteEditsAreRefusedBeforeSampling)
{
    using Kind = TimelineError::Kind;
    struct Case {
        const char* name;
        double duration;
        EditState edits;
        Kind kind;
        const char* message;
    };
    auto with = [](auto change) {
        EditState e = plain();
        change(e);
        return e;
    };
    const Case cases[] = {
        {"infinite duration", infinity, plain(), Kind::invalidDuration, "视频时长无效，无法生成输出帧"},
        {"duration not a number", notANumber, plain(), Kind::invalidDuration, "视频时长无效，无法生成输出帧"},
        {"infinite trim start", 10, with([](EditState& e) { e.trimStart = -infinity; }), Kind::invalidTrim,
         "剪辑范围无效，无法生成输出帧"},
        {"trim start not a number", 10, with([](EditState& e) { e.trimStart = notANumber; }),
         Kind::invalidTrim, "剪辑范围无效，无法生成输出帧"},
        {"infinite trim end", 10, with([](EditState& e) { e.trimEnd = infinity; }), Kind::invalidTrim,
         "剪辑范围无效，无法生成输出帧"},
        {"trim end not a number", 10, with([](EditState& e) { e.trimEnd = notANumber; }), Kind::invalidTrim,
         "剪辑范围无效，无法生成输出帧"},
        {"infinite speed", 10, with([](EditState& e) { e.speed = infinity; }), Kind::invalidSpeed,
         "播放速度无效，无法生成输出帧"},
        {"speed not a number", 10, with([](EditState& e) { e.speed = notANumber; }), Kind::invalidSpeed,
         "播放速度无效，无法生成输出帧"},
        {"a count no export can index", 1e300, plain(), Kind::tooManyFrames, "输出帧数过多，无法导出"},
        {"a count beyond int at the slowest speed", 3e9, with([](EditState& e) { e.speed = 0.05; }),
         Kind::tooManyFrames, "输出帧数过多，无法导出"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error =
            VelkoTest::thrown<TimelineError>([&] { Timeline::frames(c.duration, {}, {}, c.edits, 15); });
        EXPECT_TRUE(error) << "no error";
        if (error) {
            EXPECT_EQ(error->kind(), c.kind);
            EXPECT_EQ(error->message(), c.message);
        }
    }
}

// The map itself stays total: it clamps instead of refusing.
TEST(TimelineTest, TimeMapToleratesWhatFramesRefuses)
{
    EXPECT_EQ(Timeline::timeMap(10, {}, {}, trimmed(notANumber, notANumber)).segments.size(), 1u);
    EditState edits = idle(1, notANumber);
    TimeMap map = Timeline::timeMap(5, {}, std::vector<double>{notANumber, infinity}, edits);
    expectSegments(map, {{0, 5, 0, 0}});
}
