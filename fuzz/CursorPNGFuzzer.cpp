// Cursor pictures are read from a bundle's "cursors" folder, which anyone may have edited: the PNG
// decoder may refuse the bytes with our error, never crash; what it accepts must be a whole
// premultiplied image (no colour above its alpha) that the encoder writes and reads back at the
// same size.
#include "Storage/PNG.h"

#include "Model/Error.h"

#include <zlib.h>

#include <cstdlib>
#include <vector>

using namespace VelkoCore;

namespace {

// Mutated bytes nearly always break a chunk's CRC, and libpng then stops before parsing it: the
// CRCs are made right first, so the fuzzer's changes reach the headers and the image data.
std::vector<std::uint8_t> withRightCRCs(const std::uint8_t* data, std::size_t size)
{
    std::vector<std::uint8_t> bytes(data, data + size);
    std::size_t at = 8; // after the signature
    while (at + 12 <= bytes.size()) {
        const std::uint32_t length = std::uint32_t(bytes[at]) << 24 | std::uint32_t(bytes[at + 1]) << 16 |
                                     std::uint32_t(bytes[at + 2]) << 8 | bytes[at + 3];
        if (length > bytes.size() - at - 12)
            break;
        const std::uint8_t* typeAndData = &bytes[at + 4];
        const std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0, typeAndData, length + 4));
        std::uint8_t* out = &bytes[at + 8 + length];
        out[0] = std::uint8_t(crc >> 24);
        out[1] = std::uint8_t(crc >> 16);
        out[2] = std::uint8_t(crc >> 8);
        out[3] = std::uint8_t(crc);
        at += 12 + length;
    }
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::vector<std::uint8_t> bytes = withRightCRCs(data, size);
    RGBAImage image;
    try {
        image = PNG::decode(bytes);
    } catch (const Error& error) {
        if (error.message().empty())
            std::abort();
        return 0;
    }
    if (image.width <= 0 || image.height <= 0 ||
        image.pixels.size() != static_cast<std::size_t>(image.width) * image.height * 4)
        std::abort();
    for (std::size_t i = 0; i < image.pixels.size(); i += 4)
        if (image.pixels[i] > image.pixels[i + 3] || image.pixels[i + 1] > image.pixels[i + 3] ||
            image.pixels[i + 2] > image.pixels[i + 3])
            std::abort();
    const RGBAImage back = PNG::decode(PNG::encode(image));
    if (back.width != image.width || back.height != image.height)
        std::abort();
    return 0;
}
