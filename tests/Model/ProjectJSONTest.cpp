#include "Model/ProjectJSON.h"
#include "ErrorCheck.h"
#include "Model/EditPatch.h"
#include "Model/ISODate.h"
#include "Model/JSON.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace VelkoCore;

namespace {

const char* const minimal = R"({"id":"4f1c2a90-0b7e-4c55-9e0d-2b6a7c3d8e11","duration":2.5,"pixelWidth":1920,
    "pixelHeight":1080,"source":{"kind":"display","rect":{"x":0,"y":0,"width":960,"height":540},"scale":2}})";

Date at(std::int64_t milliseconds)
{
    return Date(std::chrono::milliseconds(milliseconds));
}

// The minimal document with one member of the top level (or of a nested object) replaced.
std::string with(const std::string& pointer, const nlohmann::json& value)
{
    nlohmann::json document = nlohmann::json::parse(minimal);
    document[nlohmann::json::json_pointer(pointer)] = value;
    return document.dump();
}

std::string without(const std::string& pointer)
{
    nlohmann::json document = nlohmann::json::parse(minimal);
    nlohmann::json::json_pointer p(pointer);
    document[p.parent_pointer()].erase(p.back());
    return document.dump();
}

std::string errorOf(const std::string& text)
{
    const auto error = VelkoTest::thrown([&] { decodeProject(text, at(0)); });
    return error ? error->message() : "(no error)";
}

} // namespace

TEST(ProjectJSONTest, MinimalDocumentLoadsWithDefaultsAndSavesEveryKey)
{
    const Date now = at(1741944413589);
    Project p = decodeProject(minimal, now);
    EXPECT_EQ(p.schemaVersion, 1);
    EXPECT_EQ(p.title, "录制");
    EXPECT_EQ(p.createdAt, now);
    EXPECT_FALSE(p.hasCursorTrack || p.hasKeyTrack || p.starred);
    EXPECT_EQ(p.edits, EditState());
    EXPECT_EQ(p.exportSettings, ExportSettings());
    EXPECT_TRUE(p.metadata.empty());

    EXPECT_EQ(encodeProject(p), R"({
  "createdAt" : "2025-03-14T09:26:53.589Z",
  "duration" : 2.5,
  "edits" : {
    "cursor" : {
      "clicks" : true,
      "scale" : 1,
      "smoothing" : 0.3,
      "visible" : true
    },
    "idleKeep" : 0.4,
    "idleThreshold" : 1,
    "idleTrim" : true,
    "keys" : true,
    "loop" : "forward",
    "speed" : 1,
    "trimStart" : 0
  },
  "export" : {
    "format" : "gif",
    "fps" : 15,
    "loopCount" : 0,
    "quality" : 0.8,
    "sizeScale" : 1
  },
  "hasCursorTrack" : false,
  "hasKeyTrack" : false,
  "id" : "4F1C2A90-0B7E-4C55-9E0D-2B6A7C3D8E11",
  "metadata" : {},
  "pixelHeight" : 1080,
  "pixelWidth" : 1920,
  "schemaVersion" : 1,
  "source" : {
    "kind" : "display",
    "rect" : {
      "height" : 540,
      "width" : 960,
      "x" : 0,
      "y" : 0
    },
    "scale" : 2
  },
  "starred" : false,
  "title" : "录制"
})");
}

TEST(ProjectJSONTest, FullDocumentRoundTripsAndSortsOptionalKeys)
{
    Project p = decodeProject(minimal, at(0));
    p.title = "演示 \"引号\"";
    p.source.displayID = 4294967295u;
    p.source.windowTitle = "终端";
    p.source.appName = "Terminal";
    p.source.originalFileName = "clip.mov";
    p.edits.trimEnd = 1.75;
    p.edits.loop = LoopMode::pingpong;
    p.exportSettings.format = ExportFormat::apng;
    p.exportSettings.maxBytes = 123456789012;
    p.starred = true;
    p.hasCursorTrack = true;
    p.metadata["z"] = JSONValue(JSONValue::Array{});
    p.metadata["a"] = JSONValue(JSONValue::Object{});

    const std::string text = encodeProject(p);
    EXPECT_EQ(decodeProject(text, at(5)), p);
    // Sorted at every level: appName < displayID < kind < originalFileName < rect < scale < windowTitle.
    const char* order[] = {"\"appName\"", "\"displayID\"", "\"kind\"",       "\"originalFileName\"",
                           "\"rect\"",    "\"scale\"",     "\"windowTitle\""};
    const std::string source = text.substr(text.find("\"source\""));
    for (std::size_t i = 1; i < std::size(order); ++i)
        EXPECT_LT(source.find(order[i - 1]), source.find(order[i])) << order[i];
    EXPECT_LT(text.find("\"hasCursorTrack\""), text.find("\"hasKeyTrack\""));
    EXPECT_LT(text.find("\"idleKeep\""), text.find("\"idleThreshold\""));
    EXPECT_LT(text.find("\"idleThreshold\""), text.find("\"idleTrim\""));
    EXPECT_NE(text.find("\"maxBytes\" : 123456789012"), std::string::npos);
    EXPECT_NE(text.find("\"trimEnd\" : 1.75"), std::string::npos);
    EXPECT_NE(text.find("\"displayID\" : 4294967295"), std::string::npos);
    EXPECT_NE(text.find("\"a\" : {},\n    \"z\" : []"), std::string::npos);
}

