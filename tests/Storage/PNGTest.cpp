#include "Storage/PNG.h"

#include "Model/Error.h"

#include <cairo.h>
#include <gtest/gtest.h>

#include <cstring>

using namespace VelkoCore;

namespace {

// A 3×2 image in premultiplied RGBA covering opaque, half and zero alpha.
RGBAImage sample()
{
    RGBAImage image;
    image.width = 3;
    image.height = 2;
    image.pixels = {
        255, 0,  0,  255, /* red */ 0,     128, 0,  128, /* half green */ 0, 0, 0, 0, /* clear */
        10,  20, 30, 255, /* opaque */ 64, 32,  16, 64,  /* quarter */ 1,    1, 1, 1,
    };
    return image;
}

struct Reader {
    const std::vector<std::uint8_t>& bytes;
    std::size_t offset = 0;
};

cairo_status_t readChunk(void* closure, unsigned char* data, unsigned int length)
{
    auto* reader = static_cast<Reader*>(closure);
    if (reader->offset + length > reader->bytes.size())
        return CAIRO_STATUS_READ_ERROR;
    std::memcpy(data, reader->bytes.data() + reader->offset, length);
    reader->offset += length;
    return CAIRO_STATUS_SUCCESS;
}

} // namespace

TEST(PNGTest, EncodedImageReadsBackInAnIndependentDecoder)
{
    const RGBAImage image = sample();
    const std::vector<std::uint8_t> png = PNG::encode(image);
    Reader reader{png};
    cairo_surface_t* surface = cairo_image_surface_create_from_png_stream(readChunk, &reader);
    ASSERT_EQ(cairo_surface_status(surface), CAIRO_STATUS_SUCCESS);
    ASSERT_EQ(cairo_image_surface_get_width(surface), 3);
    ASSERT_EQ(cairo_image_surface_get_height(surface), 2);
    const unsigned char* data = cairo_image_surface_get_data(surface);
    const int stride = cairo_image_surface_get_stride(surface);
    for (int y = 0; y < 2; ++y)
        for (int x = 0; x < 3; ++x) {
            // Cairo holds premultiplied native-endian ARGB: bytes B, G, R, A on x86.
            const unsigned char* c = data + y * stride + x * 4;
            const std::uint8_t* p = &image.pixels[(y * 3 + x) * 4];
            SCOPED_TRACE(testing::Message() << x << "," << y);
            EXPECT_EQ(c[3], p[3]);
            EXPECT_NEAR(c[2], p[0], 1);
            EXPECT_NEAR(c[1], p[1], 1);
            EXPECT_NEAR(c[0], p[2], 1);
        }
    cairo_surface_destroy(surface);
}

TEST(PNGTest, DecodePremultipliesAndRoundTrips)
{
    const RGBAImage image = sample();
    const RGBAImage back = PNG::decode(PNG::encode(image));
    ASSERT_EQ(back.width, 3);
    ASSERT_EQ(back.height, 2);
    ASSERT_EQ(back.pixels.size(), image.pixels.size());
    for (std::size_t i = 0; i < image.pixels.size(); ++i)
        EXPECT_NEAR(back.pixels[i], image.pixels[i], 1) << i;
    // Fully opaque and fully clear pixels survive exactly.
    EXPECT_EQ(std::vector<std::uint8_t>(back.pixels.begin(), back.pixels.begin() + 4),
              (std::vector<std::uint8_t>{255, 0, 0, 255}));
    EXPECT_EQ(back.pixels[11], 0);
}

TEST(PNGTest, RefusesBadInput)
{
    const std::vector<std::uint8_t> png = PNG::encode(sample());
    const std::vector<std::uint8_t> truncated(png.begin(), png.begin() + static_cast<long>(png.size() / 2));
    EXPECT_THROW(PNG::decode(truncated), Error);
    EXPECT_THROW(PNG::decode(std::vector<std::uint8_t>{}), Error);
    EXPECT_THROW(PNG::decode(std::vector<std::uint8_t>(100, 7)), Error);
    EXPECT_THROW(PNG::encode(RGBAImage{}), Error);
    RGBAImage short_ = sample();
    short_.pixels.resize(5);
    EXPECT_THROW(PNG::encode(short_), Error);
}
