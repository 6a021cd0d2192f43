#include "capture/Recording/CaptureBackend.h"
#include "capture/Portal/WaylandSession.h"

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace VelkoCapture {

namespace X11 {
std::shared_ptr<CaptureBackend> openBackend();
}
namespace Portal {
std::shared_ptr<CaptureBackend> openBackend();
}

namespace {

std::string environment(const char* name)
{
    const char* value = std::getenv(name);
    return value ? value : "";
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
    std::shared_ptr<CaptureBackend> backend = wayland ? Portal::openBackend() : X11::openBackend();
    shared = backend;
    sharedFor = key;
    return backend;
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
