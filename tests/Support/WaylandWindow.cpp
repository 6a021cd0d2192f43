#include "HeadlessWayland.h"

#include "xdg-shell-client-protocol.h"

#include <wayland-client.h>

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace VelkoTest {

namespace {

// One wl_shm buffer in a memfd; busy from attach until the compositor releases it.
struct Buffer {
    std::mutex* lock = nullptr; // the window's, which guards `busy`
    wl_buffer* buffer = nullptr;
    std::uint32_t* pixels = nullptr;
    std::size_t bytes = 0;
    bool busy = false;
};

int sharedMemory(std::size_t bytes)
{
    const int fd = memfd_create("velko-test-window", MFD_CLOEXEC);
    if (fd >= 0 && ftruncate(fd, off_t(bytes)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

} // namespace

struct WaylandWindow::State {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    wl_seat* seat = nullptr;
    wl_pointer* pointer = nullptr;
    xdg_wm_base* wm = nullptr;
    wl_surface* surface = nullptr;
    xdg_surface* xdgSurface = nullptr;
    xdg_toplevel* toplevel = nullptr;
    wl_surface* cursorSurface = nullptr;
    Buffer cursor;
    Buffer buffers[2];

    std::mutex lock;
    std::condition_variable changed;
    int width = 0;
    int height = 0;
    bool configured = false;
    bool floating = false; // keeps its own size: a configure's suggestion is ignored
    std::optional<std::pair<double, double>> pointerAt; // surface-local, while the pointer is over it
    std::uint64_t presented = 0;
    std::thread thread;
    std::atomic<bool> stopping = false;

    Buffer makeBuffer(int w, int h)
    {
        Buffer b;
        b.bytes = std::size_t(w) * h * 4;
        const int fd = sharedMemory(b.bytes);
        if (fd < 0)
            return b;
        void* data = mmap(nullptr, b.bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (data == MAP_FAILED) {
            close(fd);
            return b;
        }
        b.pixels = static_cast<std::uint32_t*>(data);
        wl_shm_pool* pool = wl_shm_create_pool(shm, fd, int(b.bytes));
        b.buffer = wl_shm_pool_create_buffer(pool, 0, w, h, w * 4, WL_SHM_FORMAT_ARGB8888);
        wl_shm_pool_destroy(pool);
        close(fd);
        return b;
    }

    void freeBuffer(Buffer& b)
    {
        if (b.buffer)
            wl_buffer_destroy(b.buffer);
        if (b.pixels)
            munmap(b.pixels, b.bytes);
        b = {};
    }
};

namespace {

using State = WaylandWindow::State;

const wl_buffer_listener bufferListener = {
    [](void* data, wl_buffer*) {
        auto* b = static_cast<Buffer*>(data);
        std::lock_guard guard(*b->lock);
        b->busy = false;
    },
};

const xdg_wm_base_listener wmListener = {
    [](void*, xdg_wm_base* wm, std::uint32_t serial) { xdg_wm_base_pong(wm, serial); },
};

const xdg_surface_listener surfaceListener = {
    [](void* data, xdg_surface* surface, std::uint32_t serial) {
        auto* s = static_cast<State*>(data);
        xdg_surface_ack_configure(surface, serial);
        std::lock_guard guard(s->lock);
        s->configured = true;
        s->changed.notify_all();
    },
};

const xdg_toplevel_listener toplevelListener = {
    [](void* data, xdg_toplevel*, std::int32_t width, std::int32_t height, wl_array*) {
        auto* s = static_cast<State*>(data);
        std::lock_guard guard(s->lock);
        if (width > 0 && height > 0 && !s->floating) {
            s->width = width;
            s->height = height;
        }
    },
    [](void*, xdg_toplevel*) {},
    [](void*, xdg_toplevel*, std::int32_t, std::int32_t) {},
    [](void*, xdg_toplevel*, wl_array*) {},
};

const wl_pointer_listener pointerListener = {
    [](void* data, wl_pointer* pointer, std::uint32_t serial, wl_surface*, wl_fixed_t x, wl_fixed_t y) {
        auto* s = static_cast<State*>(data);
        wl_pointer_set_cursor(pointer, serial, s->cursorSurface, 0, 0);
        std::lock_guard guard(s->lock);
        s->pointerAt = {wl_fixed_to_double(x), wl_fixed_to_double(y)};
        s->changed.notify_all();
    },
    [](void* data, wl_pointer*, std::uint32_t, wl_surface*) {
        auto* s = static_cast<State*>(data);
        std::lock_guard guard(s->lock);
        s->pointerAt.reset();
        s->changed.notify_all();
    },
    [](void* data, wl_pointer*, std::uint32_t, wl_fixed_t x, wl_fixed_t y) {
        auto* s = static_cast<State*>(data);
        std::lock_guard guard(s->lock);
        s->pointerAt = {wl_fixed_to_double(x), wl_fixed_to_double(y)};
        s->changed.notify_all();
    },
    [](void*, wl_pointer*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void*, wl_pointer*, std::uint32_t, std::uint32_t, wl_fixed_t) {},
    [](void*, wl_pointer*) {},
    [](void*, wl_pointer*, std::uint32_t) {},
    [](void*, wl_pointer*, std::uint32_t, std::uint32_t) {},
    [](void*, wl_pointer*, std::uint32_t, std::int32_t) {},
    [](void*, wl_pointer*, std::uint32_t, std::int32_t) {},
};

const wl_seat_listener seatListener = {
    [](void* data, wl_seat* seat, std::uint32_t capabilities) {
        auto* s = static_cast<State*>(data);
        if ((capabilities & WL_SEAT_CAPABILITY_POINTER) && !s->pointer) {
            s->pointer = wl_seat_get_pointer(seat);
            wl_pointer_add_listener(s->pointer, &pointerListener, s);
        }
    },
    [](void*, wl_seat*, const char*) {},
};

const wl_registry_listener registryListener = {
    [](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t) {
        auto* s = static_cast<State*>(data);
        if (std::strcmp(interface, wl_compositor_interface.name) == 0)
            s->compositor =
                static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
        else if (std::strcmp(interface, wl_shm_interface.name) == 0)
            s->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
        else if (std::strcmp(interface, wl_seat_interface.name) == 0)
            s->seat = static_cast<wl_seat*>(wl_registry_bind(registry, name, &wl_seat_interface, 5));
        else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0)
            s->wm = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
    },
    [](void*, wl_registry*, std::uint32_t) {},
};

const wl_callback_listener frameDone = {
    [](void* data, wl_callback* callback, std::uint32_t) {
        auto* s = static_cast<State*>(data);
        wl_callback_destroy(callback);
        std::lock_guard guard(s->lock);
        ++s->presented;
        s->changed.notify_all();
    },
};

} // namespace

WaylandWindow::WaylandWindow() : WaylandWindow(0, 0) {}

WaylandWindow::WaylandWindow(int width, int height) : state_(std::make_unique<State>())
{
    State& s = *state_;
    const bool floating = width > 0 && height > 0;
    if (floating) {
        s.width = width;
        s.height = height;
        s.floating = true;
    }
    s.display = wl_display_connect(nullptr);
    if (!s.display)
        return;
    s.registry = wl_display_get_registry(s.display);
    wl_registry_add_listener(s.registry, &registryListener, &s);
    wl_display_roundtrip(s.display);
    if (!s.compositor || !s.shm || !s.wm)
        return;
    xdg_wm_base_add_listener(s.wm, &wmListener, &s);
    if (s.seat)
        wl_seat_add_listener(s.seat, &seatListener, &s);

    s.cursorSurface = wl_compositor_create_surface(s.compositor);
    s.cursor = s.makeBuffer(cursorSize, cursorSize);
    if (s.cursor.pixels) {
        for (int i = 0; i < cursorSize * cursorSize; ++i)
            s.cursor.pixels[i] = 0xFF000000u | cursorColour;
        wl_surface_attach(s.cursorSurface, s.cursor.buffer, 0, 0);
        wl_surface_damage_buffer(s.cursorSurface, 0, 0, cursorSize, cursorSize);
        wl_surface_commit(s.cursorSurface);
    }

    s.surface = wl_compositor_create_surface(s.compositor);
    s.xdgSurface = xdg_wm_base_get_xdg_surface(s.wm, s.surface);
    xdg_surface_add_listener(s.xdgSurface, &surfaceListener, &s);
    s.toplevel = xdg_surface_get_toplevel(s.xdgSurface);
    xdg_toplevel_add_listener(s.toplevel, &toplevelListener, &s);
    xdg_toplevel_set_title(s.toplevel, "velko test");
    if (!floating)
        xdg_toplevel_set_fullscreen(s.toplevel, nullptr);
    wl_surface_commit(s.surface);
    wl_display_flush(s.display);

    s.thread = std::thread([&s] {
        while (!s.stopping && wl_display_dispatch(s.display) != -1) {
        }
    });
    std::unique_lock guard(s.lock);
    s.changed.wait_for(guard, std::chrono::seconds(5), [&] { return s.configured && s.width > 0; });
}

WaylandWindow::~WaylandWindow()
{
    State& s = *state_;
    if (s.thread.joinable()) {
        s.stopping = true;
        // The sync's answer wakes the dispatching thread, which then sees `stopping`.
        wl_callback* wake = wl_display_sync(s.display);
        wl_display_flush(s.display);
        s.thread.join();
        wl_callback_destroy(wake);
    }
    if (!s.display)
        return;
    for (Buffer& b : s.buffers)
        s.freeBuffer(b);
    s.freeBuffer(s.cursor);
    if (s.toplevel)
        xdg_toplevel_destroy(s.toplevel);
    if (s.xdgSurface)
        xdg_surface_destroy(s.xdgSurface);
    if (s.surface)
        wl_surface_destroy(s.surface);
    if (s.cursorSurface)
        wl_surface_destroy(s.cursorSurface);
    if (s.pointer)
        wl_pointer_destroy(s.pointer);
    if (s.seat)
        wl_seat_destroy(s.seat);
    if (s.wm)
        xdg_wm_base_destroy(s.wm);
    if (s.shm)
        wl_shm_destroy(s.shm);
    if (s.compositor)
        wl_compositor_destroy(s.compositor);
    if (s.registry)
        wl_registry_destroy(s.registry);
    wl_display_roundtrip(s.display);
    wl_display_disconnect(s.display);
}

bool WaylandWindow::shown() const
{
    std::lock_guard guard(state_->lock);
    return state_->configured && state_->width > 0;
}

int WaylandWindow::width() const
{
    std::lock_guard guard(state_->lock);
    return state_->width;
}

int WaylandWindow::height() const
{
    std::lock_guard guard(state_->lock);
    return state_->height;
}

void WaylandWindow::fill(std::uint32_t rgb)
{
    draw(
        [rgb](std::uint32_t* pixels, int w, int h) {
            for (std::size_t i = 0; i < std::size_t(w) * h; ++i)
                pixels[i] = 0xFF000000u | rgb;
        },
        0, 0, width(), height());
}

std::uint64_t WaylandWindow::presented() const
{
    std::lock_guard guard(state_->lock);
    return state_->presented;
}

std::optional<std::pair<double, double>> WaylandWindow::waitForPointer(bool inside,
                                                                       std::chrono::milliseconds limit) const
{
    std::unique_lock guard(state_->lock);
    state_->changed.wait_for(guard, limit, [&] { return state_->pointerAt.has_value() == inside; });
    return state_->pointerAt;
}

bool WaylandWindow::resize(int width, int height, std::uint32_t rgb)
{
    {
        std::lock_guard guard(state_->lock);
        state_->width = width;
        state_->height = height;
    }
    fill(rgb);
    return this->width() == width;
}

bool WaylandWindow::draw(const std::function<void(std::uint32_t*, int, int)>& paint, int x, int y, int dw,
                         int dh)
{
    State& s = *state_;
    if (!shown())
        return false;
    std::unique_lock guard(s.lock);
    const int w = s.width, h = s.height;
    Buffer* target = nullptr;
    for (int attempt = 0; attempt < 200 && !target; ++attempt) {
        for (Buffer& b : s.buffers) {
            if (b.buffer && b.busy)
                continue;
            if (b.buffer && b.bytes != std::size_t(w) * h * 4)
                s.freeBuffer(b);
            if (!b.buffer) {
                b = s.makeBuffer(w, h);
                b.lock = &s.lock;
                wl_buffer_add_listener(b.buffer, &bufferListener, &b);
            }
            target = &b;
            break;
        }
        if (!target) {
            guard.unlock();
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            guard.lock();
        }
    }
    if (!target || !target->pixels)
        return false;
    paint(target->pixels, w, h);
    target->busy = true;
    const std::uint64_t before = s.presented;
    wl_callback* callback = wl_surface_frame(s.surface);
    wl_callback_add_listener(callback, &frameDone, &s);
    wl_surface_attach(s.surface, target->buffer, 0, 0);
    wl_surface_damage_buffer(s.surface, x, y, dw, dh);
    wl_surface_commit(s.surface);
    wl_display_flush(s.display);
    return s.changed.wait_for(guard, std::chrono::seconds(2), [&] { return s.presented > before; });
}

} // namespace VelkoTest
