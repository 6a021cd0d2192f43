#include "Export/SizeTarget.h"

#include "Model/Error.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>

using namespace VelkoCore;

namespace {

ExportSettings settings(std::int64_t fps, double sizeScale, double quality,
                        std::optional<std::int64_t> maxBytes)
{
    ExportSettings s;
    s.fps = fps;
    s.sizeScale = sizeScale;
    s.quality = quality;
    s.maxBytes = maxBytes;
    return s;
}

} // namespace

TEST(SizeTargetTest, NextAttemptFollowsTheRules)
{
    struct Case {
        const char* name;
        ExportSettings current;
        std::int64_t maxBytes, bytes;
        std::int64_t fps;
        double sizeScale, quality;
    };
    const Case cases[] = {
        {"mild overshoot at 20 fps: frame rate alone", settings(20, 1, 0.8, {}), 1'000'000, 1'200'000, 19, 1,
         0.8},
        {"four times too big at 15 fps", settings(15, 1, 0.8, {}), 1'000'000, 4'000'000, 10, 0.465, 0.7},
        // round(max(r + 0.1, 0.6) × 15) is 16 here; the frame rate must still go down.
        {"overshoot under 10 % drops one frame per second", settings(15, 1, 0.8, {}), 1'000'000, 1'050'000,
         14, 1, 0.8},
        {"a hair over at 13 fps", settings(13, 1, 0.8, {}), 1'000'000, 1'000'001, 12, 1, 0.8},
        {"12 fps keeps its frame rate", settings(12, 1, 0.8, {}), 1'000'000, 1'100'000, 12,
         std::sqrt(1 / 1.1) * 0.93, 0.7},
        {"12 fps, far too big", settings(12, 1, 0.8, {}), 1'000'000, 50'000'000, 12, 0.35, 0.7},
        {"quality stops at 0.5", settings(10, 0.5, 0.55, {}), 1'000'000, 4'000'000, 10, 0.5 * 0.465, 0.5},
        {"a quality below 0.5 is kept", settings(10, 1, 0.3, {}), 1'000'000, 4'000'000, 10, 0.465, 0.3},
        {"the size factor shrinks by at most 65 %", settings(30, 2, 0.8, {}), 1'000, 1'000'000, 18, 0.7, 0.7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ExportSettings next = SizeTarget::nextAttempt(c.current, c.maxBytes, c.bytes);
        EXPECT_EQ(next.fps, c.fps);
        EXPECT_NEAR(next.sizeScale, c.sizeScale, 1e-12);
        EXPECT_NEAR(next.quality, c.quality, 1e-12);
        EXPECT_EQ(next.format, c.current.format);
        EXPECT_EQ(next.loopCount, c.current.loopCount);
        EXPECT_EQ(next.maxBytes, c.current.maxBytes);
    }
}

TEST(SizeTargetTest, FrameRateNeverFallsBelowTenAndAlwaysDropsOnMildOvershoot)
{
    for (std::int64_t fps = 13; fps <= 60; ++fps) {
        for (std::int64_t bytes = 1'000'001; bytes < 1'340'000; bytes += 7'919) {
            const ExportSettings next = SizeTarget::nextAttempt(settings(fps, 1, 0.8, {}), 1'000'000, bytes);
            EXPECT_LT(next.fps, fps) << fps << " fps, " << bytes << " bytes";
            EXPECT_GE(next.fps, 10);
        }
    }
}

namespace {

// A fake render + encode: the size is a function of the settings; records every call.
struct FakeAttempts {
    std::function<std::int64_t(const ExportSettings&)> bytesFor;
    std::vector<ExportSettings> calls;
    std::vector<std::pair<int, double>> progress; // (attempt, fraction)

    SizeTarget::AttemptOutput operator()(const ExportSettings& s, const Progress& render,
                                         const Progress& encode)
    {
        calls.push_back(s);
        render(0);
        render(0.5);
        render(1);
        encode(0);
        encode(1);
        SizeTarget::AttemptOutput out;
        out.data.assign(static_cast<std::size_t>(bytesFor(s)), 0x47);
        out.byteCount = bytesFor(s);
        out.width = static_cast<int>(100 * s.sizeScale);
        out.height = 50;
        out.frameCount = static_cast<int>(s.fps);
        return out;
    }
};

GIFResult run(FakeAttempts& fake, const ExportSettings& s, std::vector<double>* progress = nullptr,
              std::stop_token stop = {})
{
    return SizeTarget::search(
        s, [&](const ExportSettings& a, const Progress& r, const Progress& e) { return fake(a, r, e); },
        [&](double p) {
            if (progress)
                progress->push_back(p);
        },
        stop);
}

} // namespace

TEST(SizeTargetTest, WithoutTargetOneAttemptReturnsTheRequestedSettings)
{
    FakeAttempts fake{[](const ExportSettings&) { return 5'000'000; }, {}, {}};
    std::vector<double> progress;
    const ExportSettings s = settings(15, 0.75, 0.9, {});
    const GIFResult result = run(fake, s, &progress);
    ASSERT_EQ(fake.calls.size(), 1u);
    EXPECT_EQ(result.settings, s);
    EXPECT_FALSE(result.exceedsTarget);
    EXPECT_EQ(result.data.size(), 5'000'000u);
    EXPECT_EQ(result.width, 75);
    EXPECT_EQ(result.frameCount, 15);
    const std::vector<double> expected{0, 0.2, 0.4, 0.4, 1, 1};
    ASSERT_EQ(progress.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i)
        EXPECT_DOUBLE_EQ(progress[i], expected[i]) << i;
}

TEST(SizeTargetTest, StopsAtTheFirstAttemptThatFits)
{
    // 1.2 MB at 20 fps, and every frame per second less saves 60 kB.
    FakeAttempts fake{[](const ExportSettings& s) { return 1'200'000 - (20 - s.fps) * 60'000; }, {}, {}};
    std::vector<double> progress;
    const GIFResult result = run(fake, settings(20, 1, 0.8, 1'000'000), &progress);
    // 20 → 19 (r ≈ 0.833), then 1,140,000 bytes: r ≈ 0.877 → round(0.977 × 19) = 19 → 18, ...
    ASSERT_GE(fake.calls.size(), 2u);
    EXPECT_EQ(fake.calls[1].fps, 19);
    for (std::size_t i = 1; i < fake.calls.size(); ++i)
        EXPECT_LT(fake.calls[i].fps, fake.calls[i - 1].fps);
    EXPECT_FALSE(result.exceedsTarget);
    EXPECT_LE(result.data.size(), 1'000'000u);
    EXPECT_EQ(result.settings, fake.calls.back());
    EXPECT_EQ(result.settings.maxBytes, 1'000'000);
    EXPECT_DOUBLE_EQ(progress.back(), 1.0);
    EXPECT_DOUBLE_EQ(progress[0], 0.0);
    EXPECT_NEAR(progress[2], 0.4 / 7, 1e-12); // the first render ends at 40 % of its slice
}

TEST(SizeTargetTest, TargetNeverMetEndsAfterSevenAttemptsWithTheLast)
{
    FakeAttempts fake{[](const ExportSettings&) { return 4'000'000; }, {}, {}};
    std::vector<double> progress;
    const GIFResult result = run(fake, settings(15, 1, 0.8, 1'000'000), &progress);
    ASSERT_EQ(fake.calls.size(), 7u);
    EXPECT_EQ(fake.calls[1].fps, 10);
    EXPECT_NEAR(fake.calls[1].sizeScale, 0.465, 1e-12);
    EXPECT_NEAR(fake.calls[1].quality, 0.7, 1e-12);
    EXPECT_TRUE(result.exceedsTarget);
    EXPECT_EQ(result.settings, fake.calls[6]);
    EXPECT_NEAR(result.settings.quality, 0.5, 1e-12);
    EXPECT_EQ(result.width, static_cast<int>(100 * fake.calls[6].sizeScale));
    for (std::size_t i = 1; i < progress.size(); ++i)
        EXPECT_GE(progress[i], progress[i - 1] - 1e-12);
    EXPECT_EQ(progress.back(), 1.0);
}

TEST(SizeTargetTest, CancellationIsCheckedBeforeAndBetweenAttempts)
{
    std::stop_source source;
    FakeAttempts fake{[&](const ExportSettings&) {
                          source.request_stop();
                          return 4'000'000;
                      },
                      {},
                      {}};
    EXPECT_THROW(run(fake, settings(15, 1, 0.8, 1'000'000), nullptr, source.get_token()), CancelledError);
    EXPECT_EQ(fake.calls.size(), 1u);
    EXPECT_THROW(run(fake, settings(15, 1, 0.8, 1'000'000), nullptr, source.get_token()), CancelledError);
    EXPECT_EQ(fake.calls.size(), 1u);
}
