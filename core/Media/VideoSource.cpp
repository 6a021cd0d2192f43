#include "VideoSource.h"

#include "Media/FFmpegHandles.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/cpu.h>
#include <libavutil/display.h>
#include <libavutil/opt.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace VelkoCore {

VideoError VideoError::readerFailed(std::string text)
{
    return VideoError(Kind::readerFailed, std::move(text));
}

VideoError VideoError::noVideoTrack()
{
    return VideoError(Kind::noVideoTrack, {});
}

VideoError VideoError::noDecodableFrame()
{
    return VideoError(Kind::noDecodableFrame, {});
}

std::string VideoError::describe(Kind kind, const std::string& text)
{
    switch (kind) {
    case Kind::noVideoTrack:
        return "文件里没有视频画面";
    case Kind::noDecodableFrame:
        return "文件里没有能解码的视频画面";
    case Kind::readerFailed:
        break;
    }
    return "读取视频失败：" + text;
}

namespace {

struct FormatClose {
    void operator()(AVFormatContext* c) const { avformat_close_input(&c); }
};
using FormatPtr = std::unique_ptr<AVFormatContext, FormatClose>;

using FFmpeg::CodecPtr;
using FFmpeg::errorText;
using FFmpeg::PacketPtr;
using FFmpeg::SwsPtr;

struct DictFree {
    void operator()(AVDictionary* d) const { av_dict_free(&d); }
};

PacketPtr makePacket()
{
    PacketPtr packet(av_packet_alloc());
    if (!packet)
        throw VideoError::readerFailed(errorText(AVERROR(ENOMEM)));
    return packet;
}

// The path is handed to FFmpeg as a plain local file: a name such as "concat:a|b" or
// "http://…" must never select another protocol, and nothing the file names may open one either.
FormatPtr openInput(const std::filesystem::path& url)
{
    FFmpeg::silenceLog();

    std::error_code ec;
    std::filesystem::path absolute = std::filesystem::absolute(url, ec);
    std::string location = "file:" + (ec ? url : absolute).string();

    // Opening a FIFO for reading waits for a writer, forever if none comes, and no signal ends
    // that wait; a device may never end. So the movie is opened here without waiting and refused
    // unless it is a regular file, and FFmpeg opens that very file through its descriptor, so
    // that nothing can be put in its place in between.
    const int fd = ::open((ec ? url : absolute).c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    struct Closer {
        int fd;
        ~Closer()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } const closer{fd};
    if (fd >= 0) {
        struct stat info {};
        if (::fstat(fd, &info) == 0 && !S_ISREG(info.st_mode))
            throw VideoError::readerFailed(S_ISDIR(info.st_mode) ? std::generic_category().message(EISDIR)
                                                                 : std::string("不是普通文件"));
        const std::string byDescriptor = "/proc/self/fd/" + std::to_string(fd);
        if (::access(byDescriptor.c_str(), F_OK) == 0)
            location = "file:" + byDescriptor;
    }

    AVDictionary* rawOptions = nullptr;
    av_dict_set(&rawOptions, "protocol_whitelist", "file", 0);
    std::unique_ptr<AVDictionary, DictFree> options(rawOptions);

    AVFormatContext* raw = nullptr;
    rawOptions = options.release();
    int err = avformat_open_input(&raw, location.c_str(), nullptr, &rawOptions);
    options.reset(rawOptions);
    if (err < 0)
        throw VideoError::readerFailed(errorText(err));
    FormatPtr format(raw);
    err = avformat_find_stream_info(format.get(), nullptr);
    if (err < 0)
        throw VideoError::readerFailed(errorText(err));
    return format;
}

// Cover art in audio files is a "video stream" with one attached picture; it is not a movie.
int firstVideoStream(const AVFormatContext* format)
{
    for (unsigned i = 0; i < format->nb_streams; ++i) {
        const AVStream* stream = format->streams[i];
        if (stream->codecpar->codec_type == AVMEDIA_TYPE_VIDEO &&
            !(stream->disposition & AV_DISPOSITION_ATTACHED_PIC))
            return static_cast<int>(i);
    }
    return -1;
}

// Clockwise quarter turns that make the stored picture upright, from the display matrix.
int quarterTurns(const AVStream* stream)
{
    const std::uint8_t* matrix = av_stream_get_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, nullptr);
    if (!matrix)
        return 0;
    double counterClockwise = av_display_rotation_get(reinterpret_cast<const std::int32_t*>(matrix));
    if (!std::isfinite(counterClockwise))
        return 0;
    long turns = std::lround(-counterClockwise / 90.0) % 4;
    return static_cast<int>((turns + 4) % 4);
}

double pixelAspect(AVFormatContext* format, AVStream* stream)
{
    AVRational sar = av_guess_sample_aspect_ratio(format, stream, nullptr);
    if (sar.num <= 0 || sar.den <= 0)
        return 1.0;
    return av_q2d(sar);
}

// Stream-based containers (MPEG-TS, PS) count from an arbitrary clock; there the first instant
// is the file's start time. File formats such as MOV and MP4 count from their own zero, and a
// recording whose first frame comes a little after zero must keep that offset to stay in step
// with its input tracks.
double timelineOrigin(const AVFormatContext* format)
{
    if ((format->iformat->flags & AVFMT_TS_DISCONT) && format->start_time != AV_NOPTS_VALUE)
        return static_cast<double>(format->start_time) / AV_TIME_BASE;
    return 0;
}

void discardOtherStreams(AVFormatContext* format, int keep)
{
    for (unsigned i = 0; i < format->nb_streams; ++i)
        if (static_cast<int>(i) != keep)
            format->streams[i]->discard = AVDISCARD_ALL;
}

std::pair<int, int> displayedSize(int width, int height, double aspect, int turns)
{
    double w = std::round(width * aspect);
    if (!(w >= 1 && w <= std::numeric_limits<int>::max()))
        w = width;
    int displayedWidth = static_cast<int>(w);
    if (turns % 2)
        return {height, displayedWidth};
    return {displayedWidth, height};
}

// FFmpeg's full-range "J" formats are deprecated in the scaler: use the plain format and say
// the range instead.
AVPixelFormat plainFormat(AVPixelFormat format, bool& fullRange)
{
    switch (format) {
    case AV_PIX_FMT_YUVJ420P:
        fullRange = true;
        return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P:
        fullRange = true;
        return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P:
        fullRange = true;
        return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P:
        fullRange = true;
        return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P:
        fullRange = true;
        return AV_PIX_FMT_YUV411P;
    default:
        return format;
    }
}

// The movie's duration counts every stream, and a header can claim anything: an audio track that
// starts a day late, or a damaged time scale, would make the timeline run on for hours past the
// last picture. The picture track ends when its last frame has been shown: the packets' own
// durations, else one frame interval (the last gap, or the nominal rate) after the last frame.
double pictureEnd(const VideoSource& source, double videoEnd)
{
    if (source.frameTimes.empty())
        return std::numeric_limits<double>::infinity(); // nothing to go by: the header's word stands
    const double last = source.frameTimes.back();
    if (videoEnd > last)
        return videoEnd;
    if (source.frameTimes.size() >= 2)
        return last + (last - source.frameTimes[source.frameTimes.size() - 2]);
    if (source.nominalFrameRate > 0)
        return last + 1 / source.nominalFrameRate;
    return last;
}

} // namespace

