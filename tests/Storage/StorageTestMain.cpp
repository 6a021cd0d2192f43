#include "TempDir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

// GLib reads XDG_DATA_HOME once per process, so the home trash of every test lives in one
// temporary directory chosen before any test runs. HOME points there too: GLib uses the home trash
// only for files on the same file system as the home directory.
int main(int argc, char** argv)
{
    const TempDir home;
    setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    setenv("HOME", home.path().c_str(), 1);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
