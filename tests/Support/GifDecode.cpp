#include "GifDecode.h"

#include <gif_lib.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace VelkoTest {

namespace {

struct Reader {
    std::span<const std::uint8_t> bytes;
    std::size_t pos = 0;
};

int readBytes(GifFileType* gif, GifByteType* out, int n)
{
    auto* r = static_cast<Reader*>(gif->UserData);
    const std::size_t k = std::min<std::size_t>(static_cast<std::size_t>(n), r->bytes.size() - r->pos);
    std::memcpy(out, r->bytes.data() + r->pos, k);
    r->pos += k;
    return static_cast<int>(k);
}

struct GifCloser {
    void operator()(GifFileType* g) const
    {
        int err = 0;
        DGifCloseFile(g, &err);
    }
};

} // namespace

DecodedGif decodeGif(std::span<const std::uint8_t> bytes)
{
    DecodedGif out;
    Reader reader{bytes};
    int err = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, readBytes, &err));
    if (!gif) {
        ADD_FAILURE() << "DGifOpen: " << GifErrorString(err);
        return out;
    }
    if (DGifSlurp(gif.get()) != GIF_OK) {
        ADD_FAILURE() << "DGifSlurp: " << GifErrorString(gif->Error);
        return out;
    }
    out.width = gif->SWidth;
    out.height = gif->SHeight;
    out.globalTable = gif->SColorMap != nullptr;
    out.globalTableSize = gif->SColorMap ? gif->SColorMap->ColorCount : 0;

    std::vector<std::uint8_t> picture(static_cast<std::size_t>(out.width) * out.height * 3, 0);
    for (int i = 0; i < gif->ImageCount; ++i) {
        const SavedImage& image = gif->SavedImages[i];
        for (int e = 0; e + 1 < image.ExtensionBlockCount; ++e) {
            const ExtensionBlock& b = image.ExtensionBlocks[e];
            const ExtensionBlock& next = image.ExtensionBlocks[e + 1];
            if (b.Function == APPLICATION_EXT_FUNC_CODE && b.ByteCount == 11 &&
                std::memcmp(b.Bytes, "NETSCAPE2.0", 11) == 0 && next.ByteCount == 3 && next.Bytes[0] == 1)
                out.loopCount = next.Bytes[1] | next.Bytes[2] << 8;
        }
        DecodedFrame f;
        f.x = image.ImageDesc.Left;
        f.y = image.ImageDesc.Top;
        f.w = image.ImageDesc.Width;
        f.h = image.ImageDesc.Height;
        GraphicsControlBlock gcb;
        if (DGifSavedExtensionToGCB(gif.get(), i, &gcb) == GIF_OK) {
            f.delay = gcb.DelayTime;
            f.disposal = gcb.DisposalMode;
            if (gcb.TransparentColor != NO_TRANSPARENT_COLOR)
                f.transparent = gcb.TransparentColor;
        }
        const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : gif->SColorMap;
        f.localTable = image.ImageDesc.ColorMap != nullptr;
        f.tableSize = map ? map->ColorCount : 0;
        f.indices.assign(image.RasterBits, image.RasterBits + static_cast<std::size_t>(f.w) * f.h);
        // Disposal 1 and the transparent index: a transparent pixel keeps what was there.
        for (int y = 0; y < f.h; ++y) {
            for (int x = 0; x < f.w; ++x) {
                const int index = f.indices[static_cast<std::size_t>(y) * f.w + x];
                if (f.transparent && index == *f.transparent)
                    continue;
                const int px = f.x + x, py = f.y + y;
                if (px >= out.width || py >= out.height || !map || index >= map->ColorCount) {
                    ADD_FAILURE() << "frame " << i << " pixel outside the screen or its table";
                    continue;
                }
                std::uint8_t* dst = picture.data() + (static_cast<std::size_t>(py) * out.width + px) * 3;
                dst[0] = map->Colors[index].Red;
                dst[1] = map->Colors[index].Green;
                dst[2] = map->Colors[index].Blue;
            }
        }
        f.picture = picture;
        out.frames.push_back(std::move(f));
    }
    return out;
}

std::vector<std::uint8_t> decodeLZWWithGiflib(std::span<const std::uint8_t> stream, int minCodeSize, int w,
                                              int h, bool* ok)
{
    // A minimal GIF87a-style container around the stream, built here byte by byte so that the
    // check does not lean on our own writer.
    std::vector<std::uint8_t> file = {'G', 'I', 'F', '8', '9', 'a'};
    auto u16 = [&](int v) {
        file.push_back(static_cast<std::uint8_t>(v & 0xFF));
        file.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    const int bits = std::max(1, minCodeSize);
    u16(w);
    u16(h);
    file.push_back(static_cast<std::uint8_t>(0xF0 | (bits - 1)));
    file.push_back(0);
    file.push_back(0);
    for (int i = 0; i < (1 << bits); ++i)
        file.insert(file.end(), 3, static_cast<std::uint8_t>(i));
    file.push_back(0x2C);
    u16(0);
    u16(0);
    u16(w);
    u16(h);
    file.push_back(0);
    file.push_back(static_cast<std::uint8_t>(minCodeSize));
    for (std::size_t pos = 0; pos < stream.size(); pos += 255) {
        const std::size_t n = std::min<std::size_t>(255, stream.size() - pos);
        file.push_back(static_cast<std::uint8_t>(n));
        file.insert(file.end(), stream.begin() + static_cast<std::ptrdiff_t>(pos),
                    stream.begin() + static_cast<std::ptrdiff_t>(pos + n));
    }
    file.push_back(0);
    file.push_back(0x3B);

    *ok = false;
    Reader reader{file};
    int err = 0;
    std::unique_ptr<GifFileType, GifCloser> gif(DGifOpen(&reader, readBytes, &err));
    if (!gif || DGifSlurp(gif.get()) != GIF_OK || gif->ImageCount != 1)
        return {};
    *ok = true;
    const SavedImage& image = gif->SavedImages[0];
    return {image.RasterBits, image.RasterBits + static_cast<std::size_t>(w) * h};
}

std::array<int, 3> firstFrameMean(const std::filesystem::path& path)
{
    int error = 0;
    GifFileType* file = DGifOpenFileName(path.c_str(), &error);
    std::array<int, 3> mean{-1, -1, -1};
    if (!file)
        return mean;
    if (DGifSlurp(file) == GIF_OK && file->ImageCount > 0) {
        const SavedImage& image = file->SavedImages[0];
        const ColorMapObject* map = image.ImageDesc.ColorMap ? image.ImageDesc.ColorMap : file->SColorMap;
        const long count = long(image.ImageDesc.Width) * image.ImageDesc.Height;
        long sum[3] = {0, 0, 0};
        for (long i = 0; i < count; ++i) {
            const GifColorType c = map->Colors[image.RasterBits[i]];
            sum[0] += c.Red, sum[1] += c.Green, sum[2] += c.Blue;
        }
        for (int k = 0; k < 3; ++k)
            mean[k] = int(sum[k] / std::max(count, 1L));
    }
    DGifCloseFile(file, &error);
    return mean;
}

} // namespace VelkoTest
