#include "MovieWriter.h"

#include "RecordingTypes.h"

#include "FFmpeg/FFmpegHandles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <sched.h>

#include <cmath>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

namespace VelkoCapture {

namespace {

constexpr AVRational movieTimeBase{1, 600000};

struct FormatContextFree {
    void operator()(AVFormatContext* f) const
    {
        if (f->pb)
            avio_closep(&f->pb);
        avformat_free_context(f);
    }
};

std::int64_t ticks(double seconds)
{
    return std::llround(seconds * movieTimeBase.den);
}

// libx265 pins its worker threads to every processor of the NUMA node, which escapes a CPU set
// given with taskset or sched_setaffinity; put every thread of the process back inside it.
void restoreAffinity(const cpu_set_t& allowed)
{
    std::error_code error;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", error)) {
        const pid_t tid = pid_t(std::strtol(task.path().filename().c_str(), nullptr, 10));
        if (tid > 0)
            sched_setaffinity(tid, sizeof allowed, &allowed);
    }
}

// An encoder for the codec opened at the size, or nothing when it cannot take it.
VelkoCore::FFmpeg::CodecPtr openEncoder(MovieCodec codec, int width, int height,
                                                              int fps, bool globalHeader)
{
    const AVCodec* encoder = avcodec_find_encoder_by_name(codec == MovieCodec::hevc ? "libx265" : "libx264");
    if (!encoder)
        return nullptr;
    VelkoCore::FFmpeg::CodecPtr ctx(avcodec_alloc_context3(encoder));
    ctx->width = width;
    ctx->height = height;
    ctx->pix_fmt = AV_PIX_FMT_YUV420P;
    ctx->time_base = movieTimeBase;
    ctx->framerate = AVRational{std::max(fps, 1), 1};
    ctx->gop_size = std::max(fps, 1) * 2;
    ctx->max_b_frames = 0; // no frame reordering: every packet is ready when its frame is
    ctx->color_primaries = AVCOL_PRI_BT709;
    ctx->color_trc = AVCOL_TRC_IEC61966_2_1;
    ctx->colorspace = AVCOL_SPC_BT709;
    ctx->color_range = AVCOL_RANGE_MPEG;
    if (globalHeader)
        ctx->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    AVDictionary* options = nullptr;
    if (codec == MovieCodec::hevc) {
        // Constant quality near the top of the scale; the fastest preset is the one that
        // keeps pace with a live screen.
        av_dict_set(&options, "preset", "ultrafast", 0);
        av_dict_set(&options, "tune", "zerolatency", 0);
        av_dict_set(&options, "crf", "20", 0);
        av_dict_set(&options, "x265-params", "log-level=error:bframes=0", 0);
        ctx->codec_tag = MKTAG('h', 'v', 'c', '1');
    } else {
        ctx->bit_rate = std::int64_t(width) * height * 12;
        av_dict_set(&options, "preset", "ultrafast", 0);
        av_dict_set(&options, "tune", "zerolatency", 0);
    }
    cpu_set_t allowed;
    const bool haveMask = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    const int status = avcodec_open2(ctx.get(), encoder, &options);
    av_dict_free(&options);
    if (status < 0)
        return nullptr;
    if (haveMask && codec == MovieCodec::hevc)
        restoreAffinity(allowed);
    return ctx;
}

} // namespace

struct MovieWriter::Impl {
    std::filesystem::path url;
    int width = 0;
    int height = 0;
    MovieCodec codec = MovieCodec::hevc;
    std::unique_ptr<AVFormatContext, FormatContextFree> format;
    VelkoCore::FFmpeg::CodecPtr encoder;
    AVStream* stream = nullptr;
    VelkoCore::FFmpeg::SwsPtr scaler;
    VelkoCore::FFmpeg::FramePtr picture;
    VelkoCore::FFmpeg::PacketPtr packet;
    // A packet's duration is known only once the next one arrives, so one is held back.
    VelkoCore::FFmpeg::PacketPtr held;

    struct Item {
        std::vector<std::uint8_t> bgra;
        double seconds = 0;
    };
    mutable std::mutex lock;
    std::condition_variable wake;
    std::deque<Item> queue;
    std::vector<std::vector<std::uint8_t>> spare; // buffers reused, so frames cost no allocation
    bool closing = false;
    bool aborted = false;
    std::optional<std::string> failure;
    std::thread thread;
    bool finished = false;

