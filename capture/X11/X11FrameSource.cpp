#include "capture/X11/X11Support.h"

#include "capture/Recording/RecordingClock.h"
#include "capture/Recording/RecordingTypes.h"

#include <xcb/composite.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <sys/ipc.h>
#include <sys/shm.h>

#include <algorithm>
#include <cstring>

namespace VelkoCapture::X11 {

namespace {

// A System V shared-memory segment attached to both this process and the X server, so a
// GetImage lands in our memory without going through the socket.
class SharedSegment {
public:
    SharedSegment(xcb_connection_t* c, std::size_t size) : c_(c)
    {
        id_ = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (id_ < 0)
            return;
        void* address = shmat(id_, nullptr, 0);
        if (address ==
            reinterpret_cast<void*>(-1)) { // NOLINT(performance-no-int-to-ptr): shmat's failure value
            shmctl(id_, IPC_RMID, nullptr);
            return;
        }
        seg_ = xcb_generate_id(c);
        auto error = reply(xcb_request_check(c, xcb_shm_attach_checked(c, seg_, id_, 0)));
        // Marked for removal at once: the segment then goes away with the last detach, even
        // if the process dies.
        shmctl(id_, IPC_RMID, nullptr);
        if (error) {
            shmdt(address);
            return;
        }
        data_ = static_cast<std::uint8_t*>(address);
    }
    ~SharedSegment()
    {
        if (data_) {
            xcb_shm_detach(c_, seg_);
            xcb_flush(c_);
            shmdt(data_);
        }
    }
    SharedSegment(const SharedSegment&) = delete;
    SharedSegment& operator=(const SharedSegment&) = delete;

