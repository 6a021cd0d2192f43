#pragma once

// Not part of the module's interface: the portal backend's reading of the ScreenCast portal's
// Start reply, apart so that replies of other portals than the test machine's can be tried.

#include "capture/Recording/CaptureBackend.h"

#include <glib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace VelkoCapture::Portal {

struct StartedStream {
    std::uint32_t node = 0; // the PipeWire node
    // Logical units. Windows have no position; KDE's portal gives windows no size either, and
    // then the negotiated PipeWire format is the only size there is.
    std::optional<std::int32_t> x, y;
    std::optional<std::int32_t> width, height; // both present and positive, or both absent
};

struct StartReply {
    std::optional<StartedStream> stream; // the first one; none when the reply lists none
    std::optional<std::string> restoreToken;
};

// The results vardict (a{sv}) of a Start response.
StartReply parseStartReply(GVariant* results);

struct SourceGeometry {
    VelkoCore::Rect frame; // logical units; a window's at (0, 0)
    double scale = 1;      // stream pixels per logical unit
};

// The source's area and scale from the portal's size (logical units), the negotiated format
// and, for a window, its first picture cut to the VideoCrop area (pixels, when one came).
// Without a size from the portal the format is all there is, at one pixel per unit.
SourceGeometry sourceGeometry(SourceKind kind, const StartedStream& started, std::pair<int, int> negotiated,
                              std::optional<std::pair<int, int>> picture);

} // namespace VelkoCapture::Portal
