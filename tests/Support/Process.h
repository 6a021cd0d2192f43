#pragma once

#include "Storage/UniqueFd.h"

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

// Test support: child processes started with an argument list and an environment of the test's
// own, their output captured or sent to files, waited for with or without a limit, and never
// left running or unreaped when the test lets go of them.
namespace VelkoTest {

// Where one of the child's standard streams goes.
struct Stream {
    enum class Kind { inherit, null, capture, file, output };
    Kind kind = Kind::inherit;
    // for file: read as input; as output created or truncated, readable by the user alone
    std::filesystem::path path;

    static Stream inherit() { return {}; }
    static Stream null() { return {Kind::null, {}}; }
    // Read by the owner while it waits; see Process::out() and err().
    static Stream capture() { return {Kind::capture, {}}; }
    static Stream file(std::filesystem::path path) { return {Kind::file, std::move(path)}; }
    // Standard error only: the same place as standard output.
    static Stream output() { return {Kind::output, {}}; }
};

struct SpawnOptions {
    std::filesystem::path directory;  // the child's working directory; empty: ours
    Stream input = Stream::inherit(); // inherit, null or file
    Stream output = Stream::capture();
    Stream error = Stream::capture();
    bool searchPath = false; // look argv[0] up in our PATH, as a shell would
    // Descriptors (close-on-exec here) that the child inherits under the same numbers.
    std::vector<int> keepOpen;
    // A terminal device (a pseudo-terminal's follower): the child starts a session of its own
    // with it as the controlling terminal and as all three standard streams, which then
    // replace input, output and error.
    std::filesystem::path terminal;

    // In `directory`, standard output and error into files, for a test that reads them while the
    // child runs.
    static SpawnOptions intoFiles(std::filesystem::path directory, std::filesystem::path output,
                                  std::filesystem::path error);
};

// Owns one child. Statuses are the exit status, or 128 + the signal that ended the child, as a
// shell reports them; -1 where no child was started. A child the owner has not waited for is
// killed and reaped when the owner goes.
class Process {
public:
    Process() = default;
    Process(Process&& other) noexcept;
    Process& operator=(Process&& other) noexcept;
    ~Process();

    bool started() const { return pid_ > 0; }
    // errno of a start that failed, 0 otherwise.
    int startError() const { return startError_; }
    pid_t pid() const { return pid_; }

    // Blocks until the child has ended and its captured streams are closed. `onError` is called
    // each time more standard error arrives, with all of it so far in err().
    int wait(const std::function<void(Process&)>& onError = {});
    // As wait(), but gives up after `limit`: nullopt while the child still runs.
    std::optional<int> waitFor(std::chrono::milliseconds limit);
    // The status once the child has ended, without blocking; nullopt while it runs.
    std::optional<int> poll();

    // Sends `signal` while the child is unreaped (never to a number the system may have reused).
    void signal(int signal);
    // SIGKILL, then reaps and keeps what the captured streams still hold; the status.
    int kill();
    // SIGTERM, up to `grace` for the child to end, then kill(); the status.
    int stop(std::chrono::milliseconds grace);

    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

private:
    friend Process spawn(const std::vector<std::string>&, const std::vector<std::string>&,
                         const SpawnOptions&);
    bool capturing() const { return outPipe_ || errPipe_; }
    // Reads what the captured streams have within `timeoutMs` (-1: until one has something).
    void readSome(int timeoutMs, const std::function<void(Process&)>& onError);
    bool reap(bool block);
    void release() noexcept;

    pid_t pid_ = -1;
    int startError_ = 0;
    std::optional<int> status_;
    VelkoCore::UniqueFd outPipe_;
    VelkoCore::UniqueFd errPipe_;
    std::string out_;
    std::string err_;
};

// `program` followed by `arguments`, as an argument list.
std::vector<std::string> command(const std::string& program, const std::vector<std::string>& arguments);

// Starts argv[0] with exactly the variables of `environment` (NAME=value).
Process spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
              const SpawnOptions& options = {});

// This process's own environment, NAME=value, for children that inherit it.
std::vector<std::string> currentEnvironment();

struct ProcessResult {
    int status = -1;
    std::string out;
    std::string err;
};

// Starts, waits and returns the status and what the child wrote (captured by default).
ProcessResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                         const SpawnOptions& options = {});

} // namespace VelkoTest
