#pragma once

#include <exception>
#include <stop_token>
#include <string>

namespace VelkoCore {

// Every failure the user can see travels up as an Error; the process entry prints
// "错误：" + message() and exits with status 1. The text is made with the error and never changes.
class Error : public std::exception {
public:
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override { return message_.c_str(); }

protected:
    explicit Error(std::string message) : message_(std::move(message)) {}

private:
    std::string message_;
};

// An error that carries its whole message as text (platform failures, file errors).
class MessageError : public Error {
public:
    explicit MessageError(std::string message) : Error(std::move(message)) {}
};

// Thrown where a stop token is found to be set.
class CancelledError : public Error {
public:
    CancelledError() : Error("已取消") {}
};

// Long work calls this between frames, batches and attempts.
inline void checkStop(const std::stop_token& stop)
{
    if (stop.stop_requested())
        throw CancelledError();
}

} // namespace VelkoCore
