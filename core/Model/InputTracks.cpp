#include "InputTracks.h"

#include <algorithm>
#include <cmath>

namespace VelkoCore {

std::optional<CursorSample> InputTracks::sample(std::span<const CursorSample> samples, double t)
{
    if (samples.empty())
        return std::nullopt;
    if (t <= samples.front().t)
        return samples.front();
    if (t >= samples.back().t)
        return samples.back();

    // On equal times lo moves forward, so of two samples at one instant the later one wins.
    std::size_t lo = 0, hi = samples.size() - 1;
    while (hi - lo > 1) {
        std::size_t mid = (lo + hi) / 2;
        if (t >= samples[mid].t)
            lo = mid;
        else
            hi = mid;
    }
    const CursorSample& a = samples[lo];
    const CursorSample& b = samples[hi];
    double f = (t - a.t) / std::max(b.t - a.t, 1e-9);

    // Buttons and shape switch at the later sample's time; only the position glides.
    CursorSample result = a;
    result.t = t;
    result.x = a.x + (b.x - a.x) * f;
    result.y = a.y + (b.y - a.y) * f;
    return result;
}

namespace {

// One exponential follower over the list in its order: each sample moves toward its raw value
// from the already smoothed previous one. A held button shortens the time constant so that
// drags stay close to where the press happened.
void follow(std::vector<CursorSample>& samples, double tau, const std::vector<bool>& pinned = {})
{
    for (std::size_t i = 1; i < samples.size(); ++i) {
        if (!pinned.empty() && pinned[i])
            continue;
        const CursorSample& previous = samples[i - 1];
        CursorSample& current = samples[i];
        double dt = std::max(current.t - previous.t, 0.0);
        double timeConstant = current.b != 0 ? 0.3 * tau : tau;
        double keep = std::exp(-dt / timeConstant);
        current.x = previous.x + (current.x - previous.x) * (1 - keep);
        current.y = previous.y + (current.y - previous.y) * (1 - keep);
    }
}

// A forward pass alone lags behind the pointer; running it again backward in time cancels the
// lag, so the smoothed track stays centred on the raw one. Pinned samples keep their place.
std::vector<CursorSample> smoothed(std::vector<CursorSample> samples, double strength,
                                   std::vector<bool> pinned)
{
    if (!(strength > 0.001) || samples.size() < 3)
        return samples;
    double tau = 0.02 + 0.18 * strength;
    follow(samples, tau, pinned);
    std::reverse(samples.begin(), samples.end());
    std::reverse(pinned.begin(), pinned.end());
    for (CursorSample& s : samples)
        s.t = -s.t;
    follow(samples, tau, pinned);
    std::reverse(samples.begin(), samples.end());
    for (CursorSample& s : samples)
        s.t = -s.t;
    return samples;
}

bool samePlace(double x1, double y1, double x2, double y2)
{
    // The tracker stores positions to 0.1 point and only moves of 0.1 or more.
    return std::abs(x1 - x2) < 0.1 && std::abs(y1 - y2) < 0.1;
}

bool samePlace(const CursorSample& a, const CursorSample& b)
{
    return samePlace(a.x, a.y, b.x, b.y);
}

// A press is a sighting of the cursor. Tracks recorded before presses were sampled often see a
// quick move-and-click only at the next tick: when that tick finds the cursor where the click
// was, it was there at the press already, and a sample is added there with the button held.
void addPresses(std::vector<CursorSample>& samples, const std::vector<ClickEvent>& clicks)
{
    for (const ClickEvent& click : clicks) {
        const auto at = [&](double t) {
            return std::lower_bound(samples.begin(), samples.end(), t,
                                    [](const CursorSample& s, double v) { return s.t < v; });
        };
        const bool known = std::any_of(at(click.t - 0.001), at(click.t + 0.001), [&](const CursorSample& s) {
            return samePlace(s.x, s.y, click.x, click.y);
        });
        const auto after = std::upper_bound(samples.begin(), samples.end(), click.t,
                                            [](double t, const CursorSample& s) { return t < s.t; });
        if (known || after == samples.begin() || after == samples.end() ||
            !samePlace(after->x, after->y, click.x, click.y))
            continue;
        const CursorSample& before = *(after - 1);
        const std::int64_t bit = click.button == 1 ? 2 : 1;
        samples.insert(after, CursorSample{click.t, click.x, click.y, before.b | bit, before.c});
    }
}

// Between two samples further apart than a few of the tracker's periods the cursor stood still
// at the first (nothing changed at the ticks in between) and moved to the second within the
// last period. Without a sample marking that, the path would glide through the whole rest.
// Tracks from the current tracker already carry one, at the last tick the cursor was seen.
std::vector<CursorSample> withRestEnds(const std::vector<CursorSample>& samples)
{
    const double rest = 3 * InputTracks::sampleInterval;
    std::vector<CursorSample> out;
    out.reserve(samples.size());
    for (std::size_t i = 0; i < samples.size(); ++i) {
        if (i > 0 && samples[i].t - samples[i - 1].t > rest && !samePlace(samples[i - 1], samples[i])) {
            CursorSample hold = samples[i - 1];
            hold.t = samples[i].t - InputTracks::sampleInterval;
            out.push_back(std::move(hold));
        }
        out.push_back(samples[i]);
    }
    return out;
}

} // namespace

std::vector<CursorSample> InputTracks::smoothedCursor(double strength) const
{
    return smoothed(cursor, strength, {});
}

std::vector<CursorSample> InputTracks::drawnCursor(double strength) const
{
    std::vector<CursorSample> samples = cursor;
    if (samples.empty())
        return samples;
    addPresses(samples, clicks);
    samples = withRestEnds(samples);
    // Where the cursor rests, or a button goes down or up, the recorded place is the truth:
    // smoothing there would move the cursor before the user did, or a press off its point. The
    // last sample is a rest too: the cursor stood there until the end (left to the smoother, it
    // kept its lagging forward value for good). A jump in no time (the cursor leaving or
    // entering the recorded window) keeps both ends: smoothed, it would fly in from afar.
    std::vector<bool> pinned(samples.size(), false);
    auto jumps = [&](std::size_t i) {
        return samples[i].t == samples[i + 1].t && !samePlace(samples[i], samples[i + 1]);
    };
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const bool restsBefore = i > 0 && samePlace(samples[i - 1], samples[i]);
        const bool restsAfter = i + 1 == samples.size() || samePlace(samples[i], samples[i + 1]);
        const bool buttonChanges = i > 0 && samples[i - 1].b != samples[i].b;
        const bool jump = (i > 0 && jumps(i - 1)) || (i + 1 < samples.size() && jumps(i));
        pinned[i] = restsBefore || restsAfter || buttonChanges || jump;
    }
    return smoothed(std::move(samples), strength, std::move(pinned));
}

std::vector<double> InputTracks::activityTimes() const
{
    std::vector<double> times;
    times.reserve(cursor.size() + clicks.size() + keys.size());
    if (!cursor.empty()) {
        // Compared with the last sample kept, not the previous one, so that a slow creep is
        // noticed once it has added up to half a point.
        const CursorSample* reference = &cursor.front();
        times.push_back(reference->t);
        for (std::size_t i = 1; i < cursor.size(); ++i) {
            const CursorSample& s = cursor[i];
            if (std::abs(s.x - reference->x) >= 0.5 || std::abs(s.y - reference->y) >= 0.5 ||
                s.b != reference->b || s.c != reference->c) {
                times.push_back(s.t);
                reference = &s;
            }
        }
    }
    for (const ClickEvent& click : clicks)
        times.push_back(click.t);
    for (const KeyEvent& key : keys)
        times.push_back(key.t);
    std::sort(times.begin(), times.end());
    return times;
}

} // namespace VelkoCore
