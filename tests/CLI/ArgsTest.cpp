#include "Args.h"
#include "CLIError.h"

#include <gtest/gtest.h>

#include <cmath>

using namespace VelkoCLI;

TEST(ArgsTest, SplitsWords)
{
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::vector<std::string> positional;
        std::map<std::string, std::string> values;
        std::set<std::string> flags;
    };
    const Case cases[] = {
        {"nothing", {}, {}, {}, {}},
        {"value before a positional", {"--fps", "10", "clip.mov"}, {"clip.mov"}, {{"fps", "10"}}, {}},
        {"equals is part of the name", {"--fps=10", "export", "abc"}, {"abc"}, {{"fps=10", "export"}}, {}},
        {"trailing option gets the empty text", {"list", "--fps"}, {"list"}, {{"fps", ""}}, {}},
        {"trailing -o removes an earlier one", {"-o", "a.gif", "x", "-o"}, {"x"}, {}, {}},
        {"--o is -o", {"--o", "a.gif"}, {}, {{"o", "a.gif"}}, {}},
        {"later value wins", {"--fps", "1", "--fps", "2"}, {}, {{"fps", "2"}}, {}},
        {"value taken even if it looks like an option",
         {"--speed", "-2", "--loop", "--no-cursor"},
         {},
         {{"speed", "-2"}, {"loop", "--no-cursor"}},
         {}},
        {"switches take no value",
         {"--no-cursor", "edit", "--no-cursor", "--json", "--help", "--no-idle-trim"},
         {"edit"},
         {},
         {"no-cursor", "json", "help", "no-idle-trim"}},
        {"--keys is a switch",
         {"record", "--keys", "--duration", "2"},
         {"record"},
         {{"duration", "2"}},
         {"keys"}},
        {"single dash words are positional", {"-x", "-", "-fps"}, {"-x", "-", "-fps"}, {}, {}},
        {"empty name", {"--", "v"}, {}, {{"", "v"}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Args args(c.words);
        EXPECT_EQ(args.positional, c.positional);
        EXPECT_EQ(args.values, c.values);
        EXPECT_EQ(args.flags, c.flags);
    }
}

TEST(ArgsTest, DoubleValueFollowsTheNumberRule)
{
    Args args({"--a", "2.5", "--b", "", "--c", " 1", "--d", "1e3x", "--e", "-inf", "--f", "0x1p-1"});
    EXPECT_EQ(args.doubleValue("a"), 2.5);
    EXPECT_EQ(args.doubleValue("missing"), std::nullopt);
    EXPECT_EQ(args.doubleValue("e"), -INFINITY);
    EXPECT_EQ(args.doubleValue("f"), 0.5);
    struct Case {
        const char* name;
        const char* message;
    };
    const Case cases[] = {
        {"b", "--b 需要数字，收到「」"},
        {"c", "--c 需要数字，收到「 1」"},
        {"d", "--d 需要数字，收到「1e3x」"},
    };
    for (const Case& c : cases) {
        try {
            args.doubleValue(c.name);
            ADD_FAILURE() << c.name;
        } catch (const CLIError& error) {
            EXPECT_EQ(error.message(), c.message);
        }
    }
}
