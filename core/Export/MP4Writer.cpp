#include "MovieWriters.h"

#include "GIF/GIFError.h"
#include "Model/Error.h"
#include "FFmpeg/FFmpegHandles.h"
#include "Render/VideoSource.h"
#include "Storage/AsideFile.h"
#include "Storage/FileIO.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace VelkoCore::Exporter {

namespace {

// Presentation times are counted in 1/6000 s: exact for 10, 12, 15, 20, 24, 25, 30, 50 and 60 fps.
constexpr int timescale = 6000;

struct FormatContextFree {
    void operator()(AVFormatContext* f) const { avformat_free_context(f); }
};
struct IOContextFree {
    void operator()(AVIOContext* io) const
    {
        av_freep(&io->buffer);
        avio_context_free(&io);
    }
};

[[noreturn]] void fail(const std::string& what, int error)
{
    throw VideoError::readerFailed(what + "：" + FFmpeg::errorText(error));
}

// The muxer writes through our own descriptor: no protocol or URL parsing ever sees the path,
// and the aside file stays ours to flush and rename. The first failure of the file itself is
// kept, so that a full disk is reported as the output failing, not as the muxer failing.
struct OutputFile {
    int fd = -1;
    int error = 0; // errno of the first failed write or seek
};

int fileError(OutputFile& file)
{
    const int error = errno != 0 ? errno : EIO;
    if (file.error == 0)
        file.error = error;
    return AVERROR(error);
}

int writePacket(void* opaque, std::uint8_t* data, int size) // FFmpeg 5 declares the data non-const
{
    OutputFile& file = *static_cast<OutputFile*>(opaque);
    if (!writeAll(file.fd, {data, static_cast<std::size_t>(size)}))
        return fileError(file);
    return size;
}

std::int64_t seekFile(void* opaque, std::int64_t offset, int whence)
{
    OutputFile& file = *static_cast<OutputFile*>(opaque);
    if (whence == AVSEEK_SIZE) {
        off_t here = ::lseek(file.fd, 0, SEEK_CUR);
        off_t end = ::lseek(file.fd, 0, SEEK_END);
        ::lseek(file.fd, here, SEEK_SET);
        return end < 0 ? fileError(file) : end;
    }
    off_t result = ::lseek(file.fd, static_cast<off_t>(offset), whence & ~AVSEEK_FORCE);
    return result < 0 ? fileError(file) : result;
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

class MP4Encoder {
public:
    MP4Encoder(int width, int height, int sourceStride, AVRational frameRate, int fd,
               std::filesystem::path destination)
        : width_(width), height_(height), sourceStride_(sourceStride), file_{fd, 0},
          destination_(std::move(destination))
    {
        // The encoder's statistics would land in the middle of the progress line.
        FFmpeg::silenceLog();
        openMuxer();
        openEncoder(frameRate);
        openStream();
        AVDictionary* options = nullptr;
        // Keep the 1/6000 time base in the file rather than the muxer's own choice.
        av_dict_set(&options, "video_track_timescale", "6000", 0);
        int result = avformat_write_header(format_.get(), &options);
        av_dict_free(&options);
        if (result < 0)
            failWriting(result);
        stream_ = format_->streams[0];
    }

    void append(const std::uint8_t* rgba, std::int64_t pts)
    {
        int result = av_frame_make_writable(frame_.get());
        if (result < 0)
            fail("写入失败", result);
        // The stored colours are premultiplied over nothing; the movie shows them on black, so the
        // alpha byte is simply ignored (RGB0).
        const std::uint8_t* planes[1] = {rgba};
        const int strides[1] = {sourceStride_};
        sws_scale(scaler_.get(), planes, strides, 0, height_, frame_->data, frame_->linesize);
        frame_->pts = pts;
        send(frame_.get());
    }

    void finish(std::int64_t end)
    {
        end_ = end;
        send(nullptr);
        writePending(nullptr);
        int result = av_write_trailer(format_.get());
        if (result < 0)
            failWriting(result);
        avio_flush(format_->pb);
        if (format_->pb->error < 0)
            failWriting(format_->pb->error);
    }

private:
    void openMuxer()
    {
        AVFormatContext* format = nullptr;
        int result = avformat_alloc_output_context2(&format, nullptr, "mp4", nullptr);
        if (result < 0 || !format)
            fail("无法创建 MP4", result < 0 ? result : AVERROR(ENOMEM));
        format_.reset(format);
        constexpr int bufferSize = 1 << 16;
        auto* buffer = static_cast<unsigned char*>(av_malloc(bufferSize));
        io_.reset(avio_alloc_context(buffer, bufferSize, 1, &file_, nullptr, writePacket, seekFile));
        if (!io_) {
            av_free(buffer);
            fail("无法创建 MP4", AVERROR(ENOMEM));
        }
        format_->pb = io_.get();
        format_->flags |= AVFMT_FLAG_CUSTOM_IO;
    }

    void openEncoder(AVRational frameRate)
    {
        const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
        if (!codec)
            throw VideoError::readerFailed("没有可用的 H.264 编码器（libx264）");
        codec_.reset(avcodec_alloc_context3(codec));
        AVCodecContext* c = codec_.get();
        c->width = width_;
        c->height = height_;
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        c->time_base = {1, timescale};
        c->framerate = frameRate;
        c->bit_rate = mp4BitRate(width_, height_);
        // The pixels are sRGB; say so, so that players do not guess from the picture size.
        c->color_primaries = AVCOL_PRI_BT709;
        c->color_trc = AVCOL_TRC_IEC61966_2_1;
        c->colorspace = AVCOL_SPC_BT709;
        c->color_range = AVCOL_RANGE_MPEG;
        if (format_->oformat->flags & AVFMT_GLOBALHEADER)
            c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // No B-frames: with them the decoding times lag the presentation times by whole frames,
        // and with frames of unequal length the sample table and the edit list can then not both
        // end at the sum of the durations. The generous bit rate leaves little for them to save.
        c->max_b_frames = 0;
        // High profile, level left to the encoder.
        av_opt_set(c->priv_data, "profile", "high", 0);
        int result = avcodec_open2(c, codec, nullptr);
        if (result < 0)
            fail("无法打开 H.264 编码器", result);

        frame_.reset(av_frame_alloc());
        packet_.reset(av_packet_alloc());
        pending_.reset(av_packet_alloc());
        if (!frame_ || !packet_ || !pending_)
            fail("写入失败", AVERROR(ENOMEM));
        frame_->format = c->pix_fmt;
        frame_->width = width_;
        frame_->height = height_;
        frame_->color_primaries = c->color_primaries;
        frame_->color_trc = c->color_trc;
        frame_->colorspace = c->colorspace;
        frame_->color_range = c->color_range;
        result = av_frame_get_buffer(frame_.get(), 0);
        if (result < 0)
            fail("写入失败", result);

        scaler_.reset(sws_getContext(width_, height_, AV_PIX_FMT_RGB0, width_, height_, AV_PIX_FMT_YUV420P,
                                     SWS_BICUBIC | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INP, nullptr, nullptr,
                                     nullptr));
        if (!scaler_)
            throw VideoError::readerFailed("写入失败");
        // Full-range RGB in, BT.709 limited-range YUV out, matching the tags above.
        sws_setColorspaceDetails(scaler_.get(), sws_getCoefficients(SWS_CS_ITU709), 1,
                                 sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
    }

    void openStream()
    {
        AVStream* stream = avformat_new_stream(format_.get(), nullptr);
        if (!stream)
            fail("无法创建 MP4", AVERROR(ENOMEM));
        stream->time_base = codec_->time_base;
        int result = avcodec_parameters_from_context(stream->codecpar, codec_.get());
        if (result < 0)
            fail("无法创建 MP4", result);
    }

    // One send, then every packet that is ready: EAGAIN and EOF only end the draining.
    void send(const AVFrame* frame)
    {
        int result = avcodec_send_frame(codec_.get(), frame);
        if (result < 0)
            fail("H.264 编码失败", result);
        for (;;) {
            result = avcodec_receive_packet(codec_.get(), packet_.get());
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
                return;
            if (result < 0)
                fail("H.264 编码失败", result);
            packet_->stream_index = 0;
            writePending(packet_.get());
        }
    }

    // A sample's duration in MP4 is the distance to the next sample's decoding time; only the
    // last one is taken from the packet. Each packet is held back until the next arrives, so the
    // last can be stretched to the end of the movie.
    void writePending(AVPacket* next)
    {
        if (pendingValid_) {
            pending_->duration = next ? next->dts - pending_->dts : std::max<std::int64_t>(end_ - pending_->dts, 1);
            av_packet_rescale_ts(pending_.get(), codec_->time_base, stream_->time_base);
            int result = av_interleaved_write_frame(format_.get(), pending_.get());
            pendingValid_ = false;
            if (result < 0)
                failWriting(result);
        }
        if (next) {
            av_packet_move_ref(pending_.get(), next);
            pendingValid_ = true;
        }
    }

    // The file's own failure in the words of every other output ("无法写入「…」：…"); anything
    // else the muxer refused keeps its own.
    [[noreturn]] void failWriting(int result)
    {
        if (file_.error != 0)
            throw MessageError("无法写入「" + destination_.string() + "」：" + systemErrorText(file_.error));
        fail("写入失败", result);
    }

    int width_;
    int height_;
    int sourceStride_;
    OutputFile file_;
    std::filesystem::path destination_;
    std::unique_ptr<AVFormatContext, FormatContextFree> format_;
    std::unique_ptr<AVIOContext, IOContextFree> io_;
    FFmpeg::CodecPtr codec_;
    FFmpeg::FramePtr frame_;
    FFmpeg::PacketPtr packet_;
    FFmpeg::SwsPtr scaler_;
    FFmpeg::PacketPtr pending_;
    bool pendingValid_ = false;
    AVStream* stream_ = nullptr;
    std::int64_t end_ = 0; // the end of the movie in 1/6000 s
};

} // namespace

std::int64_t mp4BitRate(int width, int height)
{
    return std::max<std::int64_t>(8LL * width * height, 1'000'000);
}

void writeMP4(const FrameProvider& frames, const std::filesystem::path& destination, const Progress& progress,
              std::stop_token stop)
{
    // H.264 in 4:2:0 needs even dimensions.
    const int width = frames.width() & ~1;
    const int height = frames.height() & ~1;
    if (width < 2 || height < 2)
        throw VideoError::readerFailed("写入失败");
    const int count = frames.count();
    const std::vector<std::int64_t> pts = presentationTimes(frames);

    AsideFile file(destination);
    int fd = file.handle();
    MP4Encoder encoder(width, height, frames.width() * 4, peakFrameRate(pts), fd, destination);
    std::vector<std::uint8_t> scratch;
    for (int i = 0; i < count; ++i) {
        checkStop(stop);
        auto rgba = frames.rgba(i, scratch);
        if (rgba.size() < static_cast<std::size_t>(frames.width()) * static_cast<std::size_t>(frames.height()) * 4)
            throw GIFError::badFrame(i);
        encoder.append(rgba.data(), pts[static_cast<std::size_t>(i)]);
        if (progress)
            progress(static_cast<double>(i + 1) / count);
    }
    checkStop(stop);
    encoder.finish(pts.back());
    file.commit();
    if (progress && count == 0)
        progress(1);
}

} // namespace VelkoCore::Exporter
