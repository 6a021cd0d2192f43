// The dimmed picture and the rubber band of `--region pick` on Wayland: one full-screen
// xdg_toplevel drawn through wl_shm, the pointer's drag and the Escape key read from its seat.
#include "capture/Portal/WaylandRegionPicker.h"

#include "Model/Error.h"

#include "xdg-shell-client-protocol.h"

#include <wayland-client.h>

#include <poll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace VelkoCapture::Portal {

namespace {

constexpr std::uint32_t leftButton = 0x110;  // BTN_LEFT
constexpr std::uint32_t rightButton = 0x111; // BTN_RIGHT
constexpr std::uint32_t escapeKey = 1;       // KEY_ESC
constexpr int cursorSize = 17;

// One wl_shm buffer (XRGB8888 unless told) in a memfd; busy from attach until the compositor releases it.
struct Buffer {
    wl_buffer* buffer = nullptr;
    std::uint32_t* pixels = nullptr;
    std::size_t bytes = 0;
    bool busy = false;

    void make(wl_shm* shm, int width, int height, std::uint32_t format = WL_SHM_FORMAT_XRGB8888)
    {
        bytes = std::size_t(width) * height * 4;
        const int fd = memfd_create("velko-picker", MFD_CLOEXEC);
        if (fd < 0)
            return;
        if (ftruncate(fd, off_t(bytes)) == 0) {
            void* data = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
            if (data != MAP_FAILED) {
                pixels = static_cast<std::uint32_t*>(data);
                wl_shm_pool* pool = wl_shm_create_pool(shm, fd, int(bytes));
                buffer = wl_shm_pool_create_buffer(pool, 0, width, height, width * 4, format);
                wl_shm_pool_destroy(pool);
            }
        }
        close(fd);
    }
    void release()
    {
        if (buffer)
            wl_buffer_destroy(buffer);
        if (pixels)
            munmap(pixels, bytes);
        *this = {};
    }
};

struct Picker {
    wl_display* display = nullptr;
    wl_registry* registry = nullptr;
    wl_compositor* compositor = nullptr;
    wl_shm* shm = nullptr;
    wl_seat* seat = nullptr;
    wl_pointer* pointer = nullptr;
    wl_keyboard* keyboard = nullptr;
    xdg_wm_base* wm = nullptr;
    wl_surface* surface = nullptr;
    xdg_surface* xdgSurface = nullptr;
    xdg_toplevel* toplevel = nullptr;
    wl_surface* cursorSurface = nullptr;
    wl_callback* frameCallback = nullptr; // while a drawn picture waits to be presented
    Buffer cursor;
    Buffer buffers[2];

    int width = 0, height = 0; // the configured size, logical
    bool configured = false;
    bool framePending = false;
    bool presented = false;
    bool dirty = true;
    bool cancelled = false;
    bool closed = false;

    std::vector<std::uint32_t> dim, bright; // the picture at the surface's size
    double pointerX = 0, pointerY = 0;
    bool dragging = false;
    double fromX = 0, fromY = 0;
    std::optional<VelkoCore::Rect> chosen;

    ~Picker()
    {
        if (frameCallback)
            wl_callback_destroy(frameCallback);
        for (Buffer& b : buffers)
            b.release();
        cursor.release();
        if (toplevel)
            xdg_toplevel_destroy(toplevel);
        if (xdgSurface)
            xdg_surface_destroy(xdgSurface);
        if (surface)
            wl_surface_destroy(surface);
        if (cursorSurface)
            wl_surface_destroy(cursorSurface);
        if (pointer)
            wl_pointer_destroy(pointer);
        if (keyboard)
            wl_keyboard_destroy(keyboard);
        if (seat)
            wl_seat_destroy(seat);
        if (wm)
            xdg_wm_base_destroy(wm);
        if (shm)
            wl_shm_destroy(shm);
        if (compositor)
            wl_compositor_destroy(compositor);
        if (registry)
            wl_registry_destroy(registry);
        if (display) {
            // The compositor has taken the surface down before we go on to record.
            wl_display_roundtrip(display);
            wl_display_disconnect(display);
        }
    }

    // The selection in surface coordinates, whole pixels.
    struct Box {
        int x0, y0, x1, y1;
    };
    Box box() const
    {
        auto clampX = [&](double v) { return std::clamp(int(v), 0, width); };
        auto clampY = [&](double v) { return std::clamp(int(v), 0, height); };
        const int ax = clampX(fromX), bx = clampX(pointerX), ay = clampY(fromY), by = clampY(pointerY);
        return {std::min(ax, bx), std::min(ay, by), std::max(ax, bx), std::max(ay, by)};
    }