    void fail(const std::string& text)
    {
        std::lock_guard guard(lock);
        if (!failure)
            failure = text;
    }

    void run()
    {
        for (;;) {
            Item item;
            {
                std::unique_lock guard(lock);
                wake.wait(guard, [&] { return !queue.empty() || closing || aborted; });
                if (aborted || (queue.empty() && closing))
                    return;
                item = std::move(queue.front());
                queue.pop_front();
            }
            encode(item);
            std::lock_guard guard(lock);
            spare.push_back(std::move(item.bgra));
            wake.notify_all();
        }
    }

    bool hasFailed() const
    {
        std::lock_guard guard(lock);
        return failure.has_value();
    }

    void encode(const Item& item)
    {
        if (hasFailed())
            return;
        int status = av_frame_make_writable(picture.get());
        if (status < 0)
            return fail(VelkoCore::FFmpeg::errorText(status));
        const std::uint8_t* source[1] = {item.bgra.data()};
        const int sourceStride[1] = {width * 4};
        sws_scale(scaler.get(), source, sourceStride, 0, height, picture->data, picture->linesize);
        picture->pts = ticks(item.seconds);
        status = avcodec_send_frame(encoder.get(), picture.get());
        if (status < 0)
            return fail(VelkoCore::FFmpeg::errorText(status));
        drain();
    }

    // Moves every packet the encoder has ready into the file.
    void drain()
    {
        for (;;) {
            const int status = avcodec_receive_packet(encoder.get(), packet.get());
            if (status == AVERROR(EAGAIN) || status == AVERROR_EOF)
                return;
            if (status < 0)
                return fail(VelkoCore::FFmpeg::errorText(status));
            packet->stream_index = stream->index;
            av_packet_rescale_ts(packet.get(), encoder->time_base, stream->time_base);
            if (held->data) {
                held->duration = std::max<std::int64_t>(1, packet->pts - held->pts);
                if (!writeHeld())
                    return;
            }
            av_packet_move_ref(held.get(), packet.get());
        }
    }

    bool writeHeld()
    {
        const int status = av_interleaved_write_frame(format.get(), held.get());
        av_packet_unref(held.get());
        if (status < 0) {
            fail(VelkoCore::FFmpeg::errorText(status));
            return false;
        }
        return true;
    }

    void stopThread()
    {
        if (thread.joinable())
            thread.join();
    }
};

