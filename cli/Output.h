#pragma once

#include <string_view>

namespace VelkoCLI {

// Writes a command's result text to standard output and flushes it. A reader that has gone away
// (EPIPE) or a full disk fails the command with "无法写入标准输出" like any other error, so the
// command's cleanup runs and the exit status says so.
void writeStandardOutput(std::string_view text);

} // namespace VelkoCLI
