#include "SizeTarget.h"

#include "Model/Error.h"

#include <algorithm>
#include <cmath>

namespace VelkoCore::SizeTarget {

ExportSettings nextAttempt(const ExportSettings& current, std::int64_t maxBytes, std::int64_t byteCount)
{
    const double r = static_cast<double>(maxBytes) / static_cast<double>(byteCount);
    const std::int64_t f = current.fps;
    // std::round rounds halves away from zero.
    const std::int64_t candidate =
        f >= 13 ? std::max<std::int64_t>(std::llround(std::max(r + 0.1, 0.6) * static_cast<double>(f)), 10)
                : f;

    ExportSettings next = current;
    if (f >= 13 && r > 0.75) {
        // A mild overshoot is answered by the frame rate alone. r + 0.1 is at least 0.85 here, so for
        // an overshoot under about 10 % the candidate rounds back to f (or above it) and the next
        // attempt would repeat this one: make it drop by at least one frame per second.
        next.fps = std::max<std::int64_t>(std::min(candidate, f - 1), 10);
    } else {
        next.sizeScale = current.sizeScale * std::max(std::sqrt(r) * 0.93, 0.35);
        if (current.quality > 0.5)
            next.quality = std::max(current.quality - 0.1, 0.5);
        next.fps = candidate;
    }
    return next;
}

GIFResult search(const ExportSettings& settings, const Attempt& attempt, const Progress& progress,
                 std::stop_token stop)
{
    const int attempts = settings.maxBytes ? maxAttempts : 1;
    const auto report = [&](double fraction) {
        if (progress)
            progress(fraction);
    };
    checkStop(stop);

    ExportSettings current = settings;
    GIFResult fallback;
    for (int a = 0;; ++a) {
        const double base = static_cast<double>(a) / attempts;
        const Progress render = [&](double p) { report(base + 0.4 * p / attempts); };
        const Progress encode = [&](double p) { report(base + (0.4 + 0.6 * p) / attempts); };
        AttemptOutput out = attempt(current, render, encode);
        const std::int64_t bytes = out.byteCount;

        if (!settings.maxBytes || bytes <= *settings.maxBytes) {
            report(1);
            // Without a target the requested settings come back as they were.
            return GIFResult{std::move(out.data),
                             std::move(out.file),
                             bytes,
                             settings.maxBytes ? current : settings,
                             out.width,
                             out.height,
                             out.frameCount,
                             false};
        }
        // Only the latest miss is kept: earlier attempts' bytes (or files) are released here.
        fallback = GIFResult{std::move(out.data), std::move(out.file), bytes,          current,
                             out.width,           out.height,          out.frameCount, true};
        if (a == attempts - 1) {
            report(1);
            return fallback;
        }
        current = nextAttempt(current, *settings.maxBytes, bytes);
        checkStop(stop);
    }
}

} // namespace VelkoCore::SizeTarget
