#include "CaptureBackend.h"

namespace VelkoCapture {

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
