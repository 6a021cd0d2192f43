#include "Storage/FileIO.h"

#include "ErrorCheck.h"
#include "Model/Error.h"
#include "TempDir.h"

#include <sys/stat.h>
#include <unistd.h>

using namespace VelkoCore;

TEST(FileIOTest, AtomicWriteReplacesTheFileAndLeavesNoTemporary)
{
    TempDir dir;
    const auto target = dir.path() / "project.json";
    writeFileAtomically(target, std::string_view("old"));
    writeFileAtomically(target, std::string_view("new content"));
    EXPECT_EQ(readText(target), "new content");
    EXPECT_EQ(snapshot(dir.path()).size(), 1u);
}

TEST(FileIOTest, FailedAtomicWriteKeepsTheOldState)
{
    TempDir dir;
    // The target is a directory: rename(2) refuses, and neither it nor a temporary file remains changed.
    std::filesystem::create_directories(dir.path() / "project.json" / "inner");
    const auto before = snapshot(dir.path());
    EXPECT_THROW(writeFileAtomically(dir.path() / "project.json", std::string_view("x")), Error);
    EXPECT_EQ(snapshot(dir.path()), before);

    // A missing directory: the error names the file.
    const auto error = VelkoTest::thrown(
        [&] { writeFileAtomically(dir.path() / "missing" / "a.json", std::string_view("x")); });
    ASSERT_TRUE(error);
    EXPECT_NE(error->message().find("missing/a.json"), std::string::npos) << error->message();
}

TEST(FileIOTest, ReadsRegularFilesOnly)
{
    TempDir dir;
    writeText(dir.path() / "a", "abc");
    EXPECT_EQ(readFile(dir.path() / "a", 3), "abc");
    EXPECT_THROW(readFile(dir.path() / "a", 2), Error);
    EXPECT_THROW(readFile(dir.path(), 100), Error);
    EXPECT_THROW(readFile(dir.path() / "none", 100), Error);
    ASSERT_EQ(mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
    EXPECT_THROW(readFile(dir.path() / "fifo", 100), Error); // must not block waiting for a writer
    writeText(dir.path() / "empty", "");
    EXPECT_EQ(readFile(dir.path() / "empty", 0), "");
}
