#include "Model/EditPatch.h"
#include "Model/JSON.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using namespace VelkoCore;

namespace {

Project tenSeconds()
{
    Project p;
    p.duration = 10;
    p.pixelWidth = 1920;
    p.pixelHeight = 1080;
    return p;
}

} // namespace

TEST(EditPatchTest, EmptyPatchChangesNothing)
{
    Project p = tenSeconds();
    p.edits.trimEnd = 3;
    p.metadata["k"] = JSONValue(1.0);
    EXPECT_TRUE(EditPatch().isEmpty());
    EXPECT_EQ(EditPatch().apply(p), p);
}

TEST(EditPatchTest, ApplyClampsEveryField)
{
    struct Case {
        const char* name;
        std::function<void(EditPatch&)> set;
        std::function<void(Project&)> before;
        std::function<void(Project&)> expect; // applied to the unchanged project to get the expected one
    };
    auto none = [](Project&) {};
    const Case cases[] = {
        {"start past a stored end pulls the end along", [](EditPatch& e) { e.trimStart = 5; },
         [](Project& p) { p.edits.trimEnd = 3; },
         [](Project& p) { p.edits.trimStart = 5, p.edits.trimEnd = 5; }},
        {"end past the duration", [](EditPatch& e) { e.trimEnd = 12; }, none,
         [](Project& p) { p.edits.trimEnd = 10; }},
        {"negative start", [](EditPatch& e) { e.trimStart = -1; }, [](Project& p) { p.edits.trimStart = 2; },
         [](Project& p) { p.edits.trimStart = 0; }},
        {"NaN start", [](EditPatch& e) { e.trimStart = NAN; }, [](Project& p) { p.edits.trimStart = 2; },
         [](Project& p) { p.edits.trimStart = 0; }},
        {"NaN end", [](EditPatch& e) { e.trimEnd = NAN; }, none, [](Project& p) { p.edits.trimEnd = 0; }},
        {"clear wins over a new end", [](EditPatch& e) { e.trimEnd = 4, e.clearTrimEnd = true; },
         [](Project& p) { p.edits.trimEnd = 3; }, [](Project& p) { p.edits.trimEnd.reset(); }},
        {"clear false does nothing", [](EditPatch& e) { e.clearTrimEnd = false; },
         [](Project& p) { p.edits.trimEnd = 3; }, none},
        {"new end below the kept start", [](EditPatch& e) { e.trimEnd = 1; },
         [](Project& p) { p.edits.trimStart = 4; }, [](Project& p) { p.edits.trimEnd = 4; }},
        {"speed above", [](EditPatch& e) { e.speed = 10; }, none, [](Project& p) { p.edits.speed = 4; }},
        {"speed below", [](EditPatch& e) { e.speed = 0.1; }, none, [](Project& p) { p.edits.speed = 0.25; }},
        {"speed NaN", [](EditPatch& e) { e.speed = NAN; }, none, [](Project& p) { p.edits.speed = 0.25; }},
        {"fps zero", [](EditPatch& e) { e.fps = 0; }, none, [](Project& p) { p.exportSettings.fps = 1; }},
        {"fps above", [](EditPatch& e) { e.fps = 120; }, none, [](Project& p) { p.exportSettings.fps = 60; }},
        {"fps extreme", [](EditPatch& e) { e.fps = INT64_MIN; }, none,
         [](Project& p) { p.exportSettings.fps = 1; }},
        {"loop count above", [](EditPatch& e) { e.loopCount = 70000; }, none,
         [](Project& p) { p.exportSettings.loopCount = 65535; }},
        {"loop count negative", [](EditPatch& e) { e.loopCount = -1; },
         [](Project& p) { p.exportSettings.loopCount = 3; },
         [](Project& p) { p.exportSettings.loopCount = 0; }},
        {"size target floor", [](EditPatch& e) { e.maxBytes = 5000; }, none,
         [](Project& p) { p.exportSettings.maxBytes = 10000; }},
        {"negative size target", [](EditPatch& e) { e.maxBytes = -5000; }, none,
         [](Project& p) { p.exportSettings.maxBytes = 10000; }},
        {"clear size target wins", [](EditPatch& e) { e.maxBytes = 2000000, e.clearMaxBytes = true; },
         [](Project& p) { p.exportSettings.maxBytes = 50000; },
         [](Project& p) { p.exportSettings.maxBytes.reset(); }},
        {"clear size target false", [](EditPatch& e) { e.clearMaxBytes = false; },
         [](Project& p) { p.exportSettings.maxBytes = 50000; }, none},
        {"idle threshold", [](EditPatch& e) { e.idleThreshold = 20; }, none,
         [](Project& p) { p.edits.idleThreshold = 10; }},
        {"idle threshold NaN", [](EditPatch& e) { e.idleThreshold = NAN; }, none,
         [](Project& p) { p.edits.idleThreshold = 0.3; }},
        {"cursor scale", [](EditPatch& e) { e.cursorScale = 0.1; }, none,
         [](Project& p) { p.edits.cursor.scale = 0.5; }},
        {"cursor smoothing", [](EditPatch& e) { e.cursorSmoothing = 2; }, none,
         [](Project& p) { p.edits.cursor.smoothing = 1; }},
        {"size scale", [](EditPatch& e) { e.sizeScale = INFINITY; }, none,
         [](Project& p) { p.exportSettings.sizeScale = 4; }},
        {"size scale NaN", [](EditPatch& e) { e.sizeScale = NAN; }, none,
         [](Project& p) { p.exportSettings.sizeScale = 0.1; }},
        {"quality", [](EditPatch& e) { e.quality = -0.5; }, none,
         [](Project& p) { p.exportSettings.quality = 0; }},
        {"copied fields",
         [](EditPatch& e) {
             e.loop = LoopMode::reverse, e.idleTrim = false, e.cursorVisible = false, e.clicks = false,
             e.keys = false;
             e.format = ExportFormat::mp4, e.title = "", e.starred = true;
         },
         none,
         [](Project& p) {
             p.edits.loop = LoopMode::reverse, p.edits.idleTrim = false, p.edits.cursor.visible = false;
             p.edits.cursor.clicks = false, p.edits.keys = false, p.exportSettings.format = ExportFormat::mp4;
             p.title = "", p.starred = true;
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Project input = tenSeconds();
        c.before(input);
        Project expected = input;
        c.expect(expected);
        EditPatch patch;
        c.set(patch);
        EXPECT_FALSE(patch.isEmpty());
        const Project copy = input;
        EXPECT_EQ(patch.apply(input), expected);
        EXPECT_EQ(input, copy);
    }
}

TEST(EditPatchTest, EqualityComparesSetFieldsOnly)
{
    EditPatch a, b;
    a.speed = 2;
    EXPECT_NE(a, b);
    b.speed = 2.0;
    EXPECT_EQ(a, b);
    b.clearTrimEnd = false;
    EXPECT_NE(a, b);
}

TEST(EditPatchTest, DecodesTheJSONForm)
{
    EditPatch usage = EditPatch::decode(R"({"speed":1.5,"loop":"pingpong"})");
    EditPatch expected;
    expected.speed = 1.5;
    expected.loop = LoopMode::pingpong;
    EXPECT_EQ(usage, expected);

    EditPatch integral = EditPatch::decode(R"({"speed":2,"fps":12.0,"maxBytes":1e6,"title":null,"foo":1})");
    EXPECT_EQ(integral.speed, 2.0);
    EXPECT_EQ(integral.fps, 12);
    EXPECT_EQ(integral.maxBytes, 1000000);
    EXPECT_FALSE(integral.title);
    EXPECT_TRUE(EditPatch::decode(R"({"foo":"bar"})").isEmpty());

    for (const char* bad :
         {R"({"fps":12.5})", R"({"loop":"PingPong"})", R"({"format":"GIF"})", R"({"speed":"fast"})",
          R"({"starred":1})", R"({"title":5})", R"({"fps":1e300})", R"({"loopCount":9223372036854775808})",
          R"({"maxBytes":-1e19})", R"([])", R"("x")", R"(null)", R"({"speed":1e999})", "{", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(EditPatch::decode(bad), JSON::DecodingError);
    }
    EXPECT_EQ(EditPatch::decode(R"({"maxBytes":-9223372036854775808})").maxBytes, INT64_MIN);
}

TEST(EditPatchTest, EncodesSetFieldsOnlyAndRoundTrips)
{
    EXPECT_EQ(EditPatch().encode(), "{}");
    EditPatch p;
    p.trimStart = 1;
    p.clearTrimEnd = false;
    p.format = ExportFormat::apng;
    p.fps = 12;
    p.title = "标题";
    p.quality = 0.55;
    EXPECT_EQ(
        p.encode(),
        R"({"clearTrimEnd":false,"format":"apng","fps":12,"quality":0.55,"title":"标题","trimStart":1})");
    EXPECT_EQ(EditPatch::decode(p.encode()), p);
}

TEST(ByteSizeTest, ParsesDecimalSizes)
{
    struct Case {
        const char* text;
        std::optional<std::int64_t> expected;
    };
    const Case cases[] = {
        {"10MB", 10000000},
        {"1.5 mb", 1500000},
        {"2g", 2000000000},
        {"512", 512},
        {"512b", 512},
        {"0.5k", 500},
        {"+7", 7},
        {"-5k", -5000},
        {" 10 MB\t", 10000000},
        {"1 0MB", 10000000},
        {"\u3000"
         "3kb\u00A0",
         3000},
        {"1.9b", 1},
        {"0x10k", 16000},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"10mib", std::nullopt},
        {"mb", std::nullopt},
        {"abc", std::nullopt},
        {"", std::nullopt},
        {"1500.5", std::nullopt},
        {"nanmb", std::nullopt},
        {"1e30gb", std::nullopt},
        {"infkb", std::nullopt},
        {"9223372036854775808", std::nullopt},
        {"9.3e18b", std::nullopt},
        {"+", std::nullopt},
        {"--5", std::nullopt},
        {"5\nmb", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseByteSize(c.text), c.expected);
    }
}

TEST(ByteSizeTest, FormatsInDecimalUnits)
{
    struct Case {
        std::int64_t count;
        const char* expected;
    };
    const Case cases[] = {
        {0, "0 kB"},
        {532000, "532 kB"},
        {999400, "999 kB"},
        {999600, "1 MB"},
        {1200000, "1.2 MB"},
        {10000000, "10 MB"},
        {1250000000, "1.25 GB"},
        {999960000, "1 GB"},
        {3000000000000, "3000 GB"},
        {-5000, "-5 kB"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.count);
        EXPECT_EQ(formatByteSize(c.count), c.expected);
    }
}
