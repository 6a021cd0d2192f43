#include "Model/InputTracksJSON.h"
#include "Model/JSON.h"

#include <gtest/gtest.h>

using namespace VelkoCore;

TEST(InputTracksJSONTest, WritesOneSortedLine)
{
    InputTracks tracks;
    tracks.cursor = {{0, 1.5, 2, 0, std::nullopt}, {0.016, 3, 4, 1, std::string("a1")}};
    tracks.shapes = {{"a1", 32, 32, 4.5, 2}};
    tracks.clicks = {{0.016, 3, 4, 0}};
    tracks.keys = {{1.25, "⌘C"}};
    const std::string text = encodeInputTracks(tracks);
    EXPECT_EQ(text, R"({"clicks":[{"button":0,"t":0.016,"x":3,"y":4}],)"
                    R"("cursor":[{"b":0,"t":0,"x":1.5,"y":2},{"b":1,"c":"a1","t":0.016,"x":3,"y":4}],)"
                    R"("keys":[{"t":1.25,"text":"⌘C"}],"schemaVersion":1,)"
                    R"("shapes":[{"height":32,"hotX":4.5,"hotY":2,"id":"a1","width":32}]})");
    EXPECT_EQ(decodeInputTracks(text), tracks);
}

TEST(InputTracksJSONTest, ReadsMissingListsAsEmptyAndFailsOnBadElements)
{
    EXPECT_EQ(decodeInputTracks("{}"), InputTracks());
    InputTracks one = decodeInputTracks(R"({"cursor":[{"t":0,"x":1,"y":2,"b":0}],"extra":5})");
    ASSERT_EQ(one.cursor.size(), 1u);
    EXPECT_FALSE(one.cursor[0].c);
    EXPECT_EQ(one.schemaVersion, 1);
    EXPECT_TRUE(one.shapes.empty() && one.clicks.empty() && one.keys.empty());

    for (const char* bad :
         {R"({"cursor":[{"t":0,"x":1,"y":2}]})", R"({"cursor":{}})", R"({"keys":[{"t":0}]})",
          R"({"clicks":[{"t":0,"x":0,"y":0,"button":0.5}]})", R"({"shapes":[{"id":1}]})",
          R"({"cursor":[{"t":0,"x":1,"y":2,"b":0,"c":3}]})", "[]", "{"}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(decodeInputTracks(bad), JSON::DecodingError);
    }
}
