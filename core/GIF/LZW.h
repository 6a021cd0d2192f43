#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace VelkoCore::LZW {

// Packs a palette-index raster (one index per pixel, rows top to bottom) into the variable-width
// LZW code stream of a GIF image block: codes LSB first, starting with a clear code and ending with
// the end code. The minimum-code-size byte and the 255-byte sub-blocks are the file writer's job.
// Indices are masked to their low `minCodeSize` bits. `minCodeSize` is 2 to 8.
std::vector<std::uint8_t> encode(std::span<const std::uint8_t> indices, int minCodeSize);

} // namespace VelkoCore::LZW
