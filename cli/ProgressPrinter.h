#pragma once

#include <cstdio>
#include <mutex>

namespace VelkoCLI {

// Draws export progress as "\r导出中 N%" on one line of standard error, only when the tens digit
// changes. Reports may arrive from any thread and at a high rate.
class ProgressPrinter {
public:
    explicit ProgressPrinter(std::FILE *out = stderr) : out_(out) {}

    // fraction: the part of the export done, 0 to 1. Non-finite reports are ignored.
    void show(double fraction);

private:
    std::mutex lock_;
    long long last_ = -1; // the last percentage drawn
    std::FILE *out_;
};

} // namespace VelkoCLI
