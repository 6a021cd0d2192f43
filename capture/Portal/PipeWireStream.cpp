#include "capture/Portal/PipeWireStream.h"

#include "capture/Recording/RecordingClock.h"
#include "capture/Recording/RecordingTypes.h"

#include "Storage/UniqueFd.h"

#include <pipewire/pipewire.h>
#include <spa/buffer/meta.h>
#include <spa/param/video/format-utils.h>
#include <spa/pod/builder.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

namespace VelkoCapture::Portal {

namespace {

// Room for a cursor bitmap of up to 384×384: mutter offers exactly that range, and a smaller
// one makes it send no cursor metadata at all.
constexpr std::uint32_t cursorMetaSize(int width, int height)
{
    return sizeof(spa_meta_cursor) + sizeof(spa_meta_bitmap) + std::uint32_t(width) * height * 4;
}

struct PipeWireInit {
    PipeWireInit() { pw_init(nullptr, nullptr); }
};

void ensureInit()
{
    static PipeWireInit once;
}

// A straight-alpha bitmap in one of PipeWire's 32-bit formats as premultiplied 0xAARRGGBB.
std::optional<CursorPicture> cursorPicture(const spa_meta_bitmap& bitmap, const std::uint8_t* pixels,
                                           std::size_t available)
{
    const int width = int(bitmap.size.width), height = int(bitmap.size.height);
    const int stride = bitmap.stride > 0 ? bitmap.stride : width * 4;
    if (width <= 0 || height <= 0 || width > 1024 || height > 1024 || stride < width * 4 ||
        std::size_t(stride) * (height - 1) + std::size_t(width) * 4 > available)
        return std::nullopt;
    int r, g, b, a; // byte positions
    switch (bitmap.format) {
    case SPA_VIDEO_FORMAT_RGBA:
        r = 0, g = 1, b = 2, a = 3;
        break;
    case SPA_VIDEO_FORMAT_BGRA:
        b = 0, g = 1, r = 2, a = 3;
        break;
    case SPA_VIDEO_FORMAT_ARGB:
        a = 0, r = 1, g = 2, b = 3;
        break;
    case SPA_VIDEO_FORMAT_ABGR:
        a = 0, b = 1, g = 2, r = 3;
        break;
    default:
        return std::nullopt;
    }
    CursorPicture picture;
    picture.width = width;
    picture.height = height;
    picture.argb.resize(std::size_t(width) * height);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* row = pixels + std::size_t(y) * stride;
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* p = row + x * 4;
            const unsigned alpha = p[a];
            auto pre = [&](unsigned c) { return (c * alpha + 127) / 255; };
            picture.argb[std::size_t(y) * width + x] =
                (alpha << 24) | (pre(p[r]) << 16) | (pre(p[g]) << 8) | pre(p[b]);
        }
    }
    return picture;
}

} // namespace

struct PipeWireStream::Listener {
    pw_stream_events events{};
    spa_hook hook{};
    pw_registry_events registryEvents{};
    spa_hook registryHook{};
};

