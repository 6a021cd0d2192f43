#include "MovieWriters.h"

#include "Export/ExportError.h"
#include "Media/FFmpegHandles.h"
#include "Media/MovieEncoder.h"
#include "Media/VideoSource.h"
#include "Model/Error.h"
#include "Storage/AsideFile.h"
#include "Storage/FileIO.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace VelkoCore::Exporter {

namespace {

// Presentation times are counted in 1/6000 s: exact for 10, 12, 15, 20, 24, 25, 30, 50 and 60 fps.
constexpr int timescale = 6000;

[[noreturn]] void fail(const std::string& what, int error)
{
    throw ExportError::writerFailed(what + "：" + FFmpeg::errorText(error));
}

// Frame i starts at the rounded sum of the durations before it; rounding the running sum, not
// each duration, keeps the total exact. Times that would not increase are nudged one tick on,
// since the encoder refuses equal timestamps.
std::vector<std::int64_t> presentationTimes(const FrameProvider& frames)
{
    std::vector<std::int64_t> pts;
    pts.reserve(static_cast<std::size_t>(frames.count()) + 1);
    double t = 0;
    for (int i = 0; i <= frames.count(); ++i) {
        std::int64_t tick = std::llround(t * timescale);
        if (!pts.empty() && tick <= pts.back())
            tick = pts.back() + 1;
        pts.push_back(tick);
        if (i < frames.count())
            t += frames.duration(i);
    }
    return pts; // one more entry than frames: the end of the movie
}

// The encoder's level is chosen from the macroblock rate, so it is told the fastest rate the
// frames actually play at; the timestamps stay what they are.
AVRational peakFrameRate(const std::vector<std::int64_t>& pts)
{
    std::int64_t shortest = timescale;
    for (std::size_t i = 1; i < pts.size(); ++i)
        shortest = std::min(shortest, pts[i] - pts[i - 1]);
    shortest = std::max<std::int64_t>(shortest, timescale / 120);
    return av_d2q(static_cast<double>(timescale) / static_cast<double>(shortest), 6000);
}

// H.264 High profile, level left to the encoder, at the export's bit rate.
FFmpeg::MovieEncoder::Codec h264(int width, int height)
{
    return {"libx264", [width, height](AVCodecContext& c, AVDictionary*&) {
                c.bit_rate = mp4BitRate(width, height);
                av_opt_set(c.priv_data, "profile", "high", 0);
            }};
}

// The encoding layer's failures in the words of an MP4 export; the file's own failure in the words
// of every other output ("无法写入「…」：…").
[[noreturn]] void fail(const FFmpeg::EncodingError& error, const std::filesystem::path& destination)
{
    using Step = FFmpeg::EncodingError::Step;
    switch (error.step()) {
    case Step::createMuxer:
        fail("无法创建 MP4", error.code());
    case Step::findEncoder:
        throw ExportError::writerFailed("没有可用的 H.264 编码器（libx264）");
    case Step::openEncoder:
        fail("无法打开 H.264 编码器", error.code());
    case Step::convert:
        throw ExportError::writerFailed("写入失败");
    case Step::encode:
        fail("H.264 编码失败", error.code());
    case Step::writeHeader:
    case Step::write:
        if (error.fileError() != 0)
            throw MessageError("无法写入「" + destination.string() + "」：" +
                               systemErrorText(error.fileError()));
        break;
    case Step::allocate:
    case Step::picture:
        break;
    }
    fail("写入失败", error.code());
}

} // namespace

std::int64_t mp4BitRate(int width, int height)
{
    return std::max<std::int64_t>(8LL * width * height, 1'000'000);
}

std::int64_t writeMP4(const FrameProvider& frames, const std::filesystem::path& destination,
                      const Progress& progress, std::stop_token stop)
{
    // H.264 in 4:2:0 needs even dimensions.
    const int width = frames.width() & ~1;
    const int height = frames.height() & ~1;
    if (width < 2 || height < 2)
        throw ExportError::writerFailed("写入失败");
    const int count = frames.count();
    const std::vector<std::int64_t> pts = presentationTimes(frames);

    AsideFile file(destination);
    FFmpeg::MovieEncoder::Settings settings;
    settings.muxer = "mp4";
    settings.fd = file.handle();
    settings.width = width;
    settings.height = height;
    settings.timeBase = {1, timescale};
    settings.frameRate = peakFrameRate(pts);
    // The stored colours are premultiplied over nothing; the movie shows them on black, so the
    // alpha byte is simply ignored (RGB0).
    settings.input = AV_PIX_FMT_RGB0;
    settings.scaleFlags = SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP;
    // Keep the 1/6000 time base in the file rather than the muxer's own choice.
    settings.muxerOptions = {{"video_track_timescale", std::to_string(timescale)}};
    const FFmpeg::MovieEncoder::Codec codecs[] = {h264(width, height)};
    try {
        FFmpeg::MovieEncoder encoder(settings, codecs);
        std::vector<std::uint8_t> scratch;
        for (int i = 0; i < count; ++i) {
            checkStop(stop);
            auto rgba = frames.rgba(i, scratch);
            if (rgba.size() <
                static_cast<std::size_t>(frames.width()) * static_cast<std::size_t>(frames.height()) * 4)
                throw ExportError::badFrame(i);
            encoder.append(rgba.data(), frames.width() * 4, pts[static_cast<std::size_t>(i)]);
            if (progress)
                progress(static_cast<double>(i + 1) / count);
        }
        checkStop(stop);
        encoder.finish(pts.back());
    } catch (const FFmpeg::EncodingError& error) {
        fail(error, destination);
    }
    const std::int64_t size = file.commit();
    if (progress && count == 0)
        progress(1);
    return size;
}

} // namespace VelkoCore::Exporter