MovieWriter::MovieWriter(const std::filesystem::path& url, int width, int height, int fps,
                         const std::vector<MovieCodec>& codecs)
    : impl_(std::make_unique<Impl>())
{
    // The encoders' banners and the muxer's notes would land in the user's terminal.
    static std::once_flag quiet;
    std::call_once(quiet, [] { av_log_set_level(AV_LOG_ERROR); });
    Impl& m = *impl_;
    m.url = url;
    m.width = width;
    m.height = height;
    std::error_code ignored;
    std::filesystem::remove(url, ignored);

    AVFormatContext* raw = nullptr;
    int status = avformat_alloc_output_context2(&raw, nullptr, "mov", url.c_str());
    if (status < 0 || !raw)
        throw VelkoCore::MessageError("无法创建视频文件：" + VelkoCore::FFmpeg::errorText(status));
    m.format.reset(raw);
    const bool globalHeader = m.format->oformat->flags & AVFMT_GLOBALHEADER;
    for (MovieCodec codec : codecs) {
        m.encoder = openEncoder(codec, width, height, fps, globalHeader);
        if (m.encoder) {
            m.codec = codec;
            break;
        }
    }
    if (!m.encoder)
        throw RecorderError::writer("不支持的视频尺寸 " + std::to_string(width) + "×" +
                                    std::to_string(height));

    m.stream = avformat_new_stream(m.format.get(), nullptr);
    m.stream->time_base = movieTimeBase;
    avcodec_parameters_from_context(m.stream->codecpar, m.encoder.get());
    m.stream->codecpar->codec_tag = m.encoder->codec_tag;
    status = avio_open(&m.format->pb, url.c_str(), AVIO_FLAG_WRITE);
    if (status < 0)
        throw RecorderError::writer(VelkoCore::FFmpeg::errorText(status));
    status = avformat_write_header(m.format.get(), nullptr);
    if (status < 0) {
        std::filesystem::remove(url, ignored);
        throw RecorderError::writer(VelkoCore::FFmpeg::errorText(status));
    }

    m.scaler.reset(sws_getContext(width, height, AV_PIX_FMT_BGR0, width, height, AV_PIX_FMT_YUV420P,
                                  SWS_BILINEAR, nullptr, nullptr, nullptr));
    if (!m.scaler)
        throw RecorderError::writer("无法转换像素格式");
    // sRGB pixels into BT.709 limited-range YCbCr, as the colour tags of the stream say.
    sws_setColorspaceDetails(m.scaler.get(), sws_getCoefficients(SWS_CS_ITU709), 1,
                             sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
    m.picture.reset(av_frame_alloc());
    m.picture->format = AV_PIX_FMT_YUV420P;
    m.picture->width = width;
    m.picture->height = height;
    m.picture->color_primaries = AVCOL_PRI_BT709;
    m.picture->color_trc = AVCOL_TRC_IEC61966_2_1;
    m.picture->colorspace = AVCOL_SPC_BT709;
    m.picture->color_range = AVCOL_RANGE_MPEG;
    if (av_frame_get_buffer(m.picture.get(), 0) < 0)
        throw RecorderError::writer("内存不足");
    m.packet.reset(av_packet_alloc());
    m.held.reset(av_packet_alloc());
    m.thread = std::thread([&m] { m.run(); });
}

MovieWriter::~MovieWriter()
{
    if (impl_ && !impl_->finished)
        cancel();
}

MovieCodec MovieWriter::codec() const
{
    return impl_->codec;
}

bool MovieWriter::isReadyForMoreMediaData() const
{
    std::lock_guard guard(impl_->lock);
    return !impl_->closing && !impl_->aborted && !impl_->failure && impl_->queue.size() < queueDepth;
}

bool MovieWriter::append(std::span<const std::uint8_t> bgra, double seconds)
{
    Impl& m = *impl_;
    std::vector<std::uint8_t> buffer;
    {
        std::lock_guard guard(m.lock);
        if (m.closing || m.aborted || m.failure || m.queue.size() >= queueDepth)
            return false;
        if (!m.spare.empty()) {
            buffer = std::move(m.spare.back());
            m.spare.pop_back();
        }
    }
    buffer.assign(bgra.begin(), bgra.end());
    {
        std::lock_guard guard(m.lock);
        m.queue.push_back({std::move(buffer), seconds});
    }
    m.wake.notify_all();
    return true;
}

void MovieWriter::finish(double endSeconds)
{
    Impl& m = *impl_;
    {
        std::lock_guard guard(m.lock);
        m.closing = true;
    }
    m.wake.notify_all();
    m.stopThread();
    m.finished = true;
    if (!m.failure) {
        const int status = avcodec_send_frame(m.encoder.get(), nullptr);
        if (status < 0)
            m.fail(VelkoCore::FFmpeg::errorText(status));
        else
            m.drain();
    }
    if (!m.failure && m.held->data) {
        // The last frame lasts until the end of the recording.
        m.held->duration = std::max<std::int64_t>(1, ticks(endSeconds) - m.held->pts);
        m.writeHeld();
    }
    if (!m.failure) {
        const int status = av_write_trailer(m.format.get());
        if (status < 0)
            m.fail(VelkoCore::FFmpeg::errorText(status));
    }
    if (m.format->pb) {
        const int status = avio_closep(&m.format->pb);
        if (status < 0)
            m.fail(VelkoCore::FFmpeg::errorText(status));
    }
    if (m.failure)
        throw RecorderError::writer(*m.failure);
}

void MovieWriter::cancel()
{
    Impl& m = *impl_;
    if (m.finished)
        return; // a finished movie belongs to its bundle now
    {
        std::lock_guard guard(m.lock);
        m.aborted = true;
    }
    m.wake.notify_all();
    m.stopThread();
    m.finished = true;
    if (m.format && m.format->pb)
        avio_closep(&m.format->pb);
    std::error_code ignored;
    std::filesystem::remove(m.url, ignored);
}

} // namespace VelkoCapture