PipeWireStream::PipeWireStream(int fd, std::uint32_t node)
    : listener_(std::make_unique<Listener>()), node_(node)
{
    VelkoCore::UniqueFd remote(fd); // ours until PipeWire takes it
    ensureInit();
    pw_.loop = pw_thread_loop_new("velko-capture", nullptr);
    if (!pw_.loop)
        throw RecorderError::targetNotFound();
    pw_.context = pw_context_new(pw_thread_loop_get_loop(pw_.loop), nullptr, 0);
    if (!pw_.context || pw_thread_loop_start(pw_.loop) < 0)
        throw RecorderError::targetNotFound();

    pw_thread_loop_lock(pw_.loop);
    pw_.core = pw_context_connect_fd(pw_.context, remote.release(), nullptr, 0); // takes the descriptor
    if (pw_.core) {
        pw_.stream = pw_stream_new(pw_.core, "velko-cli",
                                   pw_properties_new(PW_KEY_MEDIA_TYPE, "Video", PW_KEY_MEDIA_CATEGORY,
                                                     "Capture", PW_KEY_MEDIA_ROLE, "Screen", nullptr));
    }
    int connected = -1;
    if (pw_.core) {
        // A window that closes takes its node away; the stream itself only pauses then.
        pw_.registry = pw_core_get_registry(pw_.core, PW_VERSION_REGISTRY, 0);
        if (pw_.registry) {
            listener_->registryEvents.version = PW_VERSION_REGISTRY_EVENTS;
            listener_->registryEvents.global_remove = &PipeWireStream::onGlobalRemoved;
            pw_registry_add_listener(pw_.registry, &listener_->registryHook, &listener_->registryEvents,
                                     this);
        }
    }
    if (pw_.stream) {
        listener_->events.version = PW_VERSION_STREAM_EVENTS;
        listener_->events.state_changed = [](void* self, pw_stream_state old, pw_stream_state state,
                                             const char* error) {
            onStateChanged(self, int(old), int(state), error);
        };
        listener_->events.param_changed = &PipeWireStream::onParamChanged;
        listener_->events.process = &PipeWireStream::onProcess;
        pw_stream_add_listener(pw_.stream, &listener_->hook, &listener_->events, this);

        std::uint8_t buffer[1024];
        spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
        spa_rectangle size = SPA_RECTANGLE(1280, 720), minSize = SPA_RECTANGLE(1, 1),
                      maxSize = SPA_RECTANGLE(16384, 16384);
        spa_fraction rate = SPA_FRACTION(30, 1), minRate = SPA_FRACTION(0, 1), maxRate = SPA_FRACTION(30, 1);
        spa_fraction variable = SPA_FRACTION(0, 1);
        // At most 30 pictures a second, the recording's rate: asking 60 lets mutter deliver
        // every change of a 30 Hz screen, but the recorder keeps at most one per 1/30 s anyway.
        // No modifier property: the buffers are then shared memory, which we can read directly.
        const spa_pod* params[] = {static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_Format, SPA_PARAM_EnumFormat, SPA_FORMAT_mediaType,
            SPA_POD_Id(SPA_MEDIA_TYPE_video), SPA_FORMAT_mediaSubtype, SPA_POD_Id(SPA_MEDIA_SUBTYPE_raw),
            SPA_FORMAT_VIDEO_format,
            SPA_POD_CHOICE_ENUM_Id(3, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRx, SPA_VIDEO_FORMAT_BGRA),
            SPA_FORMAT_VIDEO_size, SPA_POD_CHOICE_RANGE_Rectangle(&size, &minSize, &maxSize),
            SPA_FORMAT_VIDEO_framerate, SPA_POD_Fraction(&variable), SPA_FORMAT_VIDEO_maxFramerate,
            SPA_POD_CHOICE_RANGE_Fraction(&rate, &minRate, &maxRate)))};
        connected = pw_stream_connect(
            pw_.stream, PW_DIRECTION_INPUT, node,
            pw_stream_flags(PW_STREAM_FLAG_AUTOCONNECT | PW_STREAM_FLAG_MAP_BUFFERS), params, 1);
    }
    pw_thread_loop_unlock(pw_.loop);

    std::unique_lock guard(lock_);
    const bool negotiated = connected >= 0 && changed_.wait_for(guard, std::chrono::seconds(5), [&] {
        return width_ > 0 || ended_;
    }) && width_ > 0;
    guard.unlock();
    if (!negotiated)
        throw RecorderError::targetNotFound();
}

PipeWireStream::~PipeWireStream() = default;

PipeWireStream::Handles::~Handles()
{
    if (loop)
        pw_thread_loop_stop(loop); // joins the PipeWire thread: no callback runs after this
    if (stream)
        pw_stream_destroy(stream);
    if (registry)
        pw_proxy_destroy(reinterpret_cast<pw_proxy*>(registry));
    if (core)
        pw_core_disconnect(core);
    if (context)
        pw_context_destroy(context);
    if (loop)
        pw_thread_loop_destroy(loop);
}

void PipeWireStream::onStateChanged(void* self, int, int state, const char*)
{
    auto* s = static_cast<PipeWireStream*>(self);
    std::lock_guard guard(s->lock_);
    if (state == PW_STREAM_STATE_STREAMING)
        s->streaming_ = true;
    // A stream that stops after having run has lost its source: the session ended or the
    // window closed. Before that, an error means it could not start at all.
    if (state == PW_STREAM_STATE_ERROR || (state == PW_STREAM_STATE_UNCONNECTED && s->streaming_))
        s->ended_ = true;
    s->changed_.notify_all();
}

void PipeWireStream::onGlobalRemoved(void* self, std::uint32_t id)
{
    auto* s = static_cast<PipeWireStream*>(self);
    if (id != s->node_)
        return;
    std::lock_guard guard(s->lock_);
    s->ended_ = true;
    s->changed_.notify_all();
}

