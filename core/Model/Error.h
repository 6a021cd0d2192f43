#pragma once

#include <exception>
#include <stop_token>
#include <string>

namespace VelkoCore {

// Every failure the user can see travels up as an Error; the process entry prints
// "错误：" + message() and exits with status 1.
class Error : public std::exception {
public:
    virtual std::string message() const = 0;
    const char* what() const noexcept override;

private:
    mutable std::string what_;
};

// An error that carries its whole message as text (platform failures, file errors).
class MessageError : public Error {
public:
    explicit MessageError(std::string message) : message_(std::move(message)) {}
    std::string message() const override { return message_; }

private:
    std::string message_;
};

// Thrown where a stop token is found to be set.
class CancelledError : public Error {
public:
    std::string message() const override { return "已取消"; }
};

// Long work calls this between frames, batches and attempts.
inline void checkStop(const std::stop_token& stop)
{
    if (stop.stop_requested())
        throw CancelledError();
}

} // namespace VelkoCore
