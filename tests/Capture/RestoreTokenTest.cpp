#include "capture/Portal/RestoreToken.h"

#include "TempDir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace fs = std::filesystem;
using namespace VelkoCapture;

namespace {

// Points HOME and XDG_STATE_HOME at a scratch folder for one test and puts them back after.
class RestoreTokenTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        fs::create_directories(dir_ / "home");
        for (const char* name : {"HOME", "XDG_STATE_HOME"}) {
            const char* value = std::getenv(name);
            saved_.emplace_back(name, value ? std::optional<std::string>(value) : std::nullopt);
        }
        setenv("HOME", (dir_ / "home").c_str(), 1);
        unsetenv("XDG_STATE_HOME");
    }
    void TearDown() override
    {
        for (const auto& [name, value] : saved_)
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
    }

    const TempDir scratch_;
    const fs::path dir_ = scratch_.path();
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

} // namespace

TEST_F(RestoreTokenTest, LivesInTheUsersStateFolderPerKindOfSource)
{
    EXPECT_EQ(RestoreToken::location(SourceKind::monitor),
              dir_ / "home" / ".local" / "state" / "Velko" / "screencast-monitor.token");
    EXPECT_EQ(RestoreToken::location(SourceKind::window),
              dir_ / "home" / ".local" / "state" / "Velko" / "screencast-window.token");
    setenv("XDG_STATE_HOME", (dir_ / "state").c_str(), 1);
    EXPECT_EQ(RestoreToken::location(SourceKind::monitor),
              dir_ / "state" / "Velko" / "screencast-monitor.token");
    setenv("XDG_STATE_HOME", "relative/state", 1); // only absolute paths count
    EXPECT_EQ(RestoreToken::location(SourceKind::monitor).parent_path(),
              dir_ / "home" / ".local" / "state" / "Velko");
}

TEST_F(RestoreTokenTest, IsStoredForTheUserAloneAndDropped)
{
    const std::string token = "1d456470-0bce-4a1e-af6d-e987266d67bc";
    RestoreToken::store(SourceKind::monitor, token);
    EXPECT_EQ(RestoreToken::load(SourceKind::monitor), token);
    EXPECT_EQ(RestoreToken::load(SourceKind::window), std::nullopt) << "a monitor's token is not a window's";
    struct stat info {};
    ASSERT_EQ(stat(RestoreToken::location(SourceKind::monitor).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // Replaced whole, with nothing left beside it.
    RestoreToken::store(SourceKind::monitor, "0b7c1e2a-0000-4000-8000-000000000000");
    EXPECT_EQ(RestoreToken::load(SourceKind::monitor), "0b7c1e2a-0000-4000-8000-000000000000");
    EXPECT_EQ(std::distance(fs::directory_iterator(RestoreToken::location(SourceKind::monitor).parent_path()),
                            fs::directory_iterator()),
              1);
    RestoreToken::drop(SourceKind::monitor);
    EXPECT_EQ(RestoreToken::load(SourceKind::monitor), std::nullopt);
    EXPECT_FALSE(fs::exists(RestoreToken::location(SourceKind::monitor)));
}

TEST_F(RestoreTokenTest, AFileThatHoldsNoTokenIsIgnored)
{
    const fs::path path = RestoreToken::location(SourceKind::monitor);
    fs::create_directories(path.parent_path());
    const std::string cases[] = {"", "two words", "quote'\"", std::string(300, 'a'), "\xff\xfe", "a\nb"};
    for (const std::string& text : cases) {
        SCOPED_TRACE(text);
        std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
        EXPECT_EQ(RestoreToken::load(SourceKind::monitor), std::nullopt);
    }
    std::ofstream(path, std::ios::binary | std::ios::trunc) << "abc-123_X\n";
    EXPECT_EQ(RestoreToken::load(SourceKind::monitor), "abc-123_X") << "the line feed is not part of it";
}
