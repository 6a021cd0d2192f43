#include "Commands.h"

#include <gtest/gtest.h>

#include <cstdlib>

using namespace VelkoCLI;
namespace fs = std::filesystem;

TEST(OutputPathTest, DefaultNameIsTheTitleWithSlashesReplaced)
{
    VelkoCore::Project p;
    p.title = "a/b: 演示 ../x";
    p.exportSettings.format = VelkoCore::ExportFormat::apng;
    EXPECT_EQ(defaultOutputPath(p, "/work"), "/work/a-b: 演示 ..-x.png");
    p.exportSettings.format = VelkoCore::ExportFormat::mp4;
    p.title = "";
    EXPECT_EQ(defaultOutputPath(p, "/work"), "/work/.mp4");
}

TEST(OutputPathTest, OutputOptionIsExpandedAndMadeAbsoluteButOtherwiseUnchanged)
{
    VelkoCore::Project p;
    p.title = "t";
    const char* home = std::getenv("HOME");
    ASSERT_TRUE(home);
    EXPECT_EQ(outputPath(Args({}), p, "/work"), "/work/t.gif");
    EXPECT_EQ(outputPath(Args({"-o", "~/out.webm"}), p, "/work"), fs::path(home) / "out.webm");
    EXPECT_EQ(outputPath(Args({"-o", "~"}), p, "/work"), fs::path(home));
    EXPECT_EQ(outputPath(Args({"-o", "/abs/x"}), p, "/work"), "/abs/x");
    EXPECT_EQ(outputPath(Args({"-o", "rel/x.gif"}), p, "/work"), fs::current_path() / "rel/x.gif");
    EXPECT_EQ(outputPath(Args({"-o", "~user/x"}), p, "/work"), fs::current_path() / "~user/x");
}
