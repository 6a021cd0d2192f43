#include "Options.h"
#include "CLIError.h"

#include "ErrorCheck.h"
#include "Model/JSON.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace VelkoCLI;
using VelkoCore::EditPatch;
using VelkoCore::Project;

namespace {

Project screenProject()
{
    Project p;
    p.duration = 10;
    p.pixelWidth = 2880;
    p.pixelHeight = 1800;
    p.source.kind = VelkoCore::CaptureSource::Kind::display;
    p.source.scale = 2;
    return p;
}

std::string errorOf(const std::function<void()>& f)
{
    const auto error = VelkoTest::thrown(f);
    return error ? error->message() : "(no error)";
}

EditPatch patchOf(std::vector<std::string> words, const Project& project = screenProject())
{
    return patch(Args(words), project);
}

} // namespace

TEST(OptionsTest, RegionNeedsExactlyFourNumbers)
{
    EXPECT_EQ(parseRegion("0,0,800,600"), (VelkoCore::Rect{0, 0, 800, 600}));
    EXPECT_EQ(parseRegion("0,0,800,abc,600"), (VelkoCore::Rect{0, 0, 800, 600}));
    EXPECT_EQ(parseRegion(" 1 ,\t2,,3\u3000, 4.5 "), (VelkoCore::Rect{1, 2, 3, 4.5}));
    for (const char* bad : {"", "1,2,3", "1,2,3,4,5", "a,b,c,d", "1;2;3;4", "1,2,3,\n4"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(errorOf([&] { parseRegion(bad); }), "--region 格式：x,y,宽,高（点，左上角为原点）");
    }
}

TEST(OptionsTest, WindowNumberIsAnUnsigned32BitDecimalOrHexadecimal)
{
    EXPECT_EQ(parseWindowNumber("42"), 42u);
    EXPECT_EQ(parseWindowNumber("4294967295"), 4294967295u);
    EXPECT_EQ(parseWindowNumber("0x10"), 16u);
    EXPECT_EQ(parseWindowNumber("0x1c00007"), 0x1c00007u);
    EXPECT_EQ(parseWindowNumber("0XFFFFFFFF"), 4294967295u);
    EXPECT_EQ(parseWindowNumber("0x001c00007"), 0x1c00007u);
    for (const char* bad : {"4294967296", "abc", "", "-1", " 1", "99999999999999999999", "0x", "0x100000000",
                            "0xg1", "+0x10", "0x-1", "1c00007"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(errorOf([&] { parseWindowNumber(bad); }), "--window 需要窗口号");
    }
}

TEST(OptionsTest, RecordDurationMustBeAFiniteWait)
{
    EXPECT_EQ(recordDuration(Args({})), 5);
    EXPECT_EQ(recordDuration(Args({"--duration", "2.5"})), 2.5);
    EXPECT_EQ(recordDuration(Args({"--duration", "-1"})), -1);
    EXPECT_EQ(errorOf([] {
                  recordDuration(Args({"--duration", "nan"}));
              }),
              "--duration 超出范围，收到「nan」");
    EXPECT_EQ(errorOf([] {
                  recordDuration(Args({"--duration", "inf"}));
              }),
              "--duration 超出范围，收到「inf」");
    EXPECT_EQ(errorOf([] {
                  recordDuration(Args({"--duration", "1e300"}));
              }),
              "--duration 超出范围，收到「1e300」");
    EXPECT_EQ(errorOf([] { recordDuration(Args({"--duration", "x"})); }), "--duration 需要数字，收到「x」");
}

TEST(OptionsTest, BuildsThePatchFromOptions)
{
    EXPECT_TRUE(patchOf({"edit", "x", "-o", "a.gif", "--json", "--duration", "3"}).isEmpty());

    EditPatch p = patchOf({"--format", "GIF", "--fps", "12.9", "--quality", "0.5", "--max-size", "10MB",
                           "--loop", "pingpong", "--speed", "2", "--trim", " 1 ,, 3 ", "--no-idle-trim",
                           "--no-cursor", "--no-cursor", "--cursor-scale", "1.5"});
    EditPatch expected;
    expected.format = VelkoCore::ExportFormat::gif;
    expected.fps = 12;
    expected.quality = 0.5;
    expected.maxBytes = 10000000;
    expected.loop = VelkoCore::LoopMode::pingpong;
    expected.speed = 2;
    expected.trimStart = 1;
    expected.trimEnd = 3;
    expected.idleTrim = false;
    expected.cursorVisible = false;
    expected.cursorScale = 1.5;
    EXPECT_EQ(p, expected);

    EXPECT_EQ(patchOf({"--fps", "-3.5"}).fps, -3);
    EXPECT_EQ(patchOf({"--fps", "9.2e18"}).fps, 9200000000000000000);
}

TEST(OptionsTest, WidthBecomesASizeScaleFromThePointWidth)
{
    EXPECT_EQ(patchOf({"--width", "720"}).sizeScale, 0.5);
    EXPECT_EQ(patchOf({"--scale", "2", "--width", "720"}).sizeScale, 0.5);
    EXPECT_EQ(patchOf({"--width", "720", "--scale", "2"}).sizeScale, 0.5); // width is taken later
    Project movie;
    movie.pixelWidth = 1440;
    movie.source.kind = VelkoCore::CaptureSource::Kind::video;
    movie.source.scale = 2; // ignored for imported movies
    EXPECT_EQ(patchOf({"--width", "720"}, movie).sizeScale, 0.5);
    Project empty;
    empty.pixelWidth = 0;
    empty.source.scale = 0;
    EXPECT_EQ(patchOf({"--width", "720"}, empty).sizeScale, 720);
}

TEST(OptionsTest, LineOptionsOverrideThePatchJSON)
{
    EditPatch p = patchOf({"--patch", R"({"speed":1.5,"title":"新","loop":"reverse"})", "--speed", "2"});
    EXPECT_EQ(p.speed, 2);
    EXPECT_EQ(p.title, "新");
    EXPECT_EQ(p.loop, VelkoCore::LoopMode::reverse);
}

TEST(OptionsTest, RefusesBadValuesWithTheirMessages)
{
    struct Case {
        std::vector<std::string> words;
        std::string message;
    };
    const Case cases[] = {
        {{"--fps"}, "--fps 需要数字，收到「」"},
        {{"--fps", "ten"}, "--fps 需要数字，收到「ten」"},
        {{"--fps", "inf"}, "--fps 超出范围，收到「inf」"},
        {{"--fps", "nan"}, "--fps 超出范围，收到「nan」"},
        {{"--fps", "1e300"}, "--fps 超出范围，收到「1e300」"},
        {{"--fps", "9223372036854775808"}, "--fps 超出范围，收到「9223372036854775808」"},
        {{"--format", "avif"}, "不支持的格式：avif"},
        {{"--max-size", "nanmb"}, "无法识别的大小：nanmb"},
        {{"--max-size", "1e30gb"}, "无法识别的大小：1e30gb"},
        {{"--max-size", "10mib"}, "无法识别的大小：10mib"},
        {{"--loop", "Forward"}, "--loop 只能是 forward / reverse / pingpong"},
        {{"--trim", ",3"}, "--trim 格式：起,止（秒）"},
        {{"--trim", "1,2,3"}, "--trim 格式：起,止（秒）"},
        {{"--trim", "1,x"}, "--trim 格式：起,止（秒）"},
        {{"--scale", "big"}, "--scale 需要数字，收到「big」"},
        {{"--width", "1px"}, "--width 需要数字，收到「1px」"},
        {{"--quality", "high"}, "--quality 需要数字，收到「high」"},
        {{"--speed", ""}, "--speed 需要数字，收到「」"},
        {{"--cursor-scale", "x"}, "--cursor-scale 需要数字，收到「x」"},
        // The first failure in the fixed order decides the message.
        {{"--loop", "x", "--format", "y", "--fps", "z"}, "不支持的格式：y"},
        {{"--patch", "[1]", "--format", "y"}, "JSON 数据有误：「（顶层）」应为对象"},
        {{"--patch", R"({"fps":"x"})"}, "JSON 数据有误：「fps」应为整数"},
        {{"--patch", R"({"fps":1e300})"}, "JSON 数据有误：「fps」超出范围"},
        {{"--patch", R"({"loopCount":9223372036854775808})"}, "JSON 数据有误：「loopCount」超出范围"},
        {{"--patch", R"({"speed":true})"}, "JSON 数据有误：「speed」应为数字"},
        {{"--patch", "{"}, "JSON 格式错误：内容不完整"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.words[0] + (c.words.size() > 1 ? " " + c.words[1] : ""));
        EXPECT_EQ(errorOf([&] { patchOf(c.words); }), c.message);
    }
}