TEST(ProjectJSONTest, MissingAndNullKeysTakeDefaults)
{
    Project p = decodeProject(with("/edits", nlohmann::json::object()), at(0));
    EXPECT_EQ(p.edits, EditState());

    p = decodeProject(with("/edits", {{"cursor", {{"scale", 2}}}}), at(0));
    EXPECT_EQ(p.edits.cursor.scale, 2);
    EXPECT_TRUE(p.edits.cursor.visible);
    EXPECT_EQ(p.edits.cursor.smoothing, 0.3);
    EXPECT_TRUE(p.edits.cursor.clicks);

    p = decodeProject(with("/edits", {{"trimEnd", nullptr}, {"speed", nullptr}}), at(0));
    EXPECT_FALSE(p.edits.trimEnd);
    EXPECT_EQ(p.edits.speed, 1.0);
    EXPECT_EQ(encodeProject(p).find("trimEnd"), std::string::npos);

    for (const char* key :
         {"/title", "/edits", "/export", "/metadata", "/starred", "/schemaVersion", "/createdAt"}) {
        SCOPED_TRACE(key);
        Project q = decodeProject(with(key, nullptr), at(42));
        EXPECT_EQ(q, decodeProject(minimal, at(42)));
    }
}

TEST(ProjectJSONTest, UnknownKeysAreIgnoredAndDroppedOnSave)
{
    Project p = decodeProject(with("/notes", "keep me?"), at(0));
    EXPECT_EQ(p, decodeProject(minimal, at(0)));
    EXPECT_EQ(encodeProject(p).find("notes"), std::string::npos);
}

TEST(ProjectJSONTest, AcceptsIntegersWrittenAsWholeFloatsAndOtherNumberForms)
{
    Project p = decodeProject(with("/export", {{"fps", 12.0}, {"maxBytes", 1e6}}), at(0));
    EXPECT_EQ(p.exportSettings.fps, 12);
    EXPECT_EQ(p.exportSettings.maxBytes, 1000000);
    p = decodeProject(with("/duration", 3), at(0));
    EXPECT_EQ(p.duration, 3.0);
    p = decodeProject(with("/schemaVersion", 7), at(0));
    EXPECT_EQ(p.schemaVersion, 7);
}

