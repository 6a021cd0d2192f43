#pragma once

#include <string_view>

namespace VelkoCLI {

// Writes a command's result text to standard output and flushes it. A reader that has gone away
// (EPIPE) or a full disk fails the command with "无法写入标准输出" like any other error, so the
// command's cleanup runs and the exit status says so.
void writeStandardOutput(std::string_view text);

// Writes a command's result text to standard error, when standard output holds the result itself
// (`-o -`). A failure is not reported: there is nowhere left to report it.
void writeStandardError(std::string_view text);

// Thrown by writeListing when the reader of standard output has gone; main ends the command
// with status 0 and no message.
struct ReaderGone {};

// For commands whose output is only the text they print (`list`, `info`): a reader that stops
// reading (`velko-cli list | head -3`) has what it wanted, so EPIPE ends the command quietly
// with ReaderGone, as `ls` and `git` do. Other failures are reported as by writeStandardOutput.
void writeListing(std::string_view text);

} // namespace VelkoCLI
