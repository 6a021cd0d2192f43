#pragma once

#include "capture/Recording/CaptureBackend.h"

#include <memory>

namespace VelkoCapture::Portal {

// The desktop portal's ScreenCast on the session bus, or nullptr when the bus cannot be reached.
std::shared_ptr<CaptureBackend> openBackend();

} // namespace VelkoCapture::Portal
