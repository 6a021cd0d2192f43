#include "Process.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>

extern char** environ;

namespace VelkoTest {

namespace {

using namespace std::chrono_literals;
using VelkoCore::UniqueFd;

// How often a wait without a pipe to block on looks at the child again.
constexpr auto pollInterval = 10ms;

int shellStatus(int status)
{
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<char*> pointers(std::vector<std::string>& strings)
{
    std::vector<char*> out;
    for (std::string& s : strings)
        out.push_back(s.data());
    out.push_back(nullptr);
    return out;
}

// The file actions for one stream; `pipeEnd` is the child's end of a captured stream.
void redirect(posix_spawn_file_actions_t& actions, int fd, const Stream& stream, int pipeEnd)
{
    switch (stream.kind) {
    case Stream::Kind::inherit:
        break;
    case Stream::Kind::null:
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
        break;
    case Stream::Kind::capture:
        posix_spawn_file_actions_adddup2(&actions, pipeEnd, fd);
        break;
    case Stream::Kind::file:
        if (fd == 0)
            posix_spawn_file_actions_addopen(&actions, fd, stream.path.c_str(), O_RDONLY, 0);
        else
            posix_spawn_file_actions_addopen(&actions, fd, stream.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                             0600);
        break;
    case Stream::Kind::output:
        posix_spawn_file_actions_adddup2(&actions, 1, fd);
        break;
    }
}

// A close-on-exec pipe: the read end for us, the write end for the child.
bool makePipe(UniqueFd& ours, UniqueFd& theirs)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return false;
    ours.reset(fds[0]);
    theirs.reset(fds[1]);
    return true;
}

} // namespace

Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)), startError_(other.startError_),
      status_(std::exchange(other.status_, std::nullopt)), outPipe_(std::move(other.outPipe_)),
      errPipe_(std::move(other.errPipe_)), out_(std::move(other.out_)), err_(std::move(other.err_))
{
}

Process& Process::operator=(Process&& other) noexcept
{
    if (this != &other) {
        release();
        pid_ = std::exchange(other.pid_, -1);
        startError_ = other.startError_;
        status_ = std::exchange(other.status_, std::nullopt);
        outPipe_ = std::move(other.outPipe_);
        errPipe_ = std::move(other.errPipe_);
        out_ = std::move(other.out_);
        err_ = std::move(other.err_);
    }
    return *this;
}

Process::~Process()
{
    release();
}

void Process::release() noexcept
{
    if (started() && !status_) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    outPipe_.reset();
    errPipe_.reset();
}

bool Process::reap(bool block)
{
    if (status_)
        return true;
    if (!started())
        return false;
    int status = 0;
    pid_t done;
    do
        done = waitpid(pid_, &status, block ? 0 : WNOHANG);
    while (done < 0 && errno == EINTR);
    if (done != pid_)
        return false;
    status_ = shellStatus(status);
    return true;
}

void Process::readSome(int timeoutMs, const std::function<void(Process&)>& onError)
{
    UniqueFd* pipes[2] = {&outPipe_, &errPipe_};
    std::string* sinks[2] = {&out_, &err_};
    pollfd fds[2];
    int count = 0;
    int which[2];
    for (int i = 0; i < 2; ++i)
        if (*pipes[i]) {
            fds[count] = {pipes[i]->get(), POLLIN, 0};
            which[count++] = i;
        }
    if (::poll(fds, nfds_t(count), timeoutMs) <= 0)
        return;
    char buffer[4096];
    for (int k = 0; k < count; ++k) {
        if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR)))
            continue;
        const int i = which[k];
        const ssize_t n = read(fds[k].fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            pipes[i]->reset();
            continue;
        }
        sinks[i]->append(buffer, std::size_t(n));
        if (i == 1 && onError)
            onError(*this);
    }
}