    void scalePicture(const PipeWireStream::Frame& picture)
    {
        const std::size_t count = std::size_t(width) * height;
        bright.assign(count, 0);
        dim.assign(count, 0);
        if (picture.width <= 0 || picture.height <= 0)
            return;
        const auto* source = reinterpret_cast<const std::uint8_t*>(picture.bgra.data());
        for (int y = 0; y < height; ++y) {
            const int sy = std::min(picture.height - 1, int(std::int64_t(y) * picture.height / height));
            for (int x = 0; x < width; ++x) {
                const int sx = std::min(picture.width - 1, int(std::int64_t(x) * picture.width / width));
                const std::uint8_t* p = source + (std::size_t(sy) * picture.width + sx) * 4;
                const std::size_t i = std::size_t(y) * width + x;
                bright[i] = std::uint32_t(p[2]) << 16 | std::uint32_t(p[1]) << 8 | p[0];
                dim[i] = std::uint32_t(p[2] * 2 / 5) << 16 | std::uint32_t(p[1] * 2 / 5) << 8 |
                         std::uint32_t(p[0] * 2 / 5);
            }
        }
    }

    void draw()
    {
        if (!configured || framePending || !dirty || width <= 0)
            return;
        Buffer* target = nullptr;
        for (Buffer& b : buffers) {
            if (b.busy)
                continue;
            if (b.buffer && b.bytes != std::size_t(width) * height * 4)
                b.release();
            if (!b.buffer) {
                b.make(shm, width, height);
                if (!b.buffer)
                    throw VelkoCore::MessageError("无法为选择区域的画面分配共享内存");
                wl_buffer_add_listener(b.buffer, &bufferListener, &b);
            }
            target = &b;
            break;
        }
        if (!target)
            return; // both still on screen: drawn when one comes back
        std::copy(dim.begin(), dim.end(), target->pixels);
        if (dragging) {
            const Box b = box();
            for (int y = b.y0; y < b.y1; ++y) {
                const std::size_t row = std::size_t(y) * width;
                std::copy(bright.begin() + std::ptrdiff_t(row + b.x0),
                          bright.begin() + std::ptrdiff_t(row + b.x1), target->pixels + row + b.x0);
            }
            if (b.x1 - b.x0 > 1 && b.y1 - b.y0 > 1) {
                for (int x = b.x0; x < b.x1; ++x) {
                    target->pixels[std::size_t(b.y0) * width + x] = 0xFFFFFF;
                    target->pixels[std::size_t(b.y1 - 1) * width + x] = 0xFFFFFF;
                }
                for (int y = b.y0; y < b.y1; ++y) {
                    target->pixels[std::size_t(y) * width + b.x0] = 0xFFFFFF;
                    target->pixels[std::size_t(y) * width + b.x1 - 1] = 0xFFFFFF;
                }
            }
        }
        target->busy = true;
        frameCallback = wl_surface_frame(surface);
        wl_callback_add_listener(frameCallback, &frameListener, this);
        framePending = true;
        dirty = false;
        wl_surface_attach(surface, target->buffer, 0, 0);
        wl_surface_damage_buffer(surface, 0, 0, width, height);
        wl_surface_commit(surface);
    }

    void press(std::uint32_t button, bool down)
    {
        if (button == rightButton && down) {
            cancelled = true;
        } else if (button == leftButton && down) {
            dragging = true;
            fromX = pointerX;
            fromY = pointerY;
            dirty = true;
        } else if (button == leftButton && !down && dragging) {
            dragging = false;
            dirty = true;
            const Box b = box();
            // A click without a drag has no area: the user tries again.
            if (b.x1 > b.x0 && b.y1 > b.y0)
                chosen =
                    VelkoCore::Rect{double(b.x0), double(b.y0), double(b.x1 - b.x0), double(b.y1 - b.y0)};
        }
    }

