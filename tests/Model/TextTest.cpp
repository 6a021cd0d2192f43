#include "Model/Text.h"
#include "Model/JSON.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace VelkoCore;

TEST(TextTest, ParsesNumbersTheWayStrtodDoesInTheCLocale)
{
    struct Case {
        const char* text;
        std::optional<double> expected;
    };
    const Case cases[] = {
        {"10", 10},
        {"-3.5", -3.5},
        {"+2", 2},
        {".5", 0.5},
        {"1e3", 1000},
        {"0x1p4", 16},
        {"INF", INFINITY},
        {"-infinity", -INFINITY},
        {"", std::nullopt},
        {" 1", std::nullopt},
        {"\t1", std::nullopt},
        {"1 ", std::nullopt},
        {"1,5", std::nullopt},
        {"abc", std::nullopt},
        {"1e", std::nullopt},
        {"--1", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseCNumber(c.text), c.expected);
    }
    EXPECT_TRUE(std::isnan(*parseCNumber("nan")));
    EXPECT_TRUE(std::isnan(*parseCNumber("NaN")));
    EXPECT_FALSE(parseCNumber(std::string("1\0", 2)));
}

TEST(TextTest, TrimsUnicodeSpaceSeparatorsButNotLineBreaks)
{
    EXPECT_EQ(trimSpaces(" \t 12 \t"), "12");
    EXPECT_EQ(trimSpaces("\u00A0\u3000\u2009x y\u202F"), "x y");
    EXPECT_EQ(trimSpaces("\n5\n"), "\n5\n");
    EXPECT_EQ(trimSpaces("   "), "");
}

TEST(TextTest, ReplacesInvalidUTF8Sequences)
{
    struct Case {
        const char* name;
        std::string input;
        std::string expected;
    };
    const Case cases[] = {
        {"valid text unchanged", "abc 汉字 😀", "abc 汉字 😀"},
        {"lone continuation byte", "a\x80z", "a\uFFFDz"},
        {"truncated three-byte sequence is one replacement", "\xE6\xB1z", "\uFFFDz"},
        {"overlong encoding", "\xC0\xAF", "\uFFFD\uFFFD"},
        {"surrogate", "\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},
        {"beyond U+10FFFF", "\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"truncated at the end", "x\xF0\x9F\x98", "x\uFFFD"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(validUTF8(c.input), c.expected);
    }
}

TEST(JSONTest, WritesNumbersInShortestRoundTripForm)
{
    struct Case {
        double value;
        const char* expected;
    };
    const Case cases[] = {
        {1.0, "1"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {0.3, "0.3"},
        {1.0 / 3, "0.3333333333333333"},
        {-0.0, "0"},
        {9007199254740993.0, "9007199254740992"},
        {5e-324, "5e-324"},
        {123456.789, "123456.789"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(JSON::formatNumber(c.value), c.expected);
        EXPECT_EQ(std::strtod(JSON::formatNumber(c.value).c_str(), nullptr), c.value);
    }
    EXPECT_THROW(JSON::formatNumber(NAN), Error);
    EXPECT_THROW(JSON::formatNumber(INFINITY), Error);
}

TEST(JSONTest, WritesStringsAsRawUTF8WithMinimalEscapes)
{
    nlohmann::json value = std::string("a\"b\\c/d\n\t\x01 汉字 \xFF");
    EXPECT_EQ(JSON::write(value, JSON::Layout::compact), "\"a\\\"b\\\\c/d\\n\\t\\u0001 汉字 \uFFFD\"");
}

TEST(JSONTest, PrettyAndCompactLayouts)
{
    nlohmann::json value = nlohmann::json::parse(R"({"b":[1,{"z":null,"a":true}],"a":{},"c":[]})");
    EXPECT_EQ(JSON::write(value, JSON::Layout::compact), R"({"a":{},"b":[1,{"a":true,"z":null}],"c":[]})");
    EXPECT_EQ(JSON::write(value, JSON::Layout::pretty), "{\n"
                                                        "  \"a\" : {},\n"
                                                        "  \"b\" : [\n"
                                                        "    1,\n"
                                                        "    {\n"
                                                        "      \"a\" : true,\n"
                                                        "      \"z\" : null\n"
                                                        "    }\n"
                                                        "  ],\n"
                                                        "  \"c\" : []\n"
                                                        "}");
}

TEST(JSONTest, RefusesMalformedDocumentsWithAnError)
{
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string cases[] = {"",         "{",    "{\"a\":", "[1,2", "nul", "{\"a\":\"\xFF\"}",
                                 "\xEF\xBB", "{} x", deep};
    for (const std::string& text : cases) {
        SCOPED_TRACE(text.substr(0, 20));
        EXPECT_THROW(JSON::parse(text), JSON::DecodingError);
    }
}
