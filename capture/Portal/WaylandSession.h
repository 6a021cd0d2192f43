#pragma once

// Which window system the user's session runs, read from the environment only: no connection
// is opened, so it is cheap enough to ask before anything else.
namespace VelkoCapture {

// True when XDG_SESSION_TYPE is "wayland" or WAYLAND_DISPLAY is set and not empty. X11
// clients still run there through XWayland, but they see neither other clients' pictures nor
// their input.
bool isWaylandSession();

} // namespace VelkoCapture