int Process::wait(const std::function<void(Process&)>& onError)
{
    if (!started())
        return -1;
    while (capturing())
        readSome(-1, onError);
    reap(true);
    return *status_;
}

std::optional<int> Process::waitFor(std::chrono::milliseconds limit)
{
    if (!started())
        return -1;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (capturing()) {
            if (left <= 0ms)
                return std::nullopt;
            readSome(int(std::min(left, std::chrono::milliseconds(pollInterval)).count()), {});
            continue;
        }
        if (reap(false))
            return status_;
        if (left <= 0ms)
            return std::nullopt;
        std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(pollInterval)));
    }
}

std::optional<int> Process::poll()
{
    if (!started())
        return -1;
    if (capturing())
        readSome(0, {});
    return reap(false) ? status_ : std::nullopt;
}

void Process::signal(int number)
{
    if (started() && !status_)
        ::kill(pid_, number);
}

int Process::kill()
{
    signal(SIGKILL);
    if (!started())
        return -1;
    reap(true);
    // What is left in the pipes, without waiting on a descendant that may still hold them.
    while (capturing()) {
        const std::size_t before = out_.size() + err_.size();
        readSome(0, {});
        if (out_.size() + err_.size() == before)
            break;
    }
    outPipe_.reset();
    errPipe_.reset();
    return *status_;
}

int Process::stop(std::chrono::milliseconds grace)
{
    signal(SIGTERM);
    if (const std::optional<int> status = waitFor(grace))
        return *status;
    return kill();
}

SpawnOptions SpawnOptions::intoFiles(std::filesystem::path directory, std::filesystem::path output,
                                     std::filesystem::path error)
{
    SpawnOptions options;
    options.directory = std::move(directory);
    options.output = Stream::file(std::move(output));
    options.error = Stream::file(std::move(error));
    return options;
}

std::vector<std::string> command(const std::string& program, const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return argv;
}

Process spawn(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
              const SpawnOptions& options)
{
    Process process;
    UniqueFd outEnd, errEnd;
    if ((options.output.kind == Stream::Kind::capture && !makePipe(process.outPipe_, outEnd)) ||
        (options.error.kind == Stream::Kind::capture && !makePipe(process.errPipe_, errEnd))) {
        process.startError_ = errno;
        return process;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (!options.directory.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.directory.c_str());
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    if (!options.terminal.empty()) {
        // A session leader without a controlling terminal acquires the first terminal it opens.
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);
        posix_spawn_file_actions_addopen(&actions, 0, options.terminal.c_str(), O_RDWR, 0);
        posix_spawn_file_actions_adddup2(&actions, 0, 1);
        posix_spawn_file_actions_adddup2(&actions, 0, 2);
    } else {
        redirect(actions, 0, options.input, -1);
        redirect(actions, 1, options.output, outEnd.get());
        redirect(actions, 2, options.error, errEnd.get());
    }
    for (int fd : options.keepOpen)
        posix_spawn_file_actions_adddup2(&actions, fd, fd); // clears close-on-exec in the child

    std::vector<std::string> args = argv, env = environment;
    std::vector<char*> av = pointers(args), ev = pointers(env);
    pid_t pid = -1;
    const int error = options.searchPath
                          ? posix_spawnp(&pid, av[0], &actions, &attributes, av.data(), ev.data())
                          : posix_spawn(&pid, av[0], &actions, &attributes, av.data(), ev.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        process.startError_ = error;
        process.outPipe_.reset();
        process.errPipe_.reset();
        return process;
    }
    process.pid_ = pid;
    return process;
}

std::vector<std::string> currentEnvironment()
{
    std::vector<std::string> out;
    for (char** e = environ; *e; ++e)
        out.emplace_back(*e);
    return out;
}

ProcessResult runProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                         const SpawnOptions& options)
{
    Process process = spawn(argv, environment, options);
    const int status = process.wait();
    return {status, process.out(), process.err()};
}

} // namespace VelkoTest
