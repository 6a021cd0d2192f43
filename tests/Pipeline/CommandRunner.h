#pragma once

// Runs the velko-cli executable with an environment of the test's own and collects its output.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "Fixtures.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace PipelineTest {

struct CommandResult {
    int status = -1; // exit status, or 128 + signal
    std::string out;
    std::string err;
};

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
    int out[2], err[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0)
        return {};
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(out[1], 1);
        dup2(err[1], 2);
        const int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        if (chdir(cwd.c_str()) != 0)
            _exit(127);
        std::vector<char*> argv{const_cast<char*>(program.c_str())};
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char*> envp;
        for (const auto& e : env)
            envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
        execve(program.c_str(), argv.data(), envp.data());
        _exit(127);
    }
    close(out[1]);
    close(err[1]);
    CommandResult result;
    pollfd fds[2] = {{out[0], POLLIN, 0}, {err[0], POLLIN, 0}};
    int open = 2;
    char buffer[4096];
    while (open > 0) {
        if (poll(fds, 2, -1) < 0)
            break;
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP)))
                continue;
            const ssize_t n = read(fds[i].fd, buffer, sizeof buffer);
            if (n <= 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
                --open;
                continue;
            }
            (i == 0 ? result.out : result.err).append(buffer, static_cast<std::size_t>(n));
            if (i == 1 && onStderr)
                onStderr(pid, result.err);
        }
    }
    int status = 0;
    waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}

// A fixture with a scratch home and library for the executable and a work folder it runs in.
struct CommandTest : testing::Test {
    TempDir dir;
    CommandEnvironment env{dir.path / "env"};
    fs::path work = dir.path / "work";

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

} // namespace PipelineTest
