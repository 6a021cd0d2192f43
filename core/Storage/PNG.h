#pragma once

#include "Model/Image.h"

#include <cstdint>
#include <span>
#include <vector>

namespace VelkoCore::PNG {

// Encodes a premultiplied RGBA image as an 8-bit RGBA PNG (straight alpha, as PNG requires).
// Throws MessageError when the image is empty or inconsistent, or libpng fails.
std::vector<std::uint8_t> encode(const RGBAImage& image);

// Decodes the image of a PNG file of any colour type and depth into premultiplied RGBA.
// Throws MessageError for data that is not a readable PNG, or an image too large to hold.
RGBAImage decode(std::span<const std::uint8_t> bytes);

} // namespace VelkoCore::PNG

namespace VelkoCore {
inline std::vector<std::uint8_t> encodePNG(const RGBAImage& image)
{
    return PNG::encode(image);
}
inline RGBAImage decodePNG(std::span<const std::uint8_t> bytes)
{
    return PNG::decode(bytes);
}
} // namespace VelkoCore
