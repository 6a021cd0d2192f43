// The portal backend's frame and input sources: pictures and cursor samples taken from a shared
// PipeWire stream.
#include "capture/Portal/PipeWireStream.h"

#include "capture/Recording/RecordingClock.h"
#include "capture/Recording/RecordingTypes.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace VelkoCapture::Portal {

namespace {

class PortalFrameSource final : public FrameSource {
public:
    PortalFrameSource(std::shared_ptr<PipeWireStream> stream, const CaptureArea& area,
                      const StreamPlacement& placement)
        : stream_(std::move(stream)), area_(area), openedAt_(RecordingClock::hostNow()),
          deliveredAtOpen_(stream_->framesDelivered())
    {
        if (!area.windowID) {
            left_ = int(std::lround((area.x - placement.originX) * placement.scale));
            top_ = int(std::lround((area.y - placement.originY) * placement.scale));
        }
        // The stream's first picture follows its start by a moment; a recording stopped at once
        // still needs it. Whatever the stream holds already is older, yet the first one taken is
        // still what the screen shows when recording starts.
        stream_->waitForFrame(2.0);
        haveLatest_ = stream_->takeFrame(seen_, latest_);
    }

    std::optional<Grab> grab(bool force) override
    {
        if (stream_->ended())
            throw RecorderError::targetNotFound();
        const bool fresh = stream_->takeFrame(seen_, latest_);
        if (fresh)
            haveLatest_ = true;
        if (!haveLatest_ || (!fresh && !force && !first_))
            return std::nullopt;
        // The first picture is what the screen shows as recording starts, however long ago it
        // was drawn: stamped with the moment it is taken, so the clock (begun after the source
        // opened) keeps it. Later ones carry the compositor's own time.
        const double hostTime =
            first_ || latest_.hostTime < openedAt_ ? RecordingClock::hostNow() : latest_.hostTime;
        first_ = false;
        cut();
        return Grab{hostTime, {frame_.data(), frame_.size()}};
    }

    std::optional<std::int64_t> delivered() const override
    {
        return stream_->framesDelivered() - deliveredAtOpen_;
    }

private:
    // The area out of the (cropped) stream picture; what lies outside it is black, as when a
    // window is smaller than the movie.
    void cut()
    {
        const std::size_t rowBytes = std::size_t(area_.pixelWidth) * 4;
        frame_.assign(rowBytes * area_.pixelHeight, 0);
        const int x0 = std::max(left_, 0), y0 = std::max(top_, 0);
        const int x1 = std::min(left_ + area_.pixelWidth, latest_.width);
        const int y1 = std::min(top_ + area_.pixelHeight, latest_.height);
        if (x1 <= x0 || y1 <= y0)
            return;
        for (int y = y0; y < y1; ++y)
            std::memcpy(frame_.data() + std::size_t(y - top_) * rowBytes + std::size_t(x0 - left_) * 4,
                        latest_.bgra.data() + (std::size_t(y) * latest_.width + x0) * 4,
                        std::size_t(x1 - x0) * 4);
    }

    std::shared_ptr<PipeWireStream> stream_;
    CaptureArea area_;
    double openedAt_;
    std::int64_t deliveredAtOpen_;
    int left_ = 0;
    int top_ = 0;
    std::uint64_t seen_ = 0;
    PipeWireStream::Frame latest_;
    bool haveLatest_ = false;
    bool first_ = true;
    std::vector<std::uint8_t> frame_;
};

// The portal gives the cursor but no buttons and no key presses: a normal Wayland client sees
// no global input.
class PortalInputSource final : public InputSource {
public:
    PortalInputSource(std::shared_ptr<PipeWireStream> stream, const StreamPlacement& placement)
        : stream_(std::move(stream)), placement_(placement)
    {
        // The cursor comes with the stream's buffers, a moment after they start: without it the
        // first samples would put the cursor at the corner.
        stream_->waitForCursor(0.2);
    }

    PointerState pointer() override
    {
        const PipeWireStream::Cursor cursor = stream_->cursor();
        if (cursor.known && cursor.visible)
            last_ = {placement_.originX + cursor.x / placement_.scale,
                     placement_.originY + cursor.y / placement_.scale, 0};
        // Not known yet is not over the source either: drawn nowhere rather than at a corner.
        PointerState state = last_;
        state.hidden = !cursor.known || !cursor.visible;
        return state;
    }

    std::optional<CursorPicture> cursorPicture() override
    {
        std::optional<CursorPicture> picture = stream_->cursor().picture;
        if (picture)
            picture->scale = placement_.scale;
        return picture;
    }

    std::vector<InputEvent> waitEvents(double timeoutSeconds) override
    {
        if (timeoutSeconds > 0)
            std::this_thread::sleep_for(std::chrono::duration<double>(std::min(timeoutSeconds, 0.1)));
        return {};
    }

    bool keysMonitored() const override { return false; }

private:
    std::shared_ptr<PipeWireStream> stream_;
    StreamPlacement placement_;
    PointerState last_;
};

} // namespace

std::unique_ptr<FrameSource> openFrameSource(std::shared_ptr<PipeWireStream> stream, const CaptureArea& area,
                                             const StreamPlacement& placement)
{
    return std::make_unique<PortalFrameSource>(std::move(stream), area, placement);
}

std::unique_ptr<InputSource> openInputSource(std::shared_ptr<PipeWireStream> stream,
                                             const StreamPlacement& placement)
{
    return std::make_unique<PortalInputSource>(std::move(stream), placement);
}

} // namespace VelkoCapture::Portal