    static const wl_buffer_listener bufferListener;
    static const wl_callback_listener frameListener;
};

const wl_buffer_listener Picker::bufferListener = {
    [](void* data, wl_buffer*) { static_cast<Buffer*>(data)->busy = false; },
};

const wl_callback_listener Picker::frameListener = {
    [](void* data, wl_callback* callback, std::uint32_t) {
        auto* p = static_cast<Picker*>(data);
        wl_callback_destroy(callback);
        p->frameCallback = nullptr;
        p->framePending = false;
        p->presented = true;
    },
};

const xdg_wm_base_listener wmListener = {
    [](void*, xdg_wm_base* wm, std::uint32_t serial) { xdg_wm_base_pong(wm, serial); },
};

const xdg_surface_listener surfaceListener = {
    [](void* data, xdg_surface* surface, std::uint32_t serial) {
        auto* p = static_cast<Picker*>(data);
        xdg_surface_ack_configure(surface, serial);
        p->configured = true;
        p->dirty = true;
    },
};

const xdg_toplevel_listener toplevelListener = {
    [](void* data, xdg_toplevel*, std::int32_t width, std::int32_t height, wl_array*) {
        auto* p = static_cast<Picker*>(data);
        if (width > 0 && height > 0 && (width != p->width || height != p->height)) {
            p->width = width;
            p->height = height;
            p->configured = false; // the picture is scaled anew before the next draw
        }
    },
    [](void* data, xdg_toplevel*) { static_cast<Picker*>(data)->closed = true; },
    [](void*, xdg_toplevel*, std::int32_t, std::int32_t) {},
    [](void*, xdg_toplevel*, wl_array*) {},
};

const wl_pointer_listener pointerListener = {
    [](void* data, wl_pointer* pointer, std::uint32_t serial, wl_surface*, wl_fixed_t x, wl_fixed_t y) {
        auto* p = static_cast<Picker*>(data);
        wl_pointer_set_cursor(pointer, serial, p->cursorSurface, cursorSize / 2, cursorSize / 2);
        p->pointerX = wl_fixed_to_double(x);
        p->pointerY = wl_fixed_to_double(y);
    },
    [](void*, wl_pointer*, std::uint32_t, wl_surface*) {},
    [](void* data, wl_pointer*, std::uint32_t, wl_fixed_t x, wl_fixed_t y) {
        auto* p = static_cast<Picker*>(data);
        p->pointerX = wl_fixed_to_double(x);
        p->pointerY = wl_fixed_to_double(y);
        if (p->dragging)
            p->dirty = true;
    },
    [](void* data, wl_pointer*, std::uint32_t, std::uint32_t, std::uint32_t button, std::uint32_t state) {
        static_cast<Picker*>(data)->press(button, state == WL_POINTER_BUTTON_STATE_PRESSED);
    },
    [](void*, wl_pointer*, std::uint32_t, std::uint32_t, wl_fixed_t) {},
    [](void*, wl_pointer*) {},
    [](void*, wl_pointer*, std::uint32_t) {},
    [](void*, wl_pointer*, std::uint32_t, std::uint32_t) {},
    [](void*, wl_pointer*, std::uint32_t, std::int32_t) {},
    [](void*, wl_pointer*, std::uint32_t, std::int32_t) {},
};

const wl_keyboard_listener keyboardListener = {
    [](void*, wl_keyboard*, std::uint32_t, std::int32_t fd, std::uint32_t) { close(fd); },
    [](void*, wl_keyboard*, std::uint32_t, wl_surface*, wl_array*) {},
    [](void*, wl_keyboard*, std::uint32_t, wl_surface*) {},
    [](void* data, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t key, std::uint32_t state) {
        if (key == escapeKey && state == WL_KEYBOARD_KEY_STATE_PRESSED)
            static_cast<Picker*>(data)->cancelled = true;
    },
    [](void*, wl_keyboard*, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t, std::uint32_t) {},
    [](void*, wl_keyboard*, std::int32_t, std::int32_t) {},
};

const wl_seat_listener seatListener = {
    [](void* data, wl_seat* seat, std::uint32_t capabilities) {
        auto* p = static_cast<Picker*>(data);
        if ((capabilities & WL_SEAT_CAPABILITY_POINTER) && !p->pointer) {
            p->pointer = wl_seat_get_pointer(seat);
            wl_pointer_add_listener(p->pointer, &pointerListener, p);
        }
        if ((capabilities & WL_SEAT_CAPABILITY_KEYBOARD) && !p->keyboard) {
            p->keyboard = wl_seat_get_keyboard(seat);
            wl_keyboard_add_listener(p->keyboard, &keyboardListener, p);
        }
    },
    [](void*, wl_seat*, const char*) {},
};

const wl_registry_listener registryListener = {
    [](void* data, wl_registry* registry, std::uint32_t name, const char* interface, std::uint32_t version) {
        auto* p = static_cast<Picker*>(data);
        if (std::strcmp(interface, wl_compositor_interface.name) == 0)
            p->compositor =
                static_cast<wl_compositor*>(wl_registry_bind(registry, name, &wl_compositor_interface, 4));
        else if (std::strcmp(interface, wl_shm_interface.name) == 0)
            p->shm = static_cast<wl_shm*>(wl_registry_bind(registry, name, &wl_shm_interface, 1));
        else if (std::strcmp(interface, wl_seat_interface.name) == 0 && !p->seat)
            p->seat = static_cast<wl_seat*>(
                wl_registry_bind(registry, name, &wl_seat_interface, std::min<std::uint32_t>(version, 5)));
        else if (std::strcmp(interface, xdg_wm_base_interface.name) == 0)
            p->wm = static_cast<xdg_wm_base*>(wl_registry_bind(registry, name, &xdg_wm_base_interface, 1));
    },
    [](void*, wl_registry*, std::uint32_t) {},
};

// A white cross with a dark edge, so it shows on any picture; ARGB, premultiplied.
void drawCursor(Buffer& b)
{
    const int middle = cursorSize / 2;
    for (int y = 0; y < cursorSize; ++y)
        for (int x = 0; x < cursorSize; ++x) {
            const bool line = x == middle || y == middle;
            const bool edge = std::abs(x - middle) <= 1 || std::abs(y - middle) <= 1;
            b.pixels[y * cursorSize + x] = line ? 0xFFFFFFFFu : edge ? 0xFF000000u : 0u;
        }
}

// Reads and dispatches what the compositor sent, waiting at most `timeoutMs`.
void pump(wl_display* display, int timeoutMs)
{
    while (wl_display_prepare_read(display) != 0)
        wl_display_dispatch_pending(display);
    wl_display_flush(display);
    pollfd p{wl_display_get_fd(display), POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) > 0)
        wl_display_read_events(display);
    else
        wl_display_cancel_read(display);
    if (wl_display_dispatch_pending(display) < 0)
        throw VelkoCore::MessageError("与 Wayland 合成器的连接断开了");
}

} // namespace

