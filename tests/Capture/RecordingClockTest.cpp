#include "capture/Recording/RecordingClock.h"

#include <gtest/gtest.h>

using VelkoCapture::RecordingClock;

TEST(RecordingClockTest, CutsPausesOutOfRecordingTime)
{
    RecordingClock clock;
    clock.beginAt(100);
    EXPECT_DOUBLE_EQ(clock.nowAt(100), 0);
    EXPECT_DOUBLE_EQ(clock.nowAt(99), 0) << "never negative";
    clock.pauseAt(110);
    EXPECT_TRUE(clock.isPaused());
    EXPECT_DOUBLE_EQ(clock.nowAt(112), 10) << "stands still while paused";
    EXPECT_DOUBLE_EQ(clock.nowAt(114), 10);
    clock.pauseAt(113); // a second pause changes nothing
    clock.resumeAt(115);
    EXPECT_FALSE(clock.isPaused());
    EXPECT_DOUBLE_EQ(clock.nowAt(120), 15);
    // A frame from inside the pause, delivered late, lands before the pause's position.
    EXPECT_EQ(clock.convert(112), 7.0);
    EXPECT_EQ(clock.convert(99), std::nullopt);
    clock.resumeAt(130); // resume while running changes nothing
    EXPECT_DOUBLE_EQ(clock.nowAt(120), 15);
    clock.pauseAt(125);
    EXPECT_EQ(clock.convert(121), std::nullopt) << "nothing converts while paused";
}

TEST(RecordingClockTest, BeginRestartsAndRunsOnTheHostClock)
{
    RecordingClock clock;
    clock.beginAt(5);
    clock.pauseAt(6);
    clock.begin();
    EXPECT_FALSE(clock.isPaused());
    const double t = clock.now();
    EXPECT_GE(t, 0);
    EXPECT_LT(t, 0.05);
    const double host = RecordingClock::hostNow();
    ASSERT_TRUE(clock.convert(host + 1));
    EXPECT_NEAR(*clock.convert(host + 1), 1 + t, 0.05);
}
