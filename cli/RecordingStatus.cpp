#include "RecordingStatus.h"

#include "ProgressPrinter.h"

#include "Model/Error.h"

#include <unistd.h>

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>

namespace VelkoCLI {

namespace {

std::string seconds(double value)
{
    char text[64];
    std::snprintf(text, sizeof text, "%.0f", value);
    return text;
}

// Sleeps until `until` on the monotonic clock; false when a stop was requested first.
bool sleepUntil(std::chrono::steady_clock::time_point until, std::stop_token stop)
{
    std::mutex lock;
    std::condition_variable_any wake;
    std::unique_lock guard(lock);
    wake.wait_until(guard, stop, until, [] { return false; });
    return !stop.stop_requested();
}

std::chrono::steady_clock::duration span(double seconds)
{
    return std::chrono::duration_cast<std::chrono::steady_clock::duration>(
        std::chrono::duration<double>(seconds));
}

} // namespace

std::string clockText(double value)
{
    const long long total = value > 0 ? static_cast<long long>(value) : 0;
    char text[64];
    if (total >= 3600)
        std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", total / 3600, total / 60 % 60, total % 60);
    else
        std::snprintf(text, sizeof text, "%02lld:%02lld", total / 60, total % 60);
    return text;
}

std::string startNotice(const RecordingEnd& end)
{
    const std::string keys = end.recordKeys ? "（记录按键）" : "";
    if (!end.untilStopped)
        return "● 录制 " + seconds(end.limit.value_or(0)) + " 秒" + keys + "…\n";
    const std::string limit = end.limit ? "（最长 " + seconds(*end.limit) + " 秒）" : "";
    return "● 录制中" + limit + keys + "，按 " + (end.stopKeys ? "Enter 或 q" : "Ctrl-C") + " 结束…\n";
}

std::string statusText(const RecordingEnd& end, double elapsed)
{
    const std::string keys = end.recordKeys ? "（记录按键）" : "";
    if (!end.untilStopped) {
        // The time left rounds up, so the line reaches 00:00 only as the recording ends.
        const double left = std::ceil(end.limit.value_or(0) - std::floor(elapsed));
        return "● 录制中" + keys + " 还剩 " + clockText(left);
    }
    return "● 录制中" + keys + " " + clockText(elapsed) + " · 按 " + (end.stopKeys ? "Enter" : "Ctrl-C") +
           " 结束";
}

void StatusLine::show(const std::string& text)
{
    // The numbers are the only part that changes width, and they are ASCII: padding by bytes
    // wipes what a longer text left.
    std::string line = "\r" + text;
    if (text.size() < shown_)
        line.append(shown_ - text.size(), ' ');
    shown_ = text.size();
    std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
    ProgressPrinter::holdLine();
}

void StatusLine::end()
{
    if (shown_ == 0)
        return;
    shown_ = 0;
    if (ProgressPrinter::takeLine()) {
        std::fputc('\n', out_);
        std::fflush(out_);
    }
}

bool terminalOnError()
{
    return ::isatty(STDERR_FILENO);
}

void countdown(double total, std::stop_token stop)
{
    if (!(total > 0)) {
        VelkoCore::checkStop(stop);
        return;
    }
    const auto start = std::chrono::steady_clock::now();
    const bool draw = terminalOnError();
    StatusLine line;
    std::string text = "●";
    for (double left = std::ceil(total); left > 0; --left) {
        if (draw) {
            text += (left == std::ceil(total) ? " " : "") + seconds(left) + "…";
            line.show(text);
        }
        // Each number stands until that many seconds are left.
        if (!sleepUntil(start + span(total - (left - 1)), stop))
            throw VelkoCore::CancelledError();
    }
    line.end();
}

} // namespace VelkoCLI
