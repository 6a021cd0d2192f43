#include "capture/Recording/CaptureBackend.h"
#include "capture/Portal/PortalBackend.h"
#include "capture/Portal/WaylandSession.h"
#include "capture/X11/X11Backend.h"

#include "Model/Error.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace VelkoCapture {

namespace {

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
}

// Without the session's variables (sudo, ssh, cron, an old tmux) DISPLAY may still lead to the
// XWayland of a Wayland session, where X11 captures come out black: the session's portal records
// instead when its bus can be reached, and otherwise nothing is recorded at all.
std::shared_ptr<CaptureBackend> openX11OrItsWayland()
{
    bool xwayland = false;
    std::shared_ptr<CaptureBackend> x11 = X11::openBackend(xwayland);
    if (!x11 || !xwayland)
        return x11;
    x11.reset();
    try {
        return Portal::openBackend();
    } catch (const VelkoCore::MessageError&) {
        throw VelkoCore::MessageError("DISPLAY（" + environment("DISPLAY") +
                                      "）是 XWayland，从这里录制只会得到黑色画面，也连不上 Wayland "
                                      "会话的屏幕录制门户：请在 Wayland 会话里启动录制");
    }
}

} // namespace

std::shared_ptr<CaptureBackend> openCaptureBackend()
{
    // Held weakly: the backend lives as long as its users, and a process that moves to another
    // display (the tests do) gets a backend for that one.
    static std::mutex lock;
    static std::weak_ptr<CaptureBackend> shared;
    static std::string sharedFor;
    const bool wayland = isWaylandSession();
    const std::string key =
        wayland ? "wayland " + environment("DBUS_SESSION_BUS_ADDRESS") : "x11 " + environment("DISPLAY");
    std::lock_guard guard(lock);
    if (std::shared_ptr<CaptureBackend> backend = shared.lock(); backend && sharedFor == key)
        return backend;
    // Never X11 in a Wayland session: through XWayland it would record black.
    std::shared_ptr<CaptureBackend> backend = wayland ? Portal::openBackend() : openX11OrItsWayland();
    shared = backend;
    sharedFor = key;
    return backend;
}

VelkoCore::Rect CaptureBackend::pickRegion(std::stop_token, const std::function<void()>&)
{
    throw VelkoCore::MessageError("这个会话里不能用鼠标选择区域：请用 --region x,y,宽,高 给出");
}

std::uint32_t mainDisplayID(std::span<const DisplayInfo> displays)
{
    for (const DisplayInfo& d : displays)
        if (d.primary)
            return d.displayID;
    return displays.empty() ? 0 : displays.front().displayID;
}

std::uint32_t displayForRegion(std::span<const DisplayInfo> displays, const VelkoCore::Rect& region)
{
    const double cx = region.x + region.width / 2;
    const double cy = region.y + region.height / 2;
    for (const DisplayInfo& d : displays) {
        const VelkoCore::Rect& f = d.frame;
        if (cx >= f.x && cx < f.x + f.width && cy >= f.y && cy < f.y + f.height)
            return d.displayID;
    }
    return mainDisplayID(displays);
}

} // namespace VelkoCapture
