#pragma once

#include "Model/Error.h"
#include "Model/Project.h"

#include <cstdint>
#include <span>
#include <vector>

namespace VelkoCore {

// One frame of the finished animation: which source instant it shows and for how long.
struct OutputFrame {
    double sourceTime = 0;
    double duration = 0;

    friend bool operator==(const OutputFrame&, const OutputFrame&) = default;
};

// A piecewise-linear map from output time (before the speed factor) to source time.
struct TimeMap {
    struct Segment {
        double sourceStart = 0;
        double sourceEnd = 0;
        double outputStart = 0;
        double outputLength = 0; // the source span for normal stretches, at most that for idle ones

        friend bool operator==(const Segment&, const Segment&) = default;
    };

    std::vector<Segment> segments;

    double outputDuration() const;
    double sourceTime(double outputTime) const;
    double outputTime(double sourceTime) const;

    friend bool operator==(const TimeMap&, const TimeMap&) = default;
};

// Edits from which no frame list can be formed (a non-finite duration, trim or speed, or more
// frames than an export can index).
class TimelineError : public Error {
public:
    enum class Kind { invalidDuration, invalidTrim, invalidSpeed, tooManyFrames };

    explicit TimelineError(Kind kind) : Error(describe(kind)), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    static std::string describe(Kind kind);

    Kind kind_;
};

namespace Timeline {

// Applies the trim range and, with idle trimming on, plays every quiet stretch (no frame and no
// activity for longer than the threshold) within at most idleKeep seconds. Never empty. Pure:
// out-of-range values are clamped, nothing is refused.
TimeMap timeMap(double duration, std::span<const double> frameTimes, std::span<const double> activityTimes,
                const EditState& edits);

// The frames an export renders, in playback order, under speed, frame rate and loop mode.
// Never empty. Throws TimelineError for edits from which no finite frame list follows.
std::vector<OutputFrame> frames(double duration, std::span<const double> frameTimes,
                                std::span<const double> activityTimes, const EditState& edits,
                                std::int64_t fps);

} // namespace Timeline

} // namespace VelkoCore