    bool valid() const { return data_ != nullptr; }
    xcb_shm_seg_t seg() const { return seg_; }
    std::uint8_t* data() const { return data_; }

private:
    xcb_connection_t* c_;
    int id_ = -1;
    xcb_shm_seg_t seg_ = 0;
    std::uint8_t* data_ = nullptr;
};

bool intersects(const xcb_rectangle_t& r, const CaptureArea& a)
{
    return r.x < a.x + a.pixelWidth && a.x < r.x + r.width && r.y < a.y + a.pixelHeight &&
           a.y < r.y + r.height;
}

// Premultiplied ARGB over B G R x, in place.
void drawCursor(std::uint8_t* bgra, int width, int height, const CursorPicture& cursor, int left, int top)
{
    for (int cy = 0; cy < cursor.height; ++cy) {
        const int y = top + cy;
        if (y < 0 || y >= height)
            continue;
        for (int cx = 0; cx < cursor.width; ++cx) {
            const int x = left + cx;
            if (x < 0 || x >= width)
                continue;
            const std::uint32_t p = cursor.argb[std::size_t(cy) * cursor.width + cx];
            const unsigned a = p >> 24;
            if (a == 0)
                continue;
            std::uint8_t* d = bgra + (std::size_t(y) * width + x) * 4;
            const unsigned keep = 255 - a;
            d[0] = std::uint8_t(std::min(255u, (p & 0xFF) + (d[0] * keep + 127) / 255));
            d[1] = std::uint8_t(std::min(255u, ((p >> 8) & 0xFF) + (d[1] * keep + 127) / 255));
            d[2] = std::uint8_t(std::min(255u, ((p >> 16) & 0xFF) + (d[2] * keep + 127) / 255));
        }
    }
}

class X11FrameSource final : public FrameSource {
public:
    X11FrameSource(Connection x, const CaptureArea& area) : x_(std::move(x)), area_(area)
    {
        xcb_connection_t* c = x_.get();
        const std::size_t bytes = std::size_t(area.pixelWidth) * area.pixelHeight * 4;
        shm_ = std::make_unique<SharedSegment>(c, bytes);
        if (!shm_->valid())
            shm_.reset();
        if (area.windowID)
            setUpWindow(*area.windowID);
        drawable_ = area.windowID ? pixmap_ : x_.root();

        const xcb_query_extension_reply_t* damage = xcb_get_extension_data(c, &xcb_damage_id);
        if (damage && damage->present) {
            reply(xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
            damageEvent_ = damage->first_event + XCB_DAMAGE_NOTIFY;
            damage_ = xcb_generate_id(c);
            xcb_damage_create(c, damage_, area.windowID ? *area.windowID : x_.root(),
                              XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES);
        }
        if (area.drawCursor) {
            const xcb_query_extension_reply_t* fixes = xcb_get_extension_data(c, &xcb_xfixes_id);
            if (fixes && fixes->present) {
                reply(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
                cursorEvent_ = fixes->first_event + XCB_XFIXES_CURSOR_NOTIFY;
                xcb_xfixes_select_cursor_input(c, x_.root(), XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
                cursor_ = cursorPicture(c);
            }
        }
        xcb_flush(c);
    }

    std::optional<Grab> grab(bool force) override
    {
        xcb_connection_t* c = x_.get();
        if (xcb_connection_has_error(c))
            throw VelkoCore::MessageError("与显示服务器的连接已断开");
        bool dirty = first_ || force || damage_ == 0;
        drainEvents(dirty);
        if (windowGone_)
            throw RecorderError::targetNotFound();

        std::optional<PointerState> pointer;
        if (area_.drawCursor) {
            pointer = pointerInArea();
            if (!lastPointer_ || pointer->x != lastPointer_->x || pointer->y != lastPointer_->y)
                dirty = true;
        }
        if (!dirty)
            return std::nullopt;
        first_ = false;
        if (damage_)
            xcb_damage_subtract(c, damage_, XCB_NONE, XCB_NONE);
        if (needsNewPixmap_)
            nameWindowPixmap();

        const double hostTime = RecordingClock::hostNow();
        std::uint8_t* pixels = capture();
        if (!pixels) {
            // A closed or unmapped window makes GetImage fail; so does a vanished screen.
            if (area_.windowID && !windowFrame(c, x_.root(), *area_.windowID))
                throw RecorderError::targetNotFound();
            return std::nullopt;
        }
        if (pointer && cursor_) {
            drawCursor(pixels, area_.pixelWidth, area_.pixelHeight, *cursor_, int(pointer->x) - cursor_->hotX,
                       int(pointer->y) - cursor_->hotY);
            lastPointer_ = pointer;
        }
        return Grab{hostTime, {pixels, std::size_t(area_.pixelWidth) * area_.pixelHeight * 4}};
    }

private:
    void setUpWindow(xcb_window_t window)
    {
        xcb_connection_t* c = x_.get();
        const xcb_query_extension_reply_t* composite = xcb_get_extension_data(c, &xcb_composite_id);
        if (!composite || !composite->present)
            throw RecorderError::targetNotFound();
        reply(xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 4), nullptr));
        // Redirected, the window keeps its own pixels off screen, so overlapping windows
        // never show up in its recording.
        xcb_composite_redirect_window(c, window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
        const std::uint32_t events = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(c, window, XCB_CW_EVENT_MASK, &events);
        nameWindowPixmap();
    }

    void nameWindowPixmap()
    {
        xcb_connection_t* c = x_.get();
        if (pixmap_)
            xcb_free_pixmap(c, pixmap_);
        pixmap_ = xcb_generate_id(c);
        xcb_composite_name_window_pixmap(c, *area_.windowID, pixmap_);
        auto geometry = reply(xcb_get_geometry_reply(c, xcb_get_geometry(c, *area_.windowID), nullptr));
        if (geometry) {
            border_ = geometry->border_width;
            windowWidth_ = geometry->width;
            windowHeight_ = geometry->height;
        }
        drawable_ = pixmap_;
        needsNewPixmap_ = false;
    }

    void drainEvents(bool& dirty)
    {
        xcb_connection_t* c = x_.get();
        while (xcb_generic_event_t* raw = xcb_poll_for_event(x_.get())) {
            auto event = reply(raw);
            const std::uint8_t type = event->response_type & 0x7F;
            if (damage_ && type == damageEvent_) {
                auto* notify = reinterpret_cast<xcb_damage_notify_event_t*>(event.get());
                if (area_.windowID || intersects(notify->area, area_))
                    dirty = true;
            } else if (cursorEvent_ && type == cursorEvent_) {
                cursor_ = cursorPicture(c);
                dirty = true;
            } else if (type == XCB_CONFIGURE_NOTIFY) {
                needsNewPixmap_ = true; // a resized window gets a new backing pixmap
                dirty = true;
            } else if (type == XCB_DESTROY_NOTIFY || type == XCB_UNMAP_NOTIFY) {
                windowGone_ = true;
            }
        }
    }

    PointerState pointerInArea()
    {
        xcb_connection_t* c = x_.get();
        const xcb_window_t relativeTo = area_.windowID ? *area_.windowID : x_.root();
        auto r = reply(xcb_query_pointer_reply(c, xcb_query_pointer(c, relativeTo), nullptr));
        if (!r)
            return {};
        if (area_.windowID)
            return {double(r->win_x), double(r->win_y), 0};
        return {double(r->root_x - area_.x), double(r->root_y - area_.y), 0};
    }

    // The area's pixels, rows packed, or nullptr when the server refused.
    std::uint8_t* capture()
    {
        xcb_connection_t* c = x_.get();
        int left = area_.x, top = area_.y;
        int width = area_.pixelWidth, height = area_.pixelHeight;
        if (area_.windowID) {
            left = border_;
            top = border_;
            width = std::min(width, int(windowWidth_));
            height = std::min(height, int(windowHeight_));
        }
        const bool packed = width == area_.pixelWidth && height == area_.pixelHeight;
        if (shm_) {
            auto image =
                reply(xcb_shm_get_image_reply(c,
                                              xcb_shm_get_image(c, drawable_, left, top, width, height, ~0u,
                                                                XCB_IMAGE_FORMAT_Z_PIXMAP, shm_->seg(), 0),
                                              nullptr));
            if (!image)
                return nullptr;
            if (packed)
                return shm_->data();
            return unpack(shm_->data(), width, height);
        }
        auto image = reply(xcb_get_image_reply(
            c, xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable_, left, top, width, height, ~0u),
            nullptr));
        if (!image)
            return nullptr;
        return unpack(xcb_get_image_data(image.get()), width, height);
    }

    // A window smaller than the movie: its pixels at the top left, black elsewhere.
    std::uint8_t* unpack(const std::uint8_t* source, int width, int height)
    {
        const std::size_t rowBytes = std::size_t(area_.pixelWidth) * 4;
        frame_.assign(rowBytes * area_.pixelHeight, 0);
        for (int y = 0; y < height; ++y)
            std::memcpy(frame_.data() + y * rowBytes, source + std::size_t(y) * width * 4,
                        std::size_t(width) * 4);
        return frame_.data();
    }

    Connection x_;
    CaptureArea area_;
    std::unique_ptr<SharedSegment> shm_;
    std::vector<std::uint8_t> frame_;
    xcb_drawable_t drawable_ = 0;
    xcb_pixmap_t pixmap_ = 0;
    int border_ = 0;
    std::uint16_t windowWidth_ = 0;
    std::uint16_t windowHeight_ = 0;
    bool needsNewPixmap_ = false;
    bool windowGone_ = false;
    xcb_damage_damage_t damage_ = 0;
    std::uint8_t damageEvent_ = 0;
    std::uint8_t cursorEvent_ = 0;
    std::optional<CursorPicture> cursor_;
    std::optional<PointerState> lastPointer_;
    bool first_ = true;
};

} // namespace

std::unique_ptr<FrameSource> openFrameSource(const CaptureArea& area)
{
    auto x = connect();
    if (!x)
        throw RecorderError::permissionDenied();
    if (area.windowID && !windowFrame(x->get(), x->root(), *area.windowID))
        throw RecorderError::targetNotFound();
    return std::make_unique<X11FrameSource>(std::move(*x), area);
}

} // namespace VelkoCapture::X11
