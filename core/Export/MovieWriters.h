#pragma once

#include "Model/FrameProvider.h"
#include "Model/Progress.h"
#include "Model/Project.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>

namespace VelkoCore::Exporter {

struct Inputs; // Export/Exporter.h

// The project as an H.264 MP4 at `destination`, with `settings` (default: the project's own); the
// file's size in bytes.
// Rendered at the output size rounded down to even numbers; progress runs 0 to 0.5 while
// rendering and 0.5 to 1 while encoding.
std::int64_t mp4(const Inputs& inputs, const Project& project, const std::optional<ExportSettings>& settings,
                 const std::filesystem::path& destination, const Progress& progress = {},
                 std::stop_token stop = {});

// The project as an animated PNG at `destination`, looping `loopCount` times of the settings; the
// file's size in bytes.
// Progress runs 0 to 0.6 while rendering and 0.6 to 1 while writing.
std::int64_t apng(const Inputs& inputs, const Project& project, const std::optional<ExportSettings>& settings,
                  const std::filesystem::path& destination, const Progress& progress = {},
                  std::stop_token stop = {});

// The average bit rate of an exported movie: 8 bits per pixel per second, at least 1 Mbit/s.
std::int64_t mp4BitRate(int width, int height);

// Encodes every frame of `frames` as H.264 (High profile, automatic level, yuv420p) into an MP4
// at `destination` and returns its size in bytes. Frame i is presented at the sum of the durations before it,
// in a 1/6000 time base, and the movie lasts the sum of all durations. Odd sizes lose their last column or
// row. The file is written aside and moved over the destination only when complete; on failure or
// cancellation (CancelledError) the destination keeps what it had. Failures of the encoder or
// muxer are ExportError::writerFailed; reading a frame fails as the provider does.
std::int64_t writeMP4(const FrameProvider& frames, const std::filesystem::path& destination,
                      const Progress& progress = {}, std::stop_token stop = {});

// Writes `frames` as an animated PNG: every frame with its own delay, played `loopCount` times
// (0: endlessly), and returns the file's size in bytes. Written aside and moved into place like
// writeMP4, or straight into a stream destination (AsideFile.h). A provider without frames
// fails with ExportError::writerFailed("无法创建 APNG").
std::int64_t writeAPNG(const FrameProvider& frames, std::int64_t loopCount,
                       const std::filesystem::path& destination, const Progress& progress = {},
                       std::stop_token stop = {});

// An APNG frame delay: delayNum / delayDen seconds, both 16-bit.
struct APNGDelay {
    std::uint16_t numerator = 0;
    std::uint16_t denominator = 1;
};
// The closest fraction to `seconds` that fits 16 bits each (1/15 s stays exactly 1/15).
APNGDelay apngDelay(double seconds);

} // namespace VelkoCore::Exporter