// ---------------------------------------------------------------------------------------------
// Scaling

struct VideoFrame::Scaler {
    SwsPtr context;
    int srcWidth = 0, srcHeight = 0, dstWidth = 0, dstHeight = 0;
    int srcFormat = AV_PIX_FMT_NONE;
    int colorspace = -1;
    bool fullRange = false;
    std::vector<std::uint8_t> scratch; // the scaled picture before rotation
    std::vector<std::uint8_t> padded;  // same-size conversions whose rows swscale overruns

    SwsContext* get(const AVFrame* frame, int width, int height);
    void scale(const AVFrame* frame, std::uint8_t* bgra, int stride, int width, int height);
    void convert(SwsContext* sws, const AVFrame* frame, std::uint8_t* bgra, int stride);
    static void toCairoOrder(std::uint8_t* pixels, int stride, int width, int height);
};

SwsContext* VideoFrame::Scaler::get(const AVFrame* frame, int width, int height)
{
    bool range = frame->color_range == AVCOL_RANGE_JPEG;
    AVPixelFormat format = plainFormat(static_cast<AVPixelFormat>(frame->format), range);
    // RGB and palette pictures carry no YUV matrix or range: handing the scaler one anyway made
    // a resized pure red pick up green (255, 25, 0).
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(format);
    bool rgbSource = desc && (desc->flags & (AV_PIX_FMT_FLAG_RGB | AV_PIX_FMT_FLAG_PAL));
    // Unspecified matrices are BT.601, as FFmpeg's own converters (and so our recorder) assume.
    int space = frame->colorspace == AVCOL_SPC_UNSPECIFIED ? SWS_CS_DEFAULT : frame->colorspace;
    if (context && srcWidth == frame->width && srcHeight == frame->height && srcFormat == format &&
        dstWidth == width && dstHeight == height && colorspace == space && fullRange == range)
        return context.get();

    context.reset();
    SwsPtr made(sws_alloc_context());
    if (!made)
        throw VideoError::readerFailed(errorText(AVERROR(ENOMEM)));
    // Lanczos keeps small screen text legible when a large capture is shrunk for a GIF; bicubic
    // saves only about a third of the time and is visibly softer.
    // Output rows in slices on up to four threads. With accurate rounding every row is computed
    // alone, so the bytes are FFmpeg's single-threaded ones whatever the number of threads (the
    // faster BGRA path once varied between runs when sliced).
    const int threads = static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
    av_opt_set_int(made.get(), "srcw", frame->width, 0);
    av_opt_set_int(made.get(), "srch", frame->height, 0);
    av_opt_set_int(made.get(), "src_format", format, 0);
    av_opt_set_int(made.get(), "dstw", width, 0);
    av_opt_set_int(made.get(), "dsth", height, 0);
    // RGB0 with accurate rounding, turned into Cairo's byte order afterwards: swscale's direct
    // BGRA output takes a faster, coarser path at even widths (SSIM 0.9987 against FFmpeg's own
    // Lanczos frames of a 2:1 shrink), while this one gives the very same bytes as
    // `scale=W:H:flags=lanczos,format=rgb24` for every size and format tried.
    av_opt_set_int(made.get(), "dst_format", AV_PIX_FMT_RGB0, 0);
    av_opt_set_int(made.get(), "sws_flags", SWS_LANCZOS | SWS_ACCURATE_RND, 0);
    av_opt_set_int(made.get(), "threads", threads, 0);
    int err = sws_init_context(made.get(), nullptr, nullptr);
    if (err < 0)
        throw VideoError::readerFailed(errorText(err));
    if (!rgbSource) {
        const int* coefficients = sws_getCoefficients(space);
        sws_setColorspaceDetails(made.get(), coefficients, range ? 1 : 0, sws_getCoefficients(SWS_CS_DEFAULT),
                                 1, 0, 1 << 16, 1 << 16);
    }

    context = std::move(made);
    srcWidth = frame->width;
    srcHeight = frame->height;
    srcFormat = format;
    dstWidth = width;
    dstHeight = height;
    colorspace = space;
    fullRange = range;
    return context.get();
}

