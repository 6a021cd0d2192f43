#pragma once

#include "XvfbServer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace VelkoTest {

// A suite sharing one 640×480 private X server. Each test is skipped where Xvfb cannot run and
// starts on a black root window; derived fixtures call XvfbTest::SetUp() first and stop when
// IsSkipped().
class XvfbTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new XvfbServer(640, 480); }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override
    {
        if (!server_->available())
            GTEST_SKIP() << "Xvfb cannot run here";
        fillRoot(0x000000);
    }

    // A fresh directory in the temporary folder named after this process and test.
    static std::filesystem::path scratchDirectory(const std::string& prefix)
    {
        std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    (prefix + std::to_string(getpid()) + "-" +
                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        return dir;
    }

    static inline XvfbServer* server_ = nullptr;
};

} // namespace VelkoTest
