#pragma once

#include "capture/Recording/CaptureBackend.h"
#include "capture/Recording/MovieWriter.h"
#include "capture/Recording/RecordingClock.h"
#include "capture/Recording/RecordingTypes.h"

#include "Model/Worker.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace VelkoCapture {

// Captures one display, region or window at a fixed rate, keeps the frames that changed,
// puts them on the recording clock and writes them into a movie. Frame handling runs on the
// recorder's own capture thread.
class ScreenRecorder {
public:
    // Seconds of recording time after which a still screen's picture is written again.
    static constexpr double stillRepeatInterval = 2.0;

    struct Statistics {
        std::int64_t captures = 0;    // grabs taken from the window system
        std::int64_t idle = 0;        // ticks with nothing changed (skipped or identical)
        std::int64_t offered = 0;     // changed frames handed to the writer stage
        std::int64_t written = 0;     // frames queued for the encoder
        std::int64_t droppedBusy = 0; // changed frames dropped because the encoder was behind
        std::int64_t delivered = -1;  // pictures a pushing source (PipeWire) delivered; -1: unknown
    };

    // `codecs` is the encoder order. H.264 comes first: libx265 at its fastest real-time preset
    // writes only about 55-70 % of the frames of a changing 1080p screen at 30 fps on two cores,
    // where libx264 keeps every one at about two thirds of one core (bench/record-bench.sh).
    // HEVC stays as the fallback.
    explicit ScreenRecorder(std::shared_ptr<RecordingClock> clock,
                            std::vector<MovieCodec> codecs = {MovieCodec::h264, MovieCodec::hevc});
    ~ScreenRecorder();
    ScreenRecorder(const ScreenRecorder&) = delete;
    ScreenRecorder& operator=(const ScreenRecorder&) = delete;

    void start(const RecordingTarget& target, const RecordingOptions& options,
               const std::filesystem::path& outputURL);
    // Finishes the movie; returns the recording's duration in seconds, which ends where the
    // capture ended by itself (onStreamError) if it did.
    double stop();
    // Stops capturing and abandons the movie. Never fails.
    void cancel();

    const std::optional<CaptureInfo>& info() const { return info_; }
    std::shared_ptr<CaptureBackend> backend() const { return backend_; }
    std::optional<MovieCodec> codec() const;
    Statistics statistics() const;

    // Called on the capture thread when capturing ends by itself with an error.
    std::function<void(std::exception_ptr)> onStreamError;

private:
    void stopStream();
    void run(double interval, const std::stop_token& stop);
    // Tells start() that the capture thread has taken its first capture (or failed to).
    void markRunning();
    void handleFrame(const Grab& grab);
    void repeatStillPicture(double hostTime);

    std::shared_ptr<RecordingClock> clock_;
    std::vector<MovieCodec> codecs_;
    std::shared_ptr<CaptureBackend> backend_;
    std::optional<CaptureInfo> info_;
    std::unique_ptr<FrameSource> source_;
    std::unique_ptr<MovieWriter> writer_;

    std::mutex lock_; // guards running_ for start()'s wait
    std::condition_variable_any wake_;
    bool running_ = false; // set once the capture thread has taken its first capture

    // Touched only on the capture thread while it runs.
    double lastPTS_ = -1.0;
    std::optional<double> endedAt_; // recording time at which the capture ended by itself
    std::int64_t framesWritten_ = 0;
    std::vector<std::uint8_t> lastFrame_; // the last frame written, for the identical-frame test
    bool unwrittenChange_ = false;
    std::atomic<std::int64_t> captures_{0}, idle_{0}, offered_{0}, droppedBusy_{0}, delivered_{-1};

    std::exception_ptr captureFailure_;        // what the capture thread threw, for stop()
    std::optional<VelkoCore::Worker> capture_; // last: stopped before what it uses goes
};

// The geometry rule: origin floored, far edges ceiled, after clipping to the display.
VelkoCore::Rect integralIntersection(const VelkoCore::Rect& rect, const VelkoCore::Rect& display);
// round(points × scale), halves away from zero, lowest bit cleared.
int evenPixels(double points, double scale);

} // namespace VelkoCapture