void VideoFrame::Scaler::scale(const AVFrame* frame, std::uint8_t* bgra, int stride, int width, int height)
{
    SwsContext* sws = get(frame, width, height);

    // swscale's same-size converters store whole SIMD blocks: for a width that is not a multiple
    // of 16 they write past the end of the last row (valgrind saw 16 bytes after an exact-size
    // bitmap). Convert such pictures into padded rows of our own and copy them out.
    if (frame->width == width && frame->height == height && width % 16 != 0) {
        int paddedStride = (width * 4 + 63) / 64 * 64;
        padded.resize(static_cast<std::size_t>(paddedStride) * (height + 1));
        convert(sws, frame, padded.data(), paddedStride);
        for (int y = 0; y < height; ++y)
            std::memcpy(bgra + static_cast<std::ptrdiff_t>(y) * stride,
                        padded.data() + static_cast<std::ptrdiff_t>(y) * paddedStride,
                        static_cast<std::size_t>(width) * 4);
    } else {
        convert(sws, frame, bgra, stride);
    }
    toCairoOrder(bgra, stride, width, height);
}

void VideoFrame::Scaler::convert(SwsContext* sws, const AVFrame* frame, std::uint8_t* bgra, int stride)
{
    // sws_scale_frame, unlike sws_scale, spreads the output rows over the scaler's threads. The
    // target frame wraps our bitmap: a buffer that frees nothing, so that swscale writes into it
    // instead of allocating its own.
    FFmpeg::FramePtr target(av_frame_alloc());
    if (!target)
        throw VideoError::readerFailed(errorText(AVERROR(ENOMEM)));
    target->buf[0] = av_buffer_create(
        bgra, static_cast<std::size_t>(stride) * dstHeight, [](void*, std::uint8_t*) {}, nullptr, 0);
    if (!target->buf[0])
        throw VideoError::readerFailed(errorText(AVERROR(ENOMEM)));
    target->data[0] = bgra;
    target->linesize[0] = stride;
    target->width = dstWidth;
    target->height = dstHeight;
    target->format = AV_PIX_FMT_RGB0;
    // The scaler was built for the plain twin of the decoded format, which has the same planes.
    FFmpeg::FramePtr source(av_frame_alloc());
    if (!source)
        throw VideoError::readerFailed(errorText(AVERROR(ENOMEM)));
    int err = av_frame_ref(source.get(), frame);
    if (err < 0)
        throw VideoError::readerFailed(errorText(err));
    source->format = srcFormat;
    err = sws_scale_frame(sws, target.get(), source.get());
    if (err < 0)
        throw VideoError::readerFailed(errorText(err));
}