void PipeWireStream::onParamChanged(void* self, std::uint32_t id, const spa_pod* param)
{
    auto* s = static_cast<PipeWireStream*>(self);
    if (!param || id != SPA_PARAM_Format)
        return;
    std::uint32_t mediaType = 0, mediaSubtype = 0;
    if (spa_format_parse(param, &mediaType, &mediaSubtype) < 0 || mediaType != SPA_MEDIA_TYPE_video ||
        mediaSubtype != SPA_MEDIA_SUBTYPE_raw)
        return;
    spa_video_info_raw info{};
    if (spa_format_video_raw_parse(param, &info) < 0 || info.size.width == 0 || info.size.height == 0)
        return;

    std::uint8_t buffer[1024];
    spa_pod_builder b = SPA_POD_BUILDER_INIT(buffer, sizeof buffer);
    const spa_pod* params[] = {
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamBuffers, SPA_PARAM_Buffers, SPA_PARAM_BUFFERS_buffers,
            SPA_POD_CHOICE_RANGE_Int(8, 2, 16), SPA_PARAM_BUFFERS_dataType,
            SPA_POD_CHOICE_FLAGS_Int((1 << SPA_DATA_MemFd) | (1 << SPA_DATA_MemPtr)))),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type, SPA_POD_Id(SPA_META_Header),
            SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_header)))),
        static_cast<const spa_pod*>(spa_pod_builder_add_object(
            &b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
            SPA_POD_Id(SPA_META_VideoCrop), SPA_PARAM_META_size, SPA_POD_Int(sizeof(spa_meta_region)))),
        static_cast<const spa_pod*>(
            spa_pod_builder_add_object(&b, SPA_TYPE_OBJECT_ParamMeta, SPA_PARAM_Meta, SPA_PARAM_META_type,
                                       SPA_POD_Id(SPA_META_Cursor), SPA_PARAM_META_size,
                                       SPA_POD_CHOICE_RANGE_Int(cursorMetaSize(64, 64), cursorMetaSize(1, 1),
                                                                cursorMetaSize(384, 384)))),
    };
    pw_stream_update_params(s->pw_.stream, params, 4);

    std::lock_guard guard(s->lock_);
    s->width_ = int(info.size.width);
    s->height_ = int(info.size.height);
    s->changed_.notify_all();
}

void PipeWireStream::onProcess(void* self)
{
    auto* s = static_cast<PipeWireStream*>(self);
    // Every queued buffer is read in order (cursor shapes come only once, with the change), and
    // the newest picture wins.
    while (pw_buffer* buffer = pw_stream_dequeue_buffer(s->pw_.stream)) {
        s->readCursor(buffer);
        s->handle(buffer);
        pw_stream_queue_buffer(s->pw_.stream, buffer);
    }
}

void PipeWireStream::readCursor(pw_buffer* buffer)
{
    spa_meta* meta = spa_buffer_find_meta(buffer->buffer, SPA_META_Cursor);
    if (!meta || meta->size < sizeof(spa_meta_cursor))
        return;
    const auto* cursor = static_cast<const spa_meta_cursor*>(meta->data);
    if (!spa_meta_cursor_is_valid(cursor)) {
        // Id 0: the cursor is not over the source (it left the window).
        std::lock_guard guard(lock_);
        cursor_.known = true;
        cursor_.visible = false;
        changed_.notify_all();
        return;
    }
    std::optional<CursorPicture> picture;
    const std::size_t bitmapAt = cursor->bitmap_offset;
    if (bitmapAt >= sizeof(spa_meta_cursor) && bitmapAt + sizeof(spa_meta_bitmap) <= meta->size) {
        const auto* bitmap =
            reinterpret_cast<const spa_meta_bitmap*>(static_cast<const std::uint8_t*>(meta->data) + bitmapAt);
        const std::size_t pixelsAt = bitmapAt + bitmap->offset;
        if (bitmap->format != 0 && bitmap->offset >= sizeof(spa_meta_bitmap) && pixelsAt < meta->size)
            picture = cursorPicture(*bitmap, static_cast<const std::uint8_t*>(meta->data) + pixelsAt,
                                    meta->size - pixelsAt);
        if (picture) {
            picture->hotX = cursor->hotspot.x;
            picture->hotY = cursor->hotspot.y;
        }
    }
    std::lock_guard guard(lock_);
    cursor_.known = true;
    cursor_.visible = true;
    cursor_.x = cursor->position.x;
    cursor_.y = cursor->position.y;
    if (picture) {
        picture->serial = ++cursorSerial_;
        cursor_.picture = std::move(picture);
    }
    changed_.notify_all();
}

