#pragma once

// Runs the velko-cli executable with an environment of the test's own and collects its output.

#include "Fixtures.h"
#include "Process.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace VelkoTest {

using CommandResult = VelkoTest::ProcessResult; // status: exit status, or 128 + signal

// A home, a library (XDG_DATA_HOME) and a TMPDIR under root, so nothing of the user's is touched.
struct CommandEnvironment {
    std::filesystem::path root;

    std::filesystem::path home() const { return root / "home"; }
    std::filesystem::path data() const { return root / "data"; }
    std::filesystem::path tmp() const { return root / "tmp"; }
    std::filesystem::path library() const { return data() / "Velko" / "Recordings"; }

    void create() const
    {
        std::filesystem::create_directories(home());
        std::filesystem::create_directories(data());
        std::filesystem::create_directories(tmp());
    }
    std::vector<std::string> variables() const
    {
        std::vector<std::string> env{"HOME=" + home().string(), "XDG_DATA_HOME=" + data().string(),
                                     "TMPDIR=" + tmp().string(), "LANG=C.UTF-8"};
        if (const char* path = std::getenv("PATH"))
            env.push_back(std::string("PATH=") + path);
        return env;
    }
    // Entries left in the library folder (none when it does not exist).
    std::size_t libraryEntries() const
    {
        std::error_code error;
        std::size_t n = 0;
        for (auto it = std::filesystem::directory_iterator(library(), error);
             !error && it != std::filesystem::directory_iterator(); it.increment(error))
            ++n;
        return n;
    }
};

// onStderr is called with the process id and all standard error so far, each time more arrives.
inline CommandResult runCommand(const std::string& program, const std::vector<std::string>& args,
                                const std::filesystem::path& cwd, const std::vector<std::string>& env,
                                const std::function<void(pid_t, const std::string&)>& onStderr = {})
{
    VelkoTest::SpawnOptions options;
    options.directory = cwd;
    options.input = VelkoTest::Stream::null();
    VelkoTest::Process process = VelkoTest::spawn(VelkoTest::command(program, args), env, options);
    EXPECT_TRUE(process.started()) << program << ": " << std::strerror(process.startError());
    const int status = process.wait([&](VelkoTest::Process& p) {
        if (onStderr)
            onStderr(p.pid(), p.err());
    });
    return {status, process.out(), process.err()};
}

// A fixture with a scratch home and library for the executable and a work folder it runs in.
struct CommandTest : testing::Test {
    TempDir dir;
    CommandEnvironment env{dir.path() / "env"};
    fs::path work = dir.path() / "work";

    void SetUp() override
    {
        env.create();
        fs::create_directories(work);
    }
    CommandResult velko(const std::vector<std::string>& args,
                        const std::function<void(pid_t, const std::string&)>& onStderr = {})
    {
        return runCommand(VELKO_CLI_PATH, args, work, env.variables(), onStderr);
    }
};

} // namespace VelkoTest
