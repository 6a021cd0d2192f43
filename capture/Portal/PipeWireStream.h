#pragma once

// Internal to the portal backend: one PipeWire video stream of a ScreenCast session, and the
// frame and input sources that read it.

#include "capture/Recording/CaptureBackend.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct pw_thread_loop;
struct pw_context;
struct pw_core;
struct pw_stream;
struct pw_registry;
struct pw_buffer;
struct spa_pod;

namespace VelkoCapture::Portal {

// A stream's pictures and cursor, kept by the PipeWire thread for whoever reads them. Buffers
// are shared memory (no DMA-BUF modifiers are offered), so a picture is copied out at once and
// the buffer handed back: the compositor never waits on us.
class PipeWireStream {
public:
    struct Frame {
        std::vector<std::uint8_t> bgra; // width × height × 4, rows packed; the VideoCrop area
        int width = 0;
        int height = 0;
        double hostTime = 0; // CLOCK_MONOTONIC seconds from the buffer header, 0 when absent
    };
    struct Cursor {
        bool known = false;
        // False while the metadata says the cursor is not over the source (id 0: outside the
        // window, or on another monitor); x and y are then the last place it was seen.
        bool visible = false;
        double x = 0; // stream pixels, relative to the monitor or window
        double y = 0;
        std::optional<CursorPicture> picture;
    };

    // Connects to the portal's PipeWire remote (takes `fd`) and to node `node`, and waits at
    // most a few seconds for the format. Throws RecorderError::targetNotFound when the stream
    // cannot be set up.
    PipeWireStream(int fd, std::uint32_t node);
    ~PipeWireStream();
    PipeWireStream(const PipeWireStream&) = delete;
    PipeWireStream& operator=(const PipeWireStream&) = delete;

    // The negotiated size in pixels.
    int width() const { return width_; }
    int height() const { return height_; }

    // Copies the newest complete frame into `frame` when one came after `seen`, and updates
    // `seen`. False when there is none newer.
    bool takeFrame(std::uint64_t& seen, Frame& frame);
    Cursor cursor() const;
    // Waits at most `seconds` for the first picture; false when none came.
    bool waitForFrame(double seconds);
    // The newest picture's size (the VideoCrop area), the negotiated size before the first.
    std::pair<int, int> pictureSize() const;
    // Waits at most `seconds` for the first cursor metadata; false when none came.
    bool waitForCursor(double seconds);
    // True once the stream has ended (the session closed, the window went away).
    bool ended() const;
    // Complete frames the compositor delivered, counted on the PipeWire thread.
    std::int64_t framesDelivered() const;

private:
    static void onStateChanged(void* self, int old, int state, const char* error);
    static void onParamChanged(void* self, std::uint32_t id, const spa_pod* param);
    static void onGlobalRemoved(void* self, std::uint32_t id);
    static void onProcess(void* self);
    void handle(pw_buffer* buffer);
    void readCursor(pw_buffer* buffer);

    struct Listener;
    std::unique_ptr<Listener> listener_;

    std::uint32_t node_;
    mutable std::mutex lock_;
    std::condition_variable changed_;
    int width_ = 0;
    int height_ = 0;
    bool ended_ = false;
    bool streaming_ = false;
    Frame pending_;
    std::uint64_t frameSerial_ = 0;
    std::int64_t delivered_ = 0;
    Cursor cursor_;
    std::uint64_t cursorSerial_ = 0;

    // The PipeWire objects, torn down in order by one owner. Declared last so that it goes
    // first, also when the constructor throws: the PipeWire thread is joined before the state
    // and the listener its callbacks use are destroyed.
    struct Handles {
        pw_thread_loop* loop = nullptr;
        pw_context* context = nullptr;
        pw_core* core = nullptr;
        pw_stream* stream = nullptr;
        pw_registry* registry = nullptr;

        Handles() = default;
        Handles(const Handles&) = delete;
        Handles& operator=(const Handles&) = delete;
        ~Handles();
    };
    Handles pw_;
};

// Where a capture area lies in the stream: its top-left in stream pixels relative to the
// (cropped) picture, and the global point the stream's top-left stands for.
struct StreamPlacement {
    double originX = 0; // global points of the stream's top-left (0 for windows)
    double originY = 0;
    double scale = 1; // stream pixels per point
};

std::unique_ptr<FrameSource> openFrameSource(std::shared_ptr<PipeWireStream> stream, const CaptureArea& area,
                                             const StreamPlacement& placement);
std::unique_ptr<InputSource> openInputSource(std::shared_ptr<PipeWireStream> stream,
                                             const StreamPlacement& placement);

} // namespace VelkoCapture::Portal
