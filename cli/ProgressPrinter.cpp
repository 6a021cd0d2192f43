#include "ProgressPrinter.h"

#include <atomic>
#include <cmath>
#include <string>

namespace VelkoCLI {

namespace {

std::atomic<bool> displayOnLine{false};

} // namespace

bool ProgressPrinter::takeLine()
{
    return displayOnLine.exchange(false);
}

void ProgressPrinter::leaveLine()
{
    displayOnLine = false;
}

void ProgressPrinter::holdLine()
{
    displayOnLine = true;
}

void ProgressPrinter::show(double fraction)
{
    // A fraction that is not finite has no percentage; one far outside 0..1 (which the exporter
    // never reports) is still drawn, but must not overflow the conversion.
    if (!std::isfinite(fraction))
        return;
    const double scaled = std::trunc(std::fmax(std::fmin(fraction * 100, 1e15), -1e15));
    const auto percentage = static_cast<long long>(scaled);

    // The decade test, the update and the write are one step, so two threads never draw the same
    // decade and displays never interleave.
    std::lock_guard guard(lock_);
    // −1 / 10 is 0 in truncating division, so nothing is drawn below 10 %.
    if (percentage / 10 == last_ / 10)
        return;
    last_ = percentage;
    const std::string text = "\r导出中 " + std::to_string(percentage) + "%";
    std::fwrite(text.data(), 1, text.size(), out_);
    std::fflush(out_);
    if (out_ == stderr)
        displayOnLine = true;
}

} // namespace VelkoCLI
