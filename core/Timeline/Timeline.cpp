#include "Timeline.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace VelkoCore {

std::string TimelineError::describe(Kind kind)
{
    switch (kind) {
    case Kind::invalidDuration:
        return "视频时长无效，无法生成输出帧";
    case Kind::invalidTrim:
        return "剪辑范围无效，无法生成输出帧";
    case Kind::invalidSpeed:
        return "播放速度无效，无法生成输出帧";
    case Kind::tooManyFrames:
        break;
    }
    return "输出帧数过多，无法导出";
}

double TimeMap::outputDuration() const
{
    if (segments.empty())
        return 0;
    return segments.back().outputStart + segments.back().outputLength;
}

double TimeMap::sourceTime(double x) const
{
    if (segments.empty())
        return 0;
    if (x <= segments.front().outputStart)
        return segments.front().sourceStart;

    // The last segment starting at or before x: of several sharing one start, the last wins.
    std::size_t lo = 0, hi = segments.size() - 1;
    while (lo < hi) {
        std::size_t mid = (lo + hi + 1) / 2;
        if (segments[mid].outputStart > x)
            hi = mid - 1;
        else
            lo = mid;
    }
    const Segment& s = segments[lo];
    double fraction = s.outputLength > 0 ? std::min((x - s.outputStart) / s.outputLength, 1.0) : 0.0;
    return s.sourceStart + (s.sourceEnd - s.sourceStart) * fraction;
}

double TimeMap::outputTime(double x) const
{
    if (segments.empty())
        return 0;
    auto found =
        std::find_if(segments.begin(), segments.end(), [x](const Segment& s) { return s.sourceEnd >= x; });
    if (found == segments.end())
        return outputDuration();
    const Segment& s = *found;
    if (x <= s.sourceStart)
        return s.outputStart;
    double span = s.sourceEnd - s.sourceStart;
    if (span <= 1e-9)
        span = 1e-9;
    return s.outputStart + s.outputLength * (x - s.sourceStart) / span;
}

namespace Timeline {

TimeMap timeMap(double duration, std::span<const double> frameTimes, std::span<const double> activityTimes,
                const EditState& edits)
{
    double start = std::isnan(edits.trimStart) ? 0.0 : std::min(duration, edits.trimStart);
    if (!(start >= 0))
        start = 0;
    double end = std::min(edits.trimEnd.value_or(duration), duration);
    end = std::max(end, start);

    if (!(start < end))
        return TimeMap{{{start, start, 0, 0}}};
    if (!edits.idleTrim)
        return TimeMap{{{start, end, 0, end - start}}};

    // The screen stream only delivers a frame when the picture changes, so a stretch with
    // neither frames nor activity is one in which nothing visible happened.
    std::vector<double> events;
    events.reserve(frameTimes.size() + activityTimes.size() + 2);
    events.push_back(start);
    for (std::span<const double> list : {frameTimes, activityTimes})
        for (double t : list)
            if (t > start && t < end)
                events.push_back(t);
    events.push_back(end);
    std::sort(events.begin(), events.end());

    // A keep time that is not a number or negative would run output time backwards.
    double keep = edits.idleKeep >= 0 ? edits.idleKeep : 0.0;

    TimeMap map;
    double runStart = events.front();
    double previous = events.front();
    double out = 0;
    for (std::size_t i = 1; i < events.size(); ++i) {
        double u = events[i];
        double gap = u - previous;
        if (gap > edits.idleThreshold) {
            if (runStart < previous) {
                map.segments.push_back({runStart, previous, out, previous - runStart});
                out += previous - runStart;
            }
            // The quiet stretch stays covered, but plays within at most `keep` seconds.
            double kept = std::min(gap, keep);
            map.segments.push_back({previous, u, out, kept});
            out += kept;
            runStart = u;
        }
        previous = u;
    }
    if (runStart < end)
        map.segments.push_back({runStart, end, out, end - runStart});
    if (map.segments.empty())
        map.segments.push_back({start, end, 0, end - start});
    return map;
}

std::vector<OutputFrame> frames(double duration, std::span<const double> frameTimes,
                                std::span<const double> activityTimes, const EditState& edits,
                                std::int64_t fps)
{
    // Without finite numbers the frame count below cannot be formed; refusing here keeps the
    // loop from running forever or the count from overflowing.
    if (!std::isfinite(duration))
        throw TimelineError(TimelineError::Kind::invalidDuration);
    if (!std::isfinite(edits.trimStart) || (edits.trimEnd && !std::isfinite(*edits.trimEnd)))
        throw TimelineError(TimelineError::Kind::invalidTrim);
    if (!std::isfinite(edits.speed))
        throw TimelineError(TimelineError::Kind::invalidSpeed);

    TimeMap map = timeMap(duration, frameTimes, activityTimes, edits);
    double speed = std::max(edits.speed, 0.05);
    double total = map.outputDuration() / speed;
    double step = 1.0 / static_cast<double>(std::max<std::int64_t>(fps, 1));

    std::vector<OutputFrame> list;
    if (!(total >= step)) {
        list.push_back({map.sourceTime(0), step});
    } else {
        double count = std::ceil(total / step);
        // Frames are indexed by int downstream; a count beyond that is no export anyone can make.
        if (!(count <= static_cast<double>(std::numeric_limits<int>::max())))
            throw TimelineError(TimelineError::Kind::tooManyFrames);
        std::int64_t n = static_cast<std::int64_t>(count);
        list.reserve(static_cast<std::size_t>(n));
        for (std::int64_t i = 0; i < n; ++i) {
            double t = step * static_cast<double>(i);
            double d = std::min(step, total - t);
            // A short leftover tail (or a rounding crumb from the ceiling) joins the last frame.
            if (d < 0.25 * step && !list.empty()) {
                list.back().duration += d;
                continue;
            }
            list.push_back({map.sourceTime(speed * t), d});
        }
    }

    switch (edits.loop) {
    case LoopMode::forward:
        break;
    case LoopMode::reverse:
        std::reverse(list.begin(), list.end());
        break;
    case LoopMode::pingpong:
        // Back again without repeating either turning frame, so the loop returns to frame 0 cleanly.
        if (list.size() >= 3) {
            std::vector<OutputFrame> back(list.rbegin() + 1, list.rend() - 1);
            list.insert(list.end(), back.begin(), back.end());
        }
        break;
    }
    return list;
}

} // namespace Timeline

} // namespace VelkoCore
