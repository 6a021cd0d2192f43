#include "capture/Recording/ScreenRecorder.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>

namespace VelkoCapture {

using VelkoCore::CaptureSource;
using VelkoCore::Rect;

Rect integralIntersection(const Rect& rect, const Rect& display)
{
    const double left = std::max(rect.x, display.x);
    const double top = std::max(rect.y, display.y);
    const double right = std::min(rect.x + rect.width, display.x + display.width);
    const double bottom = std::min(rect.y + rect.height, display.y + display.height);
    if (right <= left || bottom <= top)
        return {left, top, 0, 0};
    const double x = std::floor(left), y = std::floor(top);
    return {x, y, std::ceil(right) - x, std::ceil(bottom) - y};
}

int evenPixels(double points, double scale)
{
    const double pixels = std::round(points * scale); // std::round rounds halves away from zero
    if (!(pixels > 0) || pixels > 1 << 20)
        return 0;
    return int(pixels) & ~1;
}

ScreenRecorder::ScreenRecorder(std::shared_ptr<RecordingClock> clock, std::vector<MovieCodec> codecs)
    : clock_(std::move(clock)), codecs_(std::move(codecs))
{
}

ScreenRecorder::~ScreenRecorder()
{
    stopStream();
    if (writer_)
        writer_->cancel();
}

void ScreenRecorder::start(const RecordingTarget& target, const RecordingOptions& options,
                           const std::filesystem::path& outputURL)
{
    backend_ = openCaptureBackend();
    if (!backend_)
        throw RecorderError::permissionDenied();

    CaptureInfo info;
    CaptureArea area;
    double scale = 1;
    area.drawCursor = !options.trackCursor;
    if (const auto* window = std::get_if<RecordingTarget::Window>(&target.value)) {
        const std::optional<WindowInfo> found = backend_->window(window->windowID);
        if (!found)
            throw RecorderError::targetNotFound();
        info.kind = CaptureSource::Kind::window;
        info.rect = found->frame;
        info.windowID = window->windowID;
        info.windowTitle = found->title;
        info.appName = found->appName;
        area.windowID = window->windowID;
        scale = found->scale;
    } else {
        const bool isRegion = std::holds_alternative<RecordingTarget::Region>(target.value);
        const std::uint32_t displayID = isRegion ? std::get<RecordingTarget::Region>(target.value).displayID
                                                 : std::get<RecordingTarget::Display>(target.value).displayID;
        const std::vector<DisplayInfo> displays = backend_->displays();
        const auto display = std::find_if(displays.begin(), displays.end(),
                                          [&](const DisplayInfo& d) { return d.displayID == displayID; });
        if (display == displays.end())
            throw RecorderError::targetNotFound();
        info.kind = isRegion ? CaptureSource::Kind::region : CaptureSource::Kind::display;
        info.rect = isRegion ? integralIntersection(std::get<RecordingTarget::Region>(target.value).rect,
                                                    display->frame)
                             : display->frame;
        info.displayID = displayID;
        scale = display->scale;
        area.x = int(info.rect.x);
        area.y = int(info.rect.y);
    }
    info.scale = scale; // 1 on X11, where points are pixels
    info.pixelWidth = evenPixels(info.rect.width, info.scale);
    info.pixelHeight = evenPixels(info.rect.height, info.scale);
    if (info.pixelWidth <= 1 || info.pixelHeight <= 1)
        throw RecorderError::targetNotFound();
    area.pixelWidth = info.pixelWidth;
    area.pixelHeight = info.pixelHeight;
    info_ = info;

    const int fps = std::max(options.fps, 1);
    writer_ = std::make_unique<MovieWriter>(outputURL, info.pixelWidth, info.pixelHeight, fps, codecs_);
    source_ = backend_->openFrames(area);
    clock_->begin();
    capture_.emplace([this, fps](std::stop_token stop) { run(1.0 / fps, stop); });
    // Returns once capturing runs, so a recording stopped right away still has its first frame.
    std::unique_lock guard(lock_);
    wake_.wait_for(guard, std::chrono::seconds(2), [&] { return running_; });
}

void ScreenRecorder::stopStream()
{
    // Joining is the hop onto the capture thread: after it, no frame can be appended and
    // lastPTS_ and framesWritten_ no longer change. What the thread threw is kept for stop().
    if (capture_) {
        capture_->requestStop();
        try {
            capture_->join();
        } catch (...) {
            captureFailure_ = std::current_exception();
        }
    }
    if (source_)
        delivered_ = source_->delivered().value_or(-1);
    source_.reset();
}

double ScreenRecorder::stop()
{
    stopStream();
    if (std::exception_ptr failure = std::exchange(captureFailure_, nullptr))
        std::rethrow_exception(failure);
    const double end = endedAt_ ? std::min(*endedAt_, clock_->now()) : clock_->now();
    if (!writer_)
        throw RecorderError::noFrames();
    writer_->finish(std::max(end, lastPTS_ + 0.001));
    if (framesWritten_ < 1)
        throw RecorderError::noFrames();
    return std::max(end, lastPTS_);
}

void ScreenRecorder::cancel()
{
    stopStream();
    if (writer_)
        writer_->cancel();
}

std::optional<MovieCodec> ScreenRecorder::codec() const
{
    if (!writer_)
        return std::nullopt;
    return writer_->codec();
}

ScreenRecorder::Statistics ScreenRecorder::statistics() const
{
    Statistics s;
    s.captures = captures_;
    s.idle = idle_;
    s.offered = offered_;
    s.droppedBusy = droppedBusy_;
    s.delivered = delivered_;
    s.written = capture_ && capture_->joinable() ? -1 : framesWritten_;
    return s;
}

void ScreenRecorder::run(double interval, const std::stop_token& stop)
{
    using Seconds = std::chrono::duration<double>;
    double next = RecordingClock::hostNow();
    for (;;) {
        {
            std::unique_lock guard(lock_);
            const double wait = next - RecordingClock::hostNow();
            if (wait > 0)
                wake_.wait_for(guard, stop, Seconds(wait), [] { return false; });
            if (stop.stop_requested())
                return;
        }
        const double now = RecordingClock::hostNow();
        next += interval;
        if (next < now) // fell behind: skip the missed ticks instead of bursting
            next = now + interval;

        std::optional<Grab> grab;
        try {
            grab = source_->grab(unwrittenChange_);
        } catch (...) {
            // The source is gone (the window closed): the recording ends here, not at stop().
            endedAt_ = clock_->now();
            markRunning(); // start() must not wait out its timeout for a capture that failed
            if (onStreamError)
                onStreamError(std::current_exception());
            return;
        }
        if (grab) {
            ++captures_;
            handleFrame(*grab);
        } else {
            ++idle_;
        }
        if (!unwrittenChange_)
            repeatStillPicture(now);
        markRunning();
    }
}

// A still screen writes no frames, so the movie on disk would end at its last change until the
// next one: a recording killed meanwhile would lose the whole still part. The unchanged picture
// is written again every few seconds instead (costing a few bytes a time).
void ScreenRecorder::repeatStillPicture(double hostTime)
{
    if (framesWritten_ == 0 || lastFrame_.empty())
        return;
    const std::optional<double> t = clock_->convert(hostTime);
    if (!t || *t < lastPTS_ + stillRepeatInterval || !writer_->isReadyForMoreMediaData())
        return;
    if (!writer_->append(lastFrame_, *t))
        return;
    lastPTS_ = *t;
    ++framesWritten_;
}

void ScreenRecorder::markRunning()
{
    if (running_) // written only on this thread, so it can be read here without the lock
        return;
    {
        std::lock_guard guard(lock_);
        running_ = true;
    }
    wake_.notify_all();
}

void ScreenRecorder::handleFrame(const Grab& grab)
{
    // Identical to the last frame written: idle. Comparing against the last one written,
    // not the last one seen, keeps a change whose frame had to be dropped from being lost.
    if (lastFrame_.size() == grab.bgra.size() &&
        std::memcmp(lastFrame_.data(), grab.bgra.data(), grab.bgra.size()) == 0) {
        unwrittenChange_ = false;
        ++idle_;
        return;
    }
    ++offered_;
    unwrittenChange_ = true;
    if (!writer_->isReadyForMoreMediaData()) {
        ++droppedBusy_;
        return;
    }
    const std::optional<double> t = clock_->convert(grab.hostTime);
    if (!t || *t <= lastPTS_ + 0.0005)
        return;
    // The first frame covers the start-up gap.
    const double outputTime = framesWritten_ == 0 ? 0.0 : *t;
    if (!writer_->append(grab.bgra, outputTime))
        return;
    lastPTS_ = outputTime;
    ++framesWritten_;
    lastFrame_.assign(grab.bgra.begin(), grab.bgra.end());
    unwrittenChange_ = false;
}

} // namespace VelkoCapture
