#pragma once

#include "capture/Recording/CaptureBackend.h"

#include <memory>

namespace VelkoCapture::X11 {

// The X server of $DISPLAY, or nullptr when none can be opened. Sets `xwayland` when the display
// is an Xwayland server.
std::shared_ptr<CaptureBackend> openBackend(bool& xwayland);

} // namespace VelkoCapture::X11
