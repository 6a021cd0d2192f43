#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// GLib reads XDG_DATA_HOME once per process, so the home trash of every test lives in one
// temporary directory chosen before any test runs. HOME points there too: GLib uses the home trash
// only for files on the same file system as the home directory.
int main(int argc, char** argv)
{
    std::string pattern = (std::filesystem::temp_directory_path() / "velko-storage-XXXXXX").string();
    if (!mkdtemp(pattern.data()))
        return 2;
    setenv("XDG_DATA_HOME", pattern.c_str(), 1);
    setenv("HOME", pattern.c_str(), 1);
    testing::InitGoogleTest(&argc, argv);
    int status = RUN_ALL_TESTS();
    std::error_code error;
    std::filesystem::remove_all(pattern, error);
    return status;
}
