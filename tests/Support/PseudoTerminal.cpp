#include "PseudoTerminal.h"

#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

namespace VelkoTest {

PseudoTerminal::PseudoTerminal()
{
    VelkoCore::UniqueFd leader(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!leader || ::grantpt(leader.get()) != 0 || ::unlockpt(leader.get()) != 0)
        return;
    const char* name = ::ptsname(leader.get());
    if (!name)
        return;
    follower_ = name;
    leader_ = std::move(leader);
}

bool PseudoTerminal::readSome(int timeoutMs)
{
    pollfd p{leader_.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, timeoutMs);
    if (ready <= 0)
        return ready == 0 || errno == EINTR;
    char buffer[4096];
    const ssize_t n = ::read(leader_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR)
        return true;
    if (n <= 0)
        return false; // EIO: no process holds the follower any more
    text_.append(buffer, std::size_t(n));
    return true;
}

bool PseudoTerminal::readUntil(const std::string& text, std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (text_.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readSome(int(left.count())))
            return text_.find(text) != std::string::npos;
    }
    return true;
}

void PseudoTerminal::readToEnd(std::chrono::milliseconds limit)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !readSome(int(left.count())))
            return;
    }
}

void PseudoTerminal::type(const std::string& keys)
{
    std::size_t done = 0;
    while (done < keys.size()) {
        const ssize_t n = ::write(leader_.get(), keys.data() + done, keys.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += std::size_t(n);
    }
}

} // namespace VelkoTest
