#include "Args.h"
#include "CLIError.h"
#include "ErrorCheck.h"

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
        EXPECT_TRUE(VelkoTest::throwsMessage<CLIError>([&] { args.doubleValue(c.name); }, c.message))
            << c.name;
    }
}

TEST(ArgsTest, WarnsOfOptionsNoCommandReads)
{
    struct Case {
        const char* name;
        std::vector<std::string> words;
        std::vector<std::string> warnings;
    };
    const Case cases[] = {
        {"known options, read or not, are silent",
         {"list",
          "--fps",
          "10",
          "--region",
          "x",
          "--json",
          "--keys",
          "--version",
          "v",
          "-o",
          "a",
          "--o",
          "b",
          "--help",
          "--cursor-scale",
          "2",
          "--max-size",
          "1k",
          "--no-idle-trim",
          "--patch",
          "{}"},
         {}},
        {"swapped letters", {"--widht", "3"}, {"警告：未知选项 --widht（是不是 --width？），已忽略"}},
        {"a letter missing, case ignored",
         {"--Formt", "gif"},
         {"警告：未知选项 --Formt（是不是 --format？），已忽略"}},
        {"a switch", {"--no-cursr"}, {"警告：未知选项 --no-cursr（是不是 --no-cursor？），已忽略"}},
        {"nothing close", {"--colour", "red"}, {"警告：未知选项 --colour，已忽略"}},
        {"short names allow one slip only",
         {"--fsp", "1", "--fx", "1"},
         {"警告：未知选项 --fsp（是不是 --fps？），已忽略", "警告：未知选项 --fx，已忽略"}},
        {"the -o option", {"--0", "a.gif"}, {"警告：未知选项 --0（是不是 -o？），已忽略"}},
        {"name=value becomes two words",
         {"--fps=10", "export", "abc"},
         {"警告：未知选项 --fps=10（是不是 --fps 10？），已忽略"}},
        {"name=value with a typo",
         {"--widht=480"},
         {"警告：未知选项 --widht=480（是不是 --width 480？），已忽略"}},
        {"switch=value", {"--json=1", "list"}, {"警告：未知选项 --json=1（是不是 --json？），已忽略"}},
        {"o=value", {"--o=a.gif", "x"}, {"警告：未知选项 --o=a.gif（是不是 -o a.gif？），已忽略"}},
        {"name= without value", {"--fps="}, {"警告：未知选项 --fps=（是不是 --fps？），已忽略"}},
        {"unknown=value", {"--colour=red"}, {"警告：未知选项 --colour=red，已忽略"}},
        {"empty name", {"--", "v"}, {"警告：未知选项 --，已忽略"}},
        {"each name once, in the order typed",
         {"--b1", "x", "--widht", "1", "--b1", "y"},
         {"警告：未知选项 --b1，已忽略", "警告：未知选项 --widht（是不是 --width？），已忽略"}},
        {"an option's value is not an option", {"--loop", "--widht"}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Args(c.words).unknownOptionWarnings(), c.warnings);
    }
}
