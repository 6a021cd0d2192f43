// Decodes an animated WebP with libwebp's own animation decoder (libwebpdemux) and writes its
// frames as raw RGB at a constant rate to standard output, for FFmpeg to read: FFmpeg cannot
// decode animated WebP itself. Each tick n shows the frame on screen at (n + 0.5) / fps, so
// frame starts rounded to whole milliseconds do not shift the pairing with a reference.
//
//     velko_webp_frames IN.webp FPS | ffmpeg -f rawvideo -pix_fmt rgb24 -s WxH -r FPS -i - ...
//
// Standard error gets one line: width height frames total-ms loop-count.
#include <webp/demux.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: velko_webp_frames IN.webp FPS\n");
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    const std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const double fps = std::atof(argv[2]);
    WebPData data{reinterpret_cast<const std::uint8_t*>(file.data()), file.size()};
    WebPAnimDecoderOptions options;
    WebPAnimDecoderOptionsInit(&options);
    options.color_mode = MODE_RGBA;
    WebPAnimDecoder* decoder = WebPAnimDecoderNew(&data, &options);
    if (!decoder || !(fps > 0)) {
        std::fprintf(stderr, "%s: not an animated WebP\n", argv[1]);
        return 1;
    }
    WebPAnimInfo info;
    WebPAnimDecoderGetInfo(decoder, &info);
    const std::size_t pixels = static_cast<std::size_t>(info.canvas_width) * info.canvas_height;
    std::vector<std::uint8_t> shown(pixels * 4), rgb(pixels * 3);
    int shownEnd = 0; // ms at which `shown` gives way to the next frame
    int frames = 0;
    std::uint8_t* buffer = nullptr;
    int timestamp = 0;
    bool more = WebPAnimDecoderGetNext(decoder, &buffer, &timestamp);
    if (more) {
        std::copy(buffer, buffer + pixels * 4, shown.begin());
        shownEnd = timestamp;
        ++frames;
        more = WebPAnimDecoderHasMoreFrames(decoder);
    }
    for (long n = 0;; ++n) {
        const double at = (static_cast<double>(n) + 0.5) * 1000 / fps;
        while (at >= shownEnd && more) {
            WebPAnimDecoderGetNext(decoder, &buffer, &timestamp);
            std::copy(buffer, buffer + pixels * 4, shown.begin());
            shownEnd = timestamp;
            ++frames;
            more = WebPAnimDecoderHasMoreFrames(decoder);
        }
        if (at >= shownEnd)
            break;
        for (std::size_t i = 0; i < pixels; ++i)
            for (int c = 0; c < 3; ++c)
                rgb[i * 3 + c] = shown[i * 4 + c];
        if (std::fwrite(rgb.data(), 1, rgb.size(), stdout) != rgb.size())
            return 1;
    }
    std::fprintf(stderr, "%u %u %d %d %u\n", info.canvas_width, info.canvas_height, frames, shownEnd,
                 info.loop_count);
    WebPAnimDecoderDelete(decoder);
    return 0;
}
