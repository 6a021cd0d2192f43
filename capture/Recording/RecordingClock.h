#pragma once

#include <mutex>
#include <optional>

namespace VelkoCapture {

// The one time base of a recording: seconds since begin(), with paused intervals cut out.
// Shared by the recorder's capture thread, the input tracker's thread and the session, so
// every operation holds the lock.
class RecordingClock {
public:
    // CLOCK_MONOTONIC in seconds: the clock frames and input events are stamped with.
    static double hostNow();

    void begin();
    void pause();
    void resume();
    bool isPaused() const;

    // Recording time now; stands still while paused; never below 0.
    double now() const;
    // Recording time of a host timestamp; nothing while paused or before begin().
    std::optional<double> convert(double hostSeconds) const;

    // The same operations at a given host time, so the arithmetic can be checked exactly.
    void beginAt(double host);
    void pauseAt(double host);
    void resumeAt(double host);
    double nowAt(double host) const;

private:
    mutable std::mutex lock_;
    double start_ = 0;
    std::optional<double> pausedAt_;
    double pausedTotal_ = 0;
};

} // namespace VelkoCapture