void VideoFrame::Scaler::toCairoOrder(std::uint8_t* pixels, int stride, int width, int height)
{
    // Bytes R, G, B, X become Cairo's native-endian word A R G B with A = 255: alpha in a movie
    // is not part of the picture (the capture is opaque), so it is shown as opaque.
    for (int y = 0; y < height; ++y) {
        std::uint8_t* row = pixels + static_cast<std::ptrdiff_t>(y) * stride;
        for (int x = 0; x < width; ++x) {
            std::uint8_t* p = row + 4 * x;
            const std::uint32_t word =
                0xFF000000u | std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | p[2];
            std::memcpy(p, &word, 4);
        }
    }
}

void DecodedFrameFree::operator()(AVFrame* frame) const
{
    av_frame_free(&frame);
}

VideoFrame::VideoFrame(DecodedFrame frame, double time, int quarterTurns, double pixelAspect,
                       std::shared_ptr<Scaler> scaler)
    : frame_(std::move(frame)), time_(time), quarterTurns_(quarterTurns), scaler_(std::move(scaler))
{
    std::tie(width_, height_) = displayedSize(frame_->width, frame_->height, pixelAspect, quarterTurns);
}

void VideoFrame::scaleInto(std::uint8_t* bgra, int strideBytes, int width, int height) const
{
    if (width <= 0 || height <= 0)
        return;
    if (quarterTurns_ == 0) {
        scaler_->scale(frame_.get(), bgra, strideBytes, width, height);
        return;
    }

    // Scale in the stored orientation, then turn: the scaler cannot rotate.
    int storedWidth = quarterTurns_ % 2 ? height : width;
    int storedHeight = quarterTurns_ % 2 ? width : height;
    std::vector<std::uint8_t>& scratch = scaler_->scratch;
    scratch.resize(static_cast<std::size_t>(storedWidth) * storedHeight * 4);
    scaler_->scale(frame_.get(), scratch.data(), storedWidth * 4, storedWidth, storedHeight);

    const auto* in = reinterpret_cast<const std::uint32_t*>(scratch.data());
    for (int y = 0; y < height; ++y) {
        auto* out = reinterpret_cast<std::uint32_t*>(bgra + static_cast<std::ptrdiff_t>(y) * strideBytes);
        switch (quarterTurns_) {
        case 1: // the stored top row becomes the right column
            for (int x = 0; x < width; ++x)
                out[x] = in[static_cast<std::size_t>(width - 1 - x) * storedWidth + y];
            break;
        case 2:
            for (int x = 0; x < width; ++x)
                out[x] = in[static_cast<std::size_t>(height - 1 - y) * storedWidth + (width - 1 - x)];
            break;
        default: // 3: the stored top row becomes the left column
            for (int x = 0; x < width; ++x)
                out[x] = in[static_cast<std::size_t>(x) * storedWidth + (storedWidth - 1 - y)];
            break;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Reading forward

struct FrameReader::Impl {
    FormatPtr format;
    CodecPtr codec;
    PacketPtr packet;
    int streamIndex = -1;
    AVRational timeBase{1, 1};
    double origin = 0;
    int turns = 0;
    double aspect = 1;
    std::shared_ptr<VideoFrame::Scaler> scaler = std::make_shared<VideoFrame::Scaler>();

    std::shared_ptr<const VideoFrame> current;
    std::shared_ptr<const VideoFrame> next;
    bool finished = false;
    bool draining = false;
    double firstFrameTime = 0;

    DecodedFrame decode();
    std::shared_ptr<const VideoFrame> nextUsable();
};

// The next decoded picture in presentation order, or null when the decoder is done. Pictures
// that fail to decode are passed over.
DecodedFrame FrameReader::Impl::decode()
{
    DecodedFrame frame(av_frame_alloc());
    if (!frame)
        return nullptr;
    for (int failures = 0;;) {
        int err = avcodec_receive_frame(codec.get(), frame.get());
        if (err >= 0)
            return frame;
        if (err == AVERROR_EOF)
            return nullptr;
        if (err != AVERROR(EAGAIN)) {
            // A damaged picture: the decoder goes on with the next one. The bound only guards
            // against a decoder that never recovers.
            if (++failures > 100000)
                return nullptr;
            continue;
        }
        if (draining)
            return nullptr;
        err = av_read_frame(format.get(), packet.get());
        if (err < 0) {
            // End of file, or the unreadable rest of a truncated one: flush what the decoder holds.
            draining = true;
            avcodec_send_packet(codec.get(), nullptr);
            continue;
        }
        if (packet->stream_index == streamIndex)
            avcodec_send_packet(codec.get(), packet.get()); // damaged data: its picture is skipped
        av_packet_unref(packet.get());
    }
}

std::shared_ptr<const VideoFrame> FrameReader::Impl::nextUsable()
{
    while (!finished) {
        DecodedFrame frame = decode();
        if (!frame) {
            finished = true;
            break;
        }
        std::int64_t stamp = frame->pts != AV_NOPTS_VALUE ? frame->pts : frame->best_effort_timestamp;
        if (stamp == AV_NOPTS_VALUE || frame->width <= 0 || frame->height <= 0)
            continue;
        double t = static_cast<double>(stamp) * av_q2d(timeBase) - origin;
        if (t < firstFrameTime - 0.002)
            continue;
        // The frame moves into its holder in one step, so whichever allocation below fails, one
        // owner frees it once.
        return std::shared_ptr<const VideoFrame>(new VideoFrame(std::move(frame), t, turns, aspect, scaler));
    }
    return nullptr;
}

FrameReader::FrameReader(const std::filesystem::path& url, int streamIndex, double firstFrameTime)
    : impl_(std::make_unique<Impl>())
{
    Impl& m = *impl_;
    m.firstFrameTime = firstFrameTime;
    m.format = openInput(url);
    if (streamIndex < 0 || streamIndex >= static_cast<int>(m.format->nb_streams) ||
        m.format->streams[streamIndex]->codecpar->codec_type != AVMEDIA_TYPE_VIDEO)
        throw VideoError::noVideoTrack();
    m.streamIndex = streamIndex;
    AVStream* stream = m.format->streams[streamIndex];
    discardOtherStreams(m.format.get(), streamIndex);
    m.timeBase = stream->time_base;
    m.origin = timelineOrigin(m.format.get());
    m.turns = quarterTurns(stream);
    m.aspect = pixelAspect(m.format.get(), stream);

    const AVCodec* decoder = avcodec_find_decoder(stream->codecpar->codec_id);
    if (!decoder)
        throw VideoError::readerFailed(errorText(AVERROR_DECODER_NOT_FOUND));
    m.codec.reset(avcodec_alloc_context3(decoder));
    if (!m.codec)
        throw VideoError::readerFailed(errorText(AVERROR(ENOMEM)));
    int err = avcodec_parameters_to_context(m.codec.get(), stream->codecpar);
    if (err < 0)
        throw VideoError::readerFailed(errorText(err));
    m.codec->pkt_timebase = stream->time_base;
    // Frame threads: each core decodes its own picture; the delay of a few frames is of no
    // concern to a reader that runs through the whole movie. Each thread holds its own picture
    // and references, about three frames, so the count is bounded by bytes as well as by cores
    // (FFmpeg's own choice is cores + 1, at most 16): 64 MB of pictures is five threads at 1080p,
    // two at 4K, which still decode faster than a frame is rendered.
    const std::int64_t picture =
        std::max<std::int64_t>(1, std::int64_t{stream->codecpar->width} * stream->codecpar->height * 3 / 2);
    const std::int64_t byBytes = std::max<std::int64_t>(1, (std::int64_t{64} << 20) / (3 * picture));
    m.codec->thread_count = static_cast<int>(std::min<std::int64_t>({byBytes, av_cpu_count() + 1, 16}));
    m.codec->thread_type = FF_THREAD_FRAME;
    err = avcodec_open2(m.codec.get(), decoder, nullptr);
    if (err < 0)
        throw VideoError::readerFailed(errorText(err));
    m.packet = makePacket();

    m.next = m.nextUsable();
}

FrameReader::~FrameReader() = default;
FrameReader::FrameReader(FrameReader&&) noexcept = default;
FrameReader& FrameReader::operator=(FrameReader&&) noexcept = default;

std::shared_ptr<const VideoFrame> FrameReader::image(double t)
{
    Impl& m = *impl_;
    while (m.next) {
        if (t + 0.0005 < m.next->time())
            return m.current ? m.current : m.next;
        m.current = std::move(m.next);
        try {
            m.next = m.nextUsable();
        } catch (...) { // out of memory while wrapping a frame: treat as the end of the movie
            m.next = nullptr;
            m.finished = true;
        }
    }
    return m.current;
}

// ---------------------------------------------------------------------------------------------
// Loading

VideoSource VideoSource::load(const std::filesystem::path& url)
{
    FormatPtr format = openInput(url);
    int index = firstVideoStream(format.get());
    if (index < 0)
        throw VideoError::noVideoTrack();
    AVStream* stream = format->streams[index];

    VideoSource source;
    source.url = url;
    source.streamIndex = index;
    std::tie(source.pixelWidth, source.pixelHeight) =
        displayedSize(stream->codecpar->width, stream->codecpar->height, pixelAspect(format.get(), stream),
                      quarterTurns(stream));
    if (stream->avg_frame_rate.num > 0 && stream->avg_frame_rate.den > 0)
        source.nominalFrameRate = av_q2d(stream->avg_frame_rate);

    // Packet timestamps are presentation times after the demuxer has applied the edit list, the
    // same times the decoder gives its frames. Packets the edit list leaves out are flagged
    // discard and never shown.
    discardOtherStreams(format.get(), index);
    double origin = timelineOrigin(format.get());
    double unit = av_q2d(stream->time_base);
    PacketPtr packet = makePacket();
    double videoEnd = 0; // where the last picture stops being shown, when the packets say
    while (av_read_frame(format.get(), packet.get()) >= 0) {
        if (packet->stream_index == index && packet->size > 0 && !(packet->flags & AV_PKT_FLAG_DISCARD)) {
            std::int64_t stamp = packet->pts != AV_NOPTS_VALUE ? packet->pts : packet->dts;
            if (stamp != AV_NOPTS_VALUE) {
                const double t = static_cast<double>(stamp) * unit - origin;
                source.frameTimes.push_back(t);
                if (packet->duration > 0)
                    videoEnd = std::max(videoEnd, t + static_cast<double>(packet->duration) * unit);
            }
        }
        av_packet_unref(packet.get());
    }
    std::sort(source.frameTimes.begin(), source.frameTimes.end());

    double duration =
        format->duration != AV_NOPTS_VALUE ? static_cast<double>(format->duration) / AV_TIME_BASE : 0.0;
    if (std::isfinite(duration) && duration > 0)
        source.duration = std::min(duration, pictureEnd(source, videoEnd));
    else
        source.duration = source.frameTimes.empty() ? 0.0 : source.frameTimes.back();
    return source;
}

FrameReader VideoSource::makeReader() const
{
    return FrameReader(url, streamIndex, frameTimes.empty() ? 0.0 : frameTimes.front());
}

} // namespace VelkoCore
