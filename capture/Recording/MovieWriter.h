#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <vector>

namespace VelkoCapture {

enum class MovieCodec { hevc, h264 };

// Writes B G R x frames into a QuickTime movie at variable frame rate (time base 1/600000).
// Encoding runs on a thread of its own behind a queue of fixed depth; when the encoder falls
// behind, the queue is full and callers drop frames instead of piling them up. While it records
// the movie is fragmented and reaches the file about every second of movie time, so a process
// killed meanwhile leaves a playable movie (recoverIndexedMovie); finish() gives it one index.
class MovieWriter {
public:
    static constexpr int queueDepth = 6;

    // Tries the codecs in order. Throws RecorderError::writer when none accepts the size.
    MovieWriter(const std::filesystem::path& url, int width, int height, int fps,
                const std::vector<MovieCodec>& codecs);
    ~MovieWriter(); // abandons an unfinished movie
    MovieWriter(const MovieWriter&) = delete;
    MovieWriter& operator=(const MovieWriter&) = delete;

    MovieCodec codec() const;

    bool isReadyForMoreMediaData() const;
    // Queues one frame (copied) at `seconds`; false when the queue is full or writing failed.
    [[nodiscard]] bool append(std::span<const std::uint8_t> bgra, double seconds);
    // Encodes what is queued, ends the movie at `endSeconds` and closes the file. Throws
    // RecorderError::writer on any failure, including one of an earlier frame.
    void finish(double endSeconds);
    // Stops encoding and deletes the file; does nothing once finish() has run.
    void cancel();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

} // namespace VelkoCapture
