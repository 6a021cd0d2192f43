#pragma once

#include <cstdio>
#include <optional>
#include <stop_token>
#include <string>

namespace VelkoCLI {

// What the user is told about a running recording: how it ends, in the start notice and on the
// status line.
struct RecordingEnd {
    std::optional<double> limit; // seconds; nothing for a recording that runs until stopped
    bool untilStopped = false;
    bool stopKeys = false; // Enter or q on the terminal end it
    bool recordKeys = false;
};

// Whole seconds as "MM:SS", or "H:MM:SS" from an hour on; negative counts as 0.
std::string clockText(double seconds);

// The one line printed when the recording starts and standard error is not a terminal:
// "● 录制 5 秒…" for a fixed length.
std::string startNotice(const RecordingEnd& end);

// The status line at `elapsed` seconds of recording: "● 录制中 00:07 · 按 Enter 结束" for a
// recording that runs until stopped, "● 录制中 还剩 00:03" for a fixed length.
std::string statusText(const RecordingEnd& end, double elapsed);

// One line of standard error rewritten in place. Until end() the line counts as held, so an
// error printed meanwhile starts on a line of its own.
class StatusLine {
public:
    explicit StatusLine(std::FILE* out = stderr) : out_(out) {}
    void show(const std::string& text);
    // Ends the line if anything was drawn.
    void end();

private:
    std::FILE* out_;
    std::size_t shown_ = 0; // bytes of the text drawn last
};

// Waits `seconds` before the recording starts, drawing "● 3…2…1…" (a number a second, the first
// rounded up) when standard error is a terminal. A stop request throws CancelledError.
void countdown(double seconds, std::stop_token stop);

// Standard error is a terminal, where the status line and the countdown are drawn.
bool terminalOnError();

} // namespace VelkoCLI
