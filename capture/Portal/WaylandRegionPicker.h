#pragma once

// Internal to the portal backend: `--region pick` on Wayland, on a surface of our own.

#include "capture/Portal/PipeWireStream.h"

#include "Model/Project.h"

#include <functional>
#include <stop_token>

namespace VelkoCapture::Portal {

// Shows `picture` (the monitor's stream, any size) dimmed on a full-screen xdg-shell surface and
// returns the rectangle the user drags over it, in the surface's logical coordinates, which are
// the monitor's. `ready` runs once the picture is on screen. Escape, a right click or `stop`
// throw CancelledError; a compositor that cannot be reached, MessageError. The surface is gone
// from the screen when this returns.
VelkoCore::Rect pickOnPicture(const PipeWireStream::Frame& picture, std::stop_token stop,
                              const std::function<void()>& ready);

} // namespace VelkoCapture::Portal
