#pragma once

#include <cstdio>
#include <mutex>

namespace VelkoCLI {

// Draws export progress as "\r导出中 N%" on one line of standard error, only when the tens digit
// changes. Reports may arrive from any thread and at a high rate.
class ProgressPrinter {
public:
    explicit ProgressPrinter(std::FILE* out = stderr) : out_(out) {}

    // fraction: the part of the export done, 0 to 1. Non-finite reports are ignored.
    void show(double fraction);

    // Whether a display drawn on standard error is still on its line, with neither a line feed
    // nor a carriage return after it; clears that state. Whoever writes the next line to
    // standard error ends the display's line first when this is true, so "导出中 60%" and
    // "错误：…" never share one. Process-wide, as standard error is.
    static bool takeLine();
    // Standard error has returned over the display ("\r"): the next text overwrites it.
    static void leaveLine();
    // Another display (the recording's status line) now stands on the line, unended.
    static void holdLine();

private:
    std::mutex lock_;
    long long last_ = -1; // the last percentage drawn
    std::FILE* out_;
};

} // namespace VelkoCLI
