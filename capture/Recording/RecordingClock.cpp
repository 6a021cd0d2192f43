#include "capture/Recording/RecordingClock.h"

#include <algorithm>
#include <ctime>

namespace VelkoCapture {

double RecordingClock::hostNow()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

void RecordingClock::begin()
{
    beginAt(hostNow());
}
void RecordingClock::pause()
{
    pauseAt(hostNow());
}
void RecordingClock::resume()
{
    resumeAt(hostNow());
}
double RecordingClock::now() const
{
    return nowAt(hostNow());
}

void RecordingClock::beginAt(double host)
{
    std::lock_guard guard(lock_);
    start_ = host;
    pausedAt_.reset();
    pausedTotal_ = 0;
}

void RecordingClock::pauseAt(double host)
{
    std::lock_guard guard(lock_);
    if (!pausedAt_)
        pausedAt_ = host;
}

void RecordingClock::resumeAt(double host)
{
    std::lock_guard guard(lock_);
    if (pausedAt_) {
        pausedTotal_ += host - *pausedAt_;
        pausedAt_.reset();
    }
}

bool RecordingClock::isPaused() const
{
    std::lock_guard guard(lock_);
    return pausedAt_.has_value();
}

double RecordingClock::nowAt(double host) const
{
    std::lock_guard guard(lock_);
    const double t = pausedAt_ ? *pausedAt_ : host;
    return std::max(0.0, t - start_ - pausedTotal_);
}

std::optional<double> RecordingClock::convert(double hostSeconds) const
{
    std::lock_guard guard(lock_);
    if (pausedAt_)
        return std::nullopt;
    const double t = hostSeconds - start_ - pausedTotal_;
    if (t < 0)
        return std::nullopt;
    return t;
}

} // namespace VelkoCapture
