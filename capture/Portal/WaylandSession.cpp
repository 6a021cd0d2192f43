#include "capture/Portal/WaylandSession.h"

#include <cstdlib>
#include <cstring>

namespace VelkoCapture {

bool isWaylandSession()
{
    const char* type = std::getenv("XDG_SESSION_TYPE");
    if (type && std::strcmp(type, "wayland") == 0)
        return true;
    const char* display = std::getenv("WAYLAND_DISPLAY");
    return display && *display;
}

} // namespace VelkoCapture
