#include "Export/WebPWriter.h"

#include "Export/ExportError.h"
#include "Model/Error.h"

#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace VelkoCore::Exporter {

namespace {

struct AnimEncoderDelete {
    void operator()(WebPAnimEncoder* encoder) const { WebPAnimEncoderDelete(encoder); }
};

std::string encoderMessage(WebPAnimEncoder* encoder)
{
    const char* reason = encoder ? WebPAnimEncoderGetError(encoder) : nullptr;
    return std::string("WebP 编码失败") + (reason && *reason ? std::string("：") + reason : std::string());
}

// A frame start in whole milliseconds, as the animation encoder takes it.
int milliseconds(double seconds)
{
    const double ms = std::round(seconds * 1000);
    if (!(ms >= 0))
        return 0;
    return ms >= std::numeric_limits<int>::max() ? std::numeric_limits<int>::max() : static_cast<int>(ms);
}

// The per-channel difference libwebp's animation encoder treats as no change at a lossy quality
// (its QualityToMaxDiff): 4 at 80, 1 at 100.
int unchangedTolerance(float quality)
{
    const double root = std::sqrt(quality / 100.0);
    return static_cast<int>(std::lround(31 * (1 - root) + root));
}

} // namespace

WebPQuality webpQuality(double quality)
{
    if (std::isnan(quality))
        return {false, 0};
    if (quality >= 1)
        return {true, 100};
    return {false, static_cast<float>(std::clamp(quality, 0.0, 1.0) * 100)};
}

struct WebPAnimation::State {
    int width = 0;
    int height = 0;
    WebPConfig config{};
    std::unique_ptr<WebPAnimEncoder, AnimEncoderDelete> encoder;
    WebPPicture picture{}; // zeroed: freed on the way out even if its initialisation failed
    std::vector<std::uint8_t> straight;
    // Lossy only: what the encoder was last given. The encoder leaves out pixels that moved by
    // no more than `tolerance` since the frame before, and then compares the next frame with the
    // new values, so a slow fade or a turning gradient creeps by unseen for ever while the picture
    // stays as it was (blocks of the old frame, seconds later). Holding each such pixel at the value
    // last given instead makes the drift add up until it shows and is encoded.
    std::vector<std::uint8_t> given;
    int tolerance = 0;
    double elapsed = 0; // seconds of the frames added so far
    int frames = 0;

    ~State() { WebPPictureFree(&picture); }
};

WebPAnimation::WebPAnimation(int width, int height, double quality, std::int64_t loopCount)
    : state_(std::make_unique<State>())
{
    State& s = *state_;
    s.width = width;
    s.height = height;
    if (!WebPPictureInit(&s.picture))
        throw MessageError("WebP 编码失败：libwebp 版本不符");
    WebPAnimEncoderOptions options;
    if (!WebPAnimEncoderOptionsInit(&options) || !WebPConfigInit(&s.config))
        throw MessageError("WebP 编码失败：libwebp 版本不符");
    if (width <= 0 || height <= 0 || width > WEBP_MAX_DIMENSION || height > WEBP_MAX_DIMENSION)
        throw ExportError::noFrames();
    options.anim_params.loop_count = static_cast<int>(std::clamp<std::int64_t>(loopCount, 0, 65535));
    options.anim_params.bgcolor = 0xFF000000; // opaque black: our frames cover the canvas

    const WebPQuality q = webpQuality(quality);
    s.config.lossless = q.lossless ? 1 : 0;
    s.config.quality = q.quality;
    // Method 2 of 0…6: 3 and above cost two to three times the time for about 5 % fewer bytes,
    // which would make a WebP much slower to export than the GIF of the same recording.
    s.config.method = 2;
    s.config.thread_level = 1;
    if (!q.lossless)
        s.tolerance = unchangedTolerance(q.quality);
    if (!WebPValidateConfig(&s.config))
        throw MessageError("WebP 编码失败：设置无效");

    s.encoder.reset(WebPAnimEncoderNew(width, height, &options));
    if (!s.encoder)
        throw MessageError("WebP 编码失败：内存不足");
    s.picture.use_argb = 1;
    s.picture.width = width;
    s.picture.height = height;
}

WebPAnimation::~WebPAnimation() = default;

void WebPAnimation::add(std::span<const std::uint8_t> rgba, double seconds)
{
    State& s = *state_;
    const std::size_t bytes = static_cast<std::size_t>(s.width) * static_cast<std::size_t>(s.height) * 4;
    if (rgba.size() < bytes)
        throw ExportError::badFrame(s.frames);
    // libwebp takes straight alpha; rendered frames are premultiplied (opaque ones are the same).
    const std::uint8_t* pixels = rgba.data();
    bool opaque = true;
    for (std::size_t i = 3; i < bytes; i += 4)
        if (rgba[i] != 255) {
            opaque = false;
            break;
        }
    if (!opaque) {
        s.straight.assign(rgba.begin(), rgba.begin() + static_cast<std::ptrdiff_t>(bytes));
        for (std::size_t i = 0; i < bytes; i += 4) {
            const unsigned a = s.straight[i + 3];
            for (int c = 0; c < 3; ++c)
                s.straight[i + c] =
                    a == 0
                        ? 0
                        : static_cast<std::uint8_t>(std::min(255u, (s.straight[i + c] * 255u + a / 2) / a));
        }
        pixels = s.straight.data();
    }
    if (s.tolerance > 0) {
        if (s.given.empty()) {
            s.given.assign(pixels, pixels + bytes);
        } else {
            const int t = s.tolerance;
            std::uint8_t* given = s.given.data();
            for (std::size_t i = 0; i < bytes; i += 4) {
                const std::uint8_t* p = pixels + i;
                if (p[3] != given[i + 3] || std::abs(p[0] - given[i]) > t ||
                    std::abs(p[1] - given[i + 1]) > t || std::abs(p[2] - given[i + 2]) > t)
                    std::memcpy(given + i, p, 4);
            }
        }
        pixels = s.given.data();
    }
    if (!WebPPictureImportRGBA(&s.picture, pixels, s.width * 4))
        throw MessageError("WebP 编码失败：内存不足");
    if (!WebPAnimEncoderAdd(s.encoder.get(), &s.picture, milliseconds(s.elapsed), &s.config))
        throw MessageError(encoderMessage(s.encoder.get()));
    s.elapsed += std::isfinite(seconds) && seconds > 0 ? seconds : 0;
    ++s.frames;
}

std::vector<std::uint8_t> WebPAnimation::finish()
{
    State& s = *state_;
    if (s.frames == 0)
        throw ExportError::noFrames();
    // The end of the last frame: its duration is the time to this mark.
    if (!WebPAnimEncoderAdd(s.encoder.get(), nullptr, milliseconds(s.elapsed), nullptr))
        throw MessageError(encoderMessage(s.encoder.get()));
    WebPData data;
    WebPDataInit(&data);
    if (!WebPAnimEncoderAssemble(s.encoder.get(), &data))
        throw MessageError(encoderMessage(s.encoder.get()));
    std::vector<std::uint8_t> out(data.bytes, data.bytes + data.size);
    WebPDataClear(&data);
    return out;
}

} // namespace VelkoCore::Exporter
