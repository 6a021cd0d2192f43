#include "StopKeys.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace VelkoCLI {

bool StopKeys::terminalOnInput()
{
    // A recording started in the background (`&`) must not take the keys of the shell in front:
    // reading would stop it with SIGTTIN.
    return ::isatty(STDIN_FILENO) && ::tcgetpgrp(STDIN_FILENO) == ::getpgrp();
}

StopKeys::StopKeys(std::stop_source stop)
{
    if (!terminalOnInput())
        return;
    termios mode{};
    if (::tcgetattr(STDIN_FILENO, &mode) != 0)
        return;
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0)
        return;
    wakeRead_.reset(fds[0]);
    wakeWrite_.reset(fds[1]);
    termios single = mode;
    single.c_lflag &= ~tcflag_t(ICANON | ECHO);
    single.c_cc[VMIN] = 1;
    single.c_cc[VTIME] = 0;
    if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &single) != 0)
        return;
    saved_ = mode;
    watcher_.emplace([this, stop](std::stop_token) { run(stop); });
}

StopKeys::~StopKeys()
{
    if (watcher_) {
        // The watcher sleeps in poll, which no stop token reaches: a byte on the pipe wakes it.
        const char byte = 0;
        [[maybe_unused]] ssize_t written = ::write(wakeWrite_.get(), &byte, 1);
        watcher_.reset();
    }
    if (saved_)
        ::tcsetattr(STDIN_FILENO, TCSANOW, &*saved_);
}

void StopKeys::run(std::stop_source stop) const
{
    for (;;) {
        pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        if (fds[1].revents)
            return;
        if (!fds[0].revents)
            continue;
        char keys[64];
        const ssize_t n = ::read(STDIN_FILENO, keys, sizeof keys);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return; // the terminal went away; its hangup arrives as a signal
        for (ssize_t i = 0; i < n; ++i)
            if (keys[i] == '\n' || keys[i] == '\r' || keys[i] == 'q' || keys[i] == 'Q') {
                stop.request_stop();
                return;
            }
    }
}

} // namespace VelkoCLI