TEST(ProjectJSONTest, ReadFailsAsAWholeOnBadDocuments)
{
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    const Case cases[] = {
        {"loop in wrong case", with("/edits", {{"loop", "PingPong"}}),
         "JSON 数据有误：「edits.loop」的值「PingPong」无法识别"},
        {"unknown format", with("/export", {{"format", "avif"}}),
         "JSON 数据有误：「export.format」的值「avif」无法识别"},
        {"unknown kind", with("/source/kind", "screen"),
         "JSON 数据有误：「source.kind」的值「screen」无法识别"},
        {"missing id", without("/id"), "JSON 数据缺少「id」"},
        {"null id", with("/id", nullptr), "JSON 数据缺少「id」"},
        {"missing duration", without("/duration"), "JSON 数据缺少「duration」"},
        {"missing pixelWidth", without("/pixelWidth"), "JSON 数据缺少「pixelWidth」"},
        {"missing pixelHeight", without("/pixelHeight"), "JSON 数据缺少「pixelHeight」"},
        {"missing source", without("/source"), "JSON 数据缺少「source」"},
        {"missing kind", without("/source/kind"), "JSON 数据缺少「source.kind」"},
        {"missing scale", without("/source/scale"), "JSON 数据缺少「source.scale」"},
        {"missing rect", without("/source/rect"), "JSON 数据缺少「source.rect」"},
        {"missing rect height", without("/source/rect/height"), "JSON 数据缺少「source.rect.height」"},
        {"id not a UUID", with("/id", "4f1c2a90"), "JSON 数据有误：「id」的值「4f1c2a90」无法识别"},
        {"fps not whole", with("/export", {{"fps", 12.5}}), "JSON 数据有误：「export.fps」应为整数"},
        {"pixelWidth beyond 64 bits", with("/pixelWidth", 1e19), "JSON 数据有误：「pixelWidth」超出范围"},
        {"unsigned beyond 64-bit signed", with("/pixelWidth", 9223372036854775808ull),
         "JSON 数据有误：「pixelWidth」超出范围"},
        {"displayID beyond 32 bits", with("/source/displayID", 4294967296),
         "JSON 数据有误：「source.displayID」超出范围"},
        {"bool given a number", with("/starred", 1), "JSON 数据有误：「starred」应为true 或 false"},
        {"duration given text", with("/duration", "2.5"), "JSON 数据有误：「duration」应为数字"},
        {"title given a number", with("/title", 5), "JSON 数据有误：「title」应为文本"},
        {"edits not an object", with("/edits", 3), "JSON 数据有误：「edits」应为对象"},
        {"metadata not an object", with("/metadata", nlohmann::json::array()),
         "JSON 数据有误：「metadata」应为对象"},
        {"top level not an object", "[1]", "JSON 数据有误：「（顶层）」应为对象"},
        {"date with a space", with("/createdAt", "2025-03-14 09:26:53"),
         "无法识别的日期：2025-03-14 09:26:53"},
        {"date out of the clock's range", with("/createdAt", "9999-01-01T00:00:00Z"),
         "无法识别的日期：9999-01-01T00:00:00Z"},
        {"date not text", with("/createdAt", 12), "JSON 数据有误：「createdAt」应为文本"},
        {"overflowing number", R"({"duration":1e400})", "JSON 格式错误：数字超出范围"},
        {"truncated", std::string(minimal).substr(0, 40), "JSON 格式错误：内容不完整"},
        {"empty", "", "JSON 格式错误：内容不完整"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(errorOf(c.text), c.message);
    }
    // Not valid UTF-8 and plain garbage: the wording is the parser's, but it is an error.
    std::string nonUTF8 = minimal;
    nonUTF8.insert(1, "\"title\":\"\xFF\",");
    EXPECT_EQ(errorOf(nonUTF8).rfind("JSON 格式错误", 0), 0u);
    EXPECT_EQ(errorOf("{\"id\" 1}"), "JSON 格式错误（第 7 字节）");
}

TEST(ProjectJSONTest, DatesReadWithOrWithoutFractionAndWriteMilliseconds)
{
    struct Case {
        const char* text;
        std::int64_t nanoseconds;
    };
    const Case cases[] = {
        {"2025-03-14T09:26:53.589Z", 1741944413589000000},
        {"2025-03-14T09:26:53Z", 1741944413000000000},
        {"2025-03-14T09:26:53.5Z", 1741944413500000000},
        {"2025-03-14T09:26:53.123456789Z", 1741944413123456789},
        {"1970-01-01T00:00:00.000Z", 0},
        {"1969-12-31T23:59:59.999Z", -1000000},
        {"2024-02-29T12:00:00Z", 1709208000000000000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        std::optional<Date> date = parseISODate(c.text);
        ASSERT_TRUE(date);
        EXPECT_EQ(date->time_since_epoch().count(), c.nanoseconds);
    }
    for (const char* bad : {"2025-03-14T09:26:53.Z", "2025-03-14T09:26:53", "2025-02-30T00:00:00Z",
                            "2025-13-01T00:00:00Z", "2025-03-14T24:00:00Z", "2025-03-14T09:26:53.1234567890Z",
                            "2025-03-14T09:26:53+01:00", "+2025-03-14T09:26:53Z", "2025-03-14T09:26:53ZZ"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parseISODate(bad));
    }
    EXPECT_EQ(formatISODate(Date(std::chrono::nanoseconds(1741944413589999999))), "2025-03-14T09:26:53.589Z");
    EXPECT_EQ(formatISODate(Date(std::chrono::nanoseconds(-1))), "1969-12-31T23:59:59.999Z");
}

TEST(ProjectJSONTest, MetadataValuesSurviveLoadAndSave)
{
    Project p =
        decodeProject(with("/metadata", nlohmann::json::parse(
                                            R"({"a":[1,"x",null,true,{"b":2.5}],"big":9007199254740993,
                                                        "e":[],"o":{},"zero":0,"f":false})")),
                      at(0));
    const JSONValue expected(JSONValue::Array{JSONValue(1.0), JSONValue(std::string("x")), JSONValue(nullptr),
                                              JSONValue(true),
                                              JSONValue(JSONValue::Object{{"b", JSONValue(2.5)}})});
    EXPECT_EQ(p.metadata.at("a"), expected);
    EXPECT_EQ(p.metadata.at("big"), JSONValue(9007199254740992.0));
    EXPECT_NE(p.metadata.at("e"), p.metadata.at("o"));
    EXPECT_NE(p.metadata.at("zero"), p.metadata.at("f"));
    EXPECT_EQ(decodeProject(encodeProject(p), at(0)), p);

    Project one = decodeProject(with("/metadata", {{"n", 1}}), at(0));
    Project onePointZero = decodeProject(with("/metadata", {{"n", 1.0}}), at(0));
    EXPECT_EQ(one.metadata, onePointZero.metadata);
}

TEST(ProjectTest, OutputSizeFollowsScaleAndLimits)
{
    struct Case {
        std::int64_t width, height;
        double scale, sizeScale;
        Size expected;
    };
    const Case cases[] = {
        {1920, 1080, 2, 1, {960, 540}},      {1920, 1080, 2, 0.5, {480, 270}},
        {1920, 1080, 2, 3, {1920, 1080}},    {1920, 1080, 2, 0.01, {16, 16}},
        {1001, 601, 2, 1, {501, 301}},       {1920, 1080, 0, 0.02, {1920, 1080}},
        {1920, 1080, 0, 0.01, {1920, 1080}}, {1920, 1080, 1, 0, {16, 16}},
        {1920, 1080, 1, -1, {16, 16}},       {1920, 1080, 2, INFINITY, {1920, 1080}},
        {1920, 1080, 2, NAN, {1920, 1080}},  {1920, 1080, NAN, 1, {1920, 1080}},
        {3000, 100, 1, 1, {3000, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message()
                     << c.width << "x" << c.height << " scale " << c.scale << " size " << c.sizeScale);
        Project p;
        p.pixelWidth = c.width;
        p.pixelHeight = c.height;
        p.source.scale = c.scale;
        ExportSettings settings;
        settings.sizeScale = c.sizeScale;
        EXPECT_EQ(p.outputSize(settings), c.expected);
    }
    Project p;
    p.pixelWidth = 1920;
    p.pixelHeight = 1080;
    p.source.scale = 0.001;
    EXPECT_EQ(p.pointSize(), std::make_pair(192000.0, 108000.0));
}

TEST(ProjectTest, EnumerationTexts)
{
    EXPECT_EQ(fileExtension(ExportFormat::apng), "png");
    EXPECT_EQ(fileExtension(ExportFormat::webp), "webp");
    EXPECT_EQ(exportFormat("webp"), ExportFormat::webp);
    EXPECT_EQ(rawValue(ExportFormat::webp), "webp");
    EXPECT_EQ(title(ExportFormat::mp4), "MP4");
    EXPECT_EQ(title(LoopMode::pingpong), "来回");
    EXPECT_EQ(loopMode("reverse"), LoopMode::reverse);
    EXPECT_FALSE(loopMode("Reverse"));
    EXPECT_EQ(captureKind("video"), CaptureSource::Kind::video);
    EXPECT_FALSE(exportFormat("GIF"));
}

TEST(ProjectJSONTest, WebPFormatReadsAndWritesAsItsName)
{
    std::string text = minimal;
    text.insert(text.size() - 1, R"(,"export":{"format":"webp"})");
    Project p = decodeProject(text, at(0));
    EXPECT_EQ(p.exportSettings.format, ExportFormat::webp);
    EXPECT_NE(encodeProject(p).find("\"format\" : \"webp\""), std::string::npos);
    EXPECT_EQ(EditPatch::decode(R"({"format":"webp"})").format, ExportFormat::webp);
    // Only the stored name: no other spelling loads.
    text = minimal;
    text.insert(text.size() - 1, R"(,"export":{"format":"WebP"})");
    EXPECT_THROW(decodeProject(text, at(0)), JSON::DecodingError);
}
