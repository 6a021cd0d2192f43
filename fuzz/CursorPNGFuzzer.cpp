// Cursor pictures are read from a bundle's "cursors" folder, which anyone may have edited: the PNG
// decoder may refuse the bytes with our error, never crash; what it accepts must be a whole
// premultiplied image (no colour above its alpha) that the encoder writes and reads back at the
// same size.
#include "Storage/PNG.h"

#include "Model/Error.h"

#include <cstdlib>

using namespace VelkoCore;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    RGBAImage image;
    try {
        image = PNG::decode(std::span(data, size));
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