bool PipeWireStream::waitForCursor(double seconds)
{
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::duration<double>(seconds), [&] {
        return cursor_.known || ended_;
    }) && cursor_.known;
}

void PipeWireStream::handle(pw_buffer* buffer)
{
    spa_buffer* b = buffer->buffer;
    if (b->n_datas < 1 || !b->datas[0].data || !b->datas[0].chunk)
        return;
    const spa_data& data = b->datas[0];
    const spa_chunk& chunk = *data.chunk;
    // Buffers without a picture carry cursor updates only.
    if (chunk.size == 0 || (chunk.flags & SPA_CHUNK_FLAG_CORRUPTED))
        return;
    const auto* header = static_cast<const spa_meta_header*>(
        spa_buffer_find_meta_data(b, SPA_META_Header, sizeof(spa_meta_header)));
    if (header && (header->flags & SPA_META_HEADER_FLAG_CORRUPTED))
        return;

    int width, height;
    {
        std::lock_guard guard(lock_);
        width = width_;
        height = height_;
    }
    const int stride = chunk.stride > 0 ? chunk.stride : width * 4;
    int left = 0, top = 0, cropWidth = width, cropHeight = height;
    const auto* crop = static_cast<const spa_meta_region*>(
        spa_buffer_find_meta_data(b, SPA_META_VideoCrop, sizeof(spa_meta_region)));
    if (crop && spa_meta_region_is_valid(crop)) {
        left = std::clamp(crop->region.position.x, 0, width);
        top = std::clamp(crop->region.position.y, 0, height);
        cropWidth = std::min(int(crop->region.size.width), width - left);
        cropHeight = std::min(int(crop->region.size.height), height - top);
    }
    if (cropWidth <= 0 || cropHeight <= 0 || stride < width * 4)
        return;
    const std::size_t offset = chunk.offset % std::max<std::uint32_t>(data.maxsize, 1);
    const std::size_t end =
        offset + std::size_t(top + cropHeight - 1) * stride + std::size_t(left + cropWidth) * 4;
    if (end > data.maxsize)
        return;
    const std::uint8_t* source = static_cast<const std::uint8_t*>(data.data) + offset;

    std::lock_guard guard(lock_);
    pending_.width = cropWidth;
    pending_.height = cropHeight;
    pending_.hostTime = header && header->pts > 0 ? double(header->pts) * 1e-9 : RecordingClock::hostNow();
    pending_.bgra.resize(std::size_t(cropWidth) * cropHeight * 4);
    for (int y = 0; y < cropHeight; ++y)
        std::memcpy(pending_.bgra.data() + std::size_t(y) * cropWidth * 4,
                    source + std::size_t(top + y) * stride + std::size_t(left) * 4,
                    std::size_t(cropWidth) * 4);
    ++frameSerial_;
    ++delivered_;
    changed_.notify_all();
}

bool PipeWireStream::waitForFrame(double seconds)
{
    std::unique_lock guard(lock_);
    return changed_.wait_for(guard, std::chrono::duration<double>(seconds), [&] {
        return frameSerial_ > 0 || ended_;
    }) && frameSerial_ > 0;
}

std::pair<int, int> PipeWireStream::pictureSize() const
{
    std::lock_guard guard(lock_);
    if (frameSerial_ > 0)
        return {pending_.width, pending_.height};
    return {width_, height_};
}

bool PipeWireStream::takeFrame(std::uint64_t& seen, Frame& frame)
{
    std::lock_guard guard(lock_);
    if (frameSerial_ == seen || pending_.bgra.empty())
        return false;
    seen = frameSerial_;
    // Copied, not swapped: the newest picture stays whole for a source opened later.
    frame.bgra.assign(pending_.bgra.begin(), pending_.bgra.end());
    frame.width = pending_.width;
    frame.height = pending_.height;
    frame.hostTime = pending_.hostTime;
    return true;
}

PipeWireStream::Cursor PipeWireStream::cursor() const
{
    std::lock_guard guard(lock_);
    return cursor_;
}

bool PipeWireStream::ended() const
{
    std::lock_guard guard(lock_);
    return ended_;
}

std::int64_t PipeWireStream::framesDelivered() const
{
    std::lock_guard guard(lock_);
    return delivered_;
}

} // namespace VelkoCapture::Portal
