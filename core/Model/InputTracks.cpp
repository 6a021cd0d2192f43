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
void follow(std::vector<CursorSample>& samples, double tau)
{
    for (std::size_t i = 1; i < samples.size(); ++i) {
        const CursorSample& previous = samples[i - 1];
        CursorSample& current = samples[i];
        double dt = std::max(current.t - previous.t, 0.0);
        double timeConstant = current.b != 0 ? 0.3 * tau : tau;
        double keep = std::exp(-dt / timeConstant);
        current.x = previous.x + (current.x - previous.x) * (1 - keep);
        current.y = previous.y + (current.y - previous.y) * (1 - keep);
    }
}

} // namespace

std::vector<CursorSample> InputTracks::smoothedCursor(double strength) const
{
    if (!(strength > 0.001) || cursor.size() < 3)
        return cursor;
    double tau = 0.02 + 0.18 * strength;

    // A forward pass alone lags behind the pointer; running it again backward in time cancels
    // the lag, so the smoothed track stays centred on the raw one.
    std::vector<CursorSample> samples = cursor;
    follow(samples, tau);
    std::reverse(samples.begin(), samples.end());
    for (CursorSample& s : samples)
        s.t = -s.t;
    follow(samples, tau);
    std::reverse(samples.begin(), samples.end());
    for (CursorSample& s : samples)
        s.t = -s.t;
    return samples;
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