VelkoCore::Rect pickOnPicture(const PipeWireStream::Frame& picture, std::stop_token stop,
                              const std::function<void()>& ready)
{
    Picker p;
    p.display = wl_display_connect(nullptr);
    if (!p.display)
        throw VelkoCore::MessageError("无法连接 Wayland 合成器，不能用鼠标选择区域");
    p.registry = wl_display_get_registry(p.display);
    wl_registry_add_listener(p.registry, &registryListener, &p);
    wl_display_roundtrip(p.display);
    if (!p.compositor || !p.shm || !p.wm || !p.seat)
        throw VelkoCore::MessageError("Wayland 合成器不支持全屏窗口，不能用鼠标选择区域");
    xdg_wm_base_add_listener(p.wm, &wmListener, &p);
    wl_seat_add_listener(p.seat, &seatListener, &p);

    p.cursorSurface = wl_compositor_create_surface(p.compositor);
    p.cursor.make(p.shm, cursorSize, cursorSize, WL_SHM_FORMAT_ARGB8888);
    if (p.cursor.buffer) {
        drawCursor(p.cursor);
        wl_surface_attach(p.cursorSurface, p.cursor.buffer, 0, 0);
        wl_surface_damage_buffer(p.cursorSurface, 0, 0, cursorSize, cursorSize);
        wl_surface_commit(p.cursorSurface);
    }

    p.surface = wl_compositor_create_surface(p.compositor);
    p.xdgSurface = xdg_wm_base_get_xdg_surface(p.wm, p.surface);
    xdg_surface_add_listener(p.xdgSurface, &surfaceListener, &p);
    p.toplevel = xdg_surface_get_toplevel(p.xdgSurface);
    xdg_toplevel_add_listener(p.toplevel, &toplevelListener, &p);
    xdg_toplevel_set_title(p.toplevel, "velko-cli");
    xdg_toplevel_set_app_id(p.toplevel, "velko-cli");
    xdg_toplevel_set_fullscreen(p.toplevel, nullptr);
    wl_surface_commit(p.surface);

    int scaledWidth = 0, scaledHeight = 0;
    bool announced = false;
    for (;;) {
        pump(p.display, 100);
        VelkoCore::checkStop(stop);
        if (p.cancelled || p.closed)
            throw VelkoCore::CancelledError();
        if (p.chosen)
            return *p.chosen;
        if (p.configured && p.width == 0) { // no size from the compositor: the stream's own
            p.width = picture.width;
            p.height = picture.height;
        }
        if (p.configured && p.width > 0 && (p.width != scaledWidth || p.height != scaledHeight)) {
            p.scalePicture(picture);
            scaledWidth = p.width;
            scaledHeight = p.height;
            p.dirty = true;
        }
        p.draw();
        wl_display_flush(p.display);
        if (p.presented && !announced) {
            announced = true;
            if (ready)
                ready();
        }
    }
}

} // namespace VelkoCapture::Portal
