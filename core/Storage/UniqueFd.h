#pragma once

#include <unistd.h>

#include <utility>

namespace VelkoCore {

// Owns one file descriptor: closed when the owner goes, moved but never copied. Destruction
// ignores close(2)'s result; a writer that must see a failed write-back calls close() itself.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept
    {
        if (this != &other)
            reset(std::exchange(other.fd_, -1));
        return *this;
    }
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    explicit operator bool() const noexcept { return fd_ >= 0; }

    // Closes the present descriptor, if any, and owns `fd` instead.
    void reset(int fd = -1) noexcept
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }
    // Closes now: 0, or -1 with errno set (a delayed write error among them). Owns nothing after.
    [[nodiscard]] int close() noexcept { return fd_ < 0 ? 0 : ::close(std::exchange(fd_, -1)); }
    // Hands the descriptor to a callee that closes it itself. Owns nothing after.
    int release() noexcept { return std::exchange(fd_, -1); }

private:
    int fd_ = -1;
};

} // namespace VelkoCore
