#pragma once

#include <cstdint>
#include <vector>

namespace VelkoCore {

// A bitmap in the system's own form: R, G, B, A, premultiplied, sRGB, top row first,
// width × 4 bytes per row. The PNG layer converts to and from straight alpha.
struct RGBAImage {
    int width = 0;
    int height = 0;
    std::vector<std::uint8_t> pixels;

    bool empty() const { return width <= 0 || height <= 0; }
};

} // namespace VelkoCore
