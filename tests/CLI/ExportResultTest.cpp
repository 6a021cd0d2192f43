#include "ExportResult.h"

#include <gtest/gtest.h>

using namespace VelkoCLI;
using VelkoCore::ExportSettings;

TEST(ExportResultTest, ResultLineAndSizeTargetSuffix)
{
    ExportSettings requested;
    requested.maxBytes = 1'000'000;
    ExportSettings lowered = requested;
    lowered.fps = 10;
    lowered.sizeScale = 1 * 0.465;
    lowered.quality = 0.8 - 0.1;
    ExportSettings otherFormat = requested;
    otherFormat.format = VelkoCore::ExportFormat::mp4;

    struct Case {
        const char* name;
        ExportSettings used;
        std::int64_t bytes;
        double seconds;
        std::string expected;
    };
    const Case cases[] = {
        {"settings kept", requested, 1'234'567, 2.36, "✓ /tmp/out dir/a.gif  1.2 MB  2.4 秒"},
        {"small file, quick", requested, 532'000, 0.04, "✓ /tmp/out dir/a.gif  532 kB  0.0 秒"},
        {"unreadable size shows 0", requested, 0, 1, "✓ /tmp/out dir/a.gif  0 kB  1.0 秒"},
        {"the search lowered the settings", lowered, 990'000, 12.25,
         "✓ /tmp/out dir/a.gif  990 kB  12.2 秒  （为满足目标大小：10 fps，0.47×，画质 70）"},
        // Any differing field counts, and the suffix then shows the values used.
        {"another field differs", otherFormat, 2'000'000, 3,
         "✓ /tmp/out dir/a.gif  2 MB  3.0 秒  （为满足目标大小：15 fps，1.00×，画质 80）"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(resultLine("/tmp/out dir/a.gif", c.bytes, c.seconds, requested, c.used), c.expected);
    }

    // Without a target nothing was searched: a GIF made at 50 of the 60 fps asked for says nothing.
    ExportSettings sixty;
    sixty.fps = 60;
    ExportSettings capped = sixty;
    capped.fps = 50;
    EXPECT_EQ(resultLine("a.gif", 2'000'000, 3, sixty, capped), "✓ a.gif  2 MB  3.0 秒");
}

TEST(ExportResultTest, WarningOnlyWhenTheFileMissesAStoredTarget)
{
    ExportSettings settings;
    EXPECT_EQ(targetWarning(settings, 50'000'000), std::nullopt);
    settings.maxBytes = 1'000'000;
    EXPECT_EQ(targetWarning(settings, 1'000'000), std::nullopt);
    EXPECT_EQ(targetWarning(settings, 1'200'000), "⚠️ 压到最低仍超过目标大小 1 MB");
    settings.format = VelkoCore::ExportFormat::apng; // the format is not looked at
    settings.maxBytes = 2'500'000;
    EXPECT_EQ(targetWarning(settings, 2'500'001), "⚠️ 压到最低仍超过目标大小 2.5 MB");
}
