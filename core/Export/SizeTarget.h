#pragma once

// Not part of the Export module's interface; for its .cpp files and tests. The exporter runs this
// search for every GIF; callers see only its GIFResult.

#include "Export/GIFResult.h"
#include "Model/Progress.h"
#include "Model/Project.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <stop_token>
#include <vector>

namespace VelkoCore {

// The search that brings a GIF under a byte target by lowering frame rate, size and quality.
// It is kept apart from rendering so that the sequence of attempts can be checked on its own.
namespace SizeTarget {

// Attempts when a target is set; one when none is.
constexpr int maxAttempts = 7;

// The settings of the attempt after one that came out `byteCount` bytes against a target of
// `maxBytes` (byteCount > maxBytes). Only fps, sizeScale and quality change.
ExportSettings nextAttempt(const ExportSettings& current, std::int64_t maxBytes, std::int64_t byteCount);

// What one attempt produced, in memory or in a file; byteCount is its size either way.
struct AttemptOutput {
    std::vector<std::uint8_t> data;
    std::shared_ptr<AsideFile> file;
    std::int64_t byteCount = 0;
    int width = 0;
    int height = 0;
    int frameCount = 0;
};

// Renders and encodes one attempt with the given settings. The two callbacks report the render
// and the encode phase, each from 0 to 1; the search maps them into the attempt's slice.
using Attempt = std::function<AttemptOutput(const ExportSettings& settings, const Progress& render,
                                            const Progress& encode)>;

// Runs attempts until one fits the settings' maxBytes or seven are spent (one without a target).
// Only the attempt returned and the latest miss are held at any time.
// Each attempt owns 1/attempts of the progress bar, 40 % for rendering and 60 % for encoding; the
// last report is exactly 1. Throws CancelledError when `stop` is requested between attempts.
GIFResult search(const ExportSettings& settings, const Attempt& attempt, const Progress& progress = {},
                 std::stop_token stop = {});

} // namespace SizeTarget
} // namespace VelkoCore
