#include "PNG.h"

#include "Model/Error.h"

#include <png.h>

#include <cstring>
#include <memory>

namespace VelkoCore::PNG {

namespace {

// Larger pictures are refused before allocating: cursors and thumbnails are small, and a corrupt
// header must not make us reserve gigabytes.
constexpr std::uint64_t maxPixels = 64ull * 1024 * 1024;

struct ImageFree {
    void operator()(png_image* image) const { png_image_free(image); }
};
using ImageGuard = std::unique_ptr<png_image, ImageFree>;

std::string reason(const png_image& image)
{
    return image.message[0] ? image.message : "未知错误";
}

} // namespace

std::vector<std::uint8_t> encode(const RGBAImage& image)
{
    if (image.empty() || image.pixels.size() < static_cast<std::size_t>(image.width) * image.height * 4)
        throw MessageError("无法编码 PNG：图像为空或数据不完整");

    // Un-premultiply with rounding: the stored colour c·a/255 becomes c again, within one step.
    const std::size_t count = static_cast<std::size_t>(image.width) * image.height;
    std::vector<std::uint8_t> straight(count * 4);
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint8_t* p = &image.pixels[i * 4];
        std::uint8_t* q = &straight[i * 4];
        unsigned a = p[3];
        q[3] = p[3];
        for (int k = 0; k < 3; ++k)
            q[k] = a == 0 ? 0 : static_cast<std::uint8_t>(std::min(255u, (p[k] * 255u + a / 2) / a));
    }

    png_image info;
    std::memset(&info, 0, sizeof info);
    info.version = PNG_IMAGE_VERSION;
    info.width = static_cast<png_uint_32>(image.width);
    info.height = static_cast<png_uint_32>(image.height);
    info.format = PNG_FORMAT_RGBA;
    ImageGuard guard(&info);

    // Written once into a buffer of libpng's worst-case size: asking for the exact size first
    // would compress the whole image twice.
    png_alloc_size_t size = PNG_IMAGE_PNG_SIZE_MAX(info);
    std::vector<std::uint8_t> out(size);
    if (!png_image_write_to_memory(&info, out.data(), &size, 0, straight.data(), 0, nullptr))
        throw MessageError("无法编码 PNG：" + reason(info));
    out.resize(size);
    return out;
}

RGBAImage decode(std::span<const std::uint8_t> bytes)
{
    png_image info;
    std::memset(&info, 0, sizeof info);
    info.version = PNG_IMAGE_VERSION;
    ImageGuard guard(&info);
    if (!png_image_begin_read_from_memory(&info, bytes.data(), bytes.size()))
        throw MessageError("无法解码 PNG：" + reason(info));
    if (info.width == 0 || info.height == 0 ||
        static_cast<std::uint64_t>(info.width) * info.height > maxPixels)
        throw MessageError("无法解码 PNG：图像过大");

    info.format = PNG_FORMAT_RGBA;
    RGBAImage image;
    image.width = static_cast<int>(info.width);
    image.height = static_cast<int>(info.height);
    image.pixels.resize(PNG_IMAGE_SIZE(info));
    if (!png_image_finish_read(&info, nullptr, image.pixels.data(), 0, nullptr))
        throw MessageError("无法解码 PNG：" + reason(info));

    for (std::size_t i = 0; i + 3 < image.pixels.size(); i += 4) {
        unsigned a = image.pixels[i + 3];
        if (a == 255)
            continue;
        for (int k = 0; k < 3; ++k)
            image.pixels[i + k] = static_cast<std::uint8_t>((image.pixels[i + k] * a + 127) / 255);
    }
    return image;
}

} // namespace VelkoCore::PNG
