#pragma once

#include "Storage/UniqueFd.h"

#include <chrono>
#include <filesystem>
#include <string>

// Test support: a pseudo-terminal for a child that must see a real terminal (SpawnOptions::
// terminal), with what the child writes collected and keys typed into it.
namespace VelkoTest {

class PseudoTerminal {
public:
    // open() is false where no pseudo-terminal can be had.
    PseudoTerminal();
    bool open() const { return bool(leader_); }
    const std::filesystem::path& follower() const { return follower_; }

    // Reads until the text so far contains `text` or `limit` passes; whether it does.
    bool readUntil(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20));
    // Reads until the child has closed its side (it ended) or `limit` passes.
    void readToEnd(std::chrono::milliseconds limit = std::chrono::seconds(60));
    // What the child wrote so far, with the terminal's line ends ("\r\n") as they came.
    const std::string& text() const { return text_; }
    // Types the bytes, as a user's keys.
    void type(const std::string& keys);

private:
    // False once the child's side is closed.
    bool readSome(int timeoutMs);

    VelkoCore::UniqueFd leader_;
    std::filesystem::path follower_;
    std::string text_;
};

} // namespace VelkoTest
