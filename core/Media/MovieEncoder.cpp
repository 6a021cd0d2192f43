#include "Media/MovieEncoder.h"

#include "Media/FFmpegHandles.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libswscale/swscale.h>
}

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>

namespace VelkoCore::FFmpeg {

namespace {

using Step = EncodingError::Step;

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
// FFmpeg's option functions replace the dictionary pointer itself, so the owner holds it in place.
struct Dictionary {
    AVDictionary* entries = nullptr;
    Dictionary() = default;
    Dictionary(const Dictionary&) = delete;
    Dictionary& operator=(const Dictionary&) = delete;
    ~Dictionary() { av_dict_free(&entries); }
};

void check(int result, Step step)
{
    if (result < 0)
        throw EncodingError(step, result);
}

template <class T> T* checkAllocated(T* made, Step step)
{
    if (!made)
        throw EncodingError(step, AVERROR(ENOMEM));
    return made;
}

// The muxer writes through the caller's descriptor: no protocol or URL parsing ever sees a path,
// and the file stays the caller's to flush, rename or delete.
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
    for (int written = 0; written < size;) {
        const ssize_t n = ::write(file.fd, data + written, static_cast<std::size_t>(size - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return fileError(file);
        written += static_cast<int>(n);
    }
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

// A muxer of the named kind that writes through `file`.
void openCustomOutput(const std::string& muxer, OutputFile& file,
                      std::unique_ptr<AVFormatContext, FormatContextFree>& format,
                      std::unique_ptr<AVIOContext, IOContextFree>& io)
{
    AVFormatContext* made = nullptr;
    check(avformat_alloc_output_context2(&made, nullptr, muxer.c_str(), nullptr), Step::createMuxer);
    format.reset(checkAllocated(made, Step::createMuxer));
    constexpr int bufferSize = 1 << 16;
    auto* buffer = static_cast<unsigned char*>(checkAllocated(av_malloc(bufferSize), Step::createMuxer));
    io.reset(avio_alloc_context(buffer, bufferSize, 1, &file, nullptr, writePacket, seekFile));
    if (!io) {
        av_free(buffer);
        throw EncodingError(Step::createMuxer, AVERROR(ENOMEM));
    }
    format->pb = io.get();
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
}

// Runs one step of the encoder; its failure carries the file's own, if the file failed first.
template <class Work> void guarded(const OutputFile& file, Work work)
{
    try {
        work();
    } catch (const EncodingError& error) {
        if (file.error == 0 || error.fileError() != 0)
            throw;
        throw EncodingError(error.step(), error.code(), file.error);
    }
}

} // namespace

EncodingError::EncodingError(Step step, int code, int fileError)
    : step_(step), code_(code), fileError_(fileError), text_(errorText(code))
{
}

struct MovieEncoder::Impl {
    Settings settings;
    OutputFile file;
    std::unique_ptr<AVFormatContext, FormatContextFree> format;
    std::unique_ptr<AVIOContext, IOContextFree> io;
    CodecPtr codec;
    std::size_t codecIndex = 0;
    AVStream* stream = nullptr; // owned by the format context
    FramePtr picture;
    PacketPtr packet;
    // A sample's duration is the distance to the next one's decoding time, known only once the
    // next packet arrives; so each is held back, and the last can be stretched to the end.
    PacketPtr held;
    bool holding = false;
    std::int64_t fragmentStart = 0; // decoding time of the first sample of the open fragment
    SwsPtr scaler;

    void openMuxer() { openCustomOutput(settings.muxer, file, format, io); }

    // The encoder for one candidate, or the reason it cannot be had.
    CodecPtr openEncoder(const Codec& candidate)
    {
        const AVCodec* encoder = avcodec_find_encoder_by_name(candidate.name.c_str());
        if (!encoder)
            throw EncodingError(Step::findEncoder, AVERROR_ENCODER_NOT_FOUND);
        CodecPtr c(checkAllocated(avcodec_alloc_context3(encoder), Step::allocate));
        c->width = settings.width;
        c->height = settings.height;
        c->pix_fmt = AV_PIX_FMT_YUV420P;
        c->time_base = settings.timeBase;
        c->framerate = settings.frameRate;
        // The pixels are sRGB; say so, so that players do not guess from the picture size.
        c->color_primaries = AVCOL_PRI_BT709;
        c->color_trc = AVCOL_TRC_IEC61966_2_1;
        c->colorspace = AVCOL_SPC_BT709;
        c->color_range = AVCOL_RANGE_MPEG;
        if (format->oformat->flags & AVFMT_GLOBALHEADER)
            c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
        // No B-frames: every packet is ready when its frame is, and the decoding times do not lag
        // the presentation times, so that with frames of unequal length the sample table and the
        // edit list can both end at the sum of the durations.
        c->max_b_frames = 0;
        Dictionary options;
        if (candidate.configure)
            candidate.configure(*c, options.entries);
        check(avcodec_open2(c.get(), encoder, &options.entries), Step::openEncoder);
        return c;
    }

    void openStream()
    {
        stream = checkAllocated(avformat_new_stream(format.get(), nullptr), Step::createMuxer);
        stream->time_base = codec->time_base;
        check(avcodec_parameters_from_context(stream->codecpar, codec.get()), Step::createMuxer);
    }

    void openPicture()
    {
        picture.reset(checkAllocated(av_frame_alloc(), Step::allocate));
        packet.reset(checkAllocated(av_packet_alloc(), Step::allocate));
        held.reset(checkAllocated(av_packet_alloc(), Step::allocate));
        picture->format = codec->pix_fmt;
        picture->width = settings.width;
        picture->height = settings.height;
        picture->color_primaries = codec->color_primaries;
        picture->color_trc = codec->color_trc;
        picture->colorspace = codec->colorspace;
        picture->color_range = codec->color_range;
        check(av_frame_get_buffer(picture.get(), 0), Step::allocate);

        scaler.reset(sws_getContext(settings.width, settings.height, settings.input, settings.width,
                                    settings.height, AV_PIX_FMT_YUV420P, settings.scaleFlags, nullptr,
                                    nullptr, nullptr));
        if (!scaler)
            throw EncodingError(Step::convert, AVERROR(ENOMEM));
        // Full-range sRGB in, BT.709 limited-range YCbCr out, as the stream's tags say.
        sws_setColorspaceDetails(scaler.get(), sws_getCoefficients(SWS_CS_ITU709), 1,
                                 sws_getCoefficients(SWS_CS_ITU709), 0, 0, 1 << 16, 1 << 16);
    }

    void writeHeader()
    {
        Dictionary options;
        for (const auto& [key, value] : settings.muxerOptions)
            av_dict_set(&options.entries, key.c_str(), value.c_str(), 0);
        // Fragments are cut by us (frag_custom), by time, whatever the keyframes; the first one
        // starts right after an index without samples (empty_moov), and each finds its data by
        // its own position (default_base_moof), so the file is read front to back.
        if (settings.fragmentDuration > 0)
            av_dict_set(&options.entries, "movflags", "frag_custom+empty_moov+default_base_moof", 0);
        check(avformat_write_header(format.get(), &options.entries), Step::writeHeader);
    }

    // One send, then every packet that is ready: EAGAIN and EOF only end the draining.
    void send(const AVFrame* frame)
    {
        check(avcodec_send_frame(codec.get(), frame), Step::encode);
        for (;;) {
            const int result = avcodec_receive_packet(codec.get(), packet.get());
            if (result == AVERROR(EAGAIN) || result == AVERROR_EOF)
                return;
            check(result, Step::encode);
            packet->stream_index = stream->index;
            writeHeld(packet.get(), 0);
        }
    }

    // Ends the open fragment and hands it to the file (not only to the I/O buffer).
    void writeFragment()
    {
        check(av_interleaved_write_frame(format.get(), nullptr), Step::write);
        check(av_write_frame(format.get(), nullptr), Step::write);
        avio_flush(format->pb);
        check(format->pb->error, Step::write);
    }

    // Writes the packet held back, lasting until `next` (or until `end` when there is none), and
    // holds `next` back in its place.
    void writeHeld(AVPacket* next, std::int64_t end)
    {
        if (holding) {
            const std::int64_t sampleEnd = next ? next->dts : end;
            held->duration = std::max<std::int64_t>(1, sampleEnd - held->dts);
            av_packet_rescale_ts(held.get(), codec->time_base, stream->time_base);
            holding = false;
            const int result = av_interleaved_write_frame(format.get(), held.get());
            av_packet_unref(held.get());
            check(result, Step::write);
            if (next && settings.fragmentDuration > 0 &&
                sampleEnd - fragmentStart >= settings.fragmentDuration) {
                writeFragment();
                fragmentStart = sampleEnd;
            }
        }
        if (next) {
            av_packet_move_ref(held.get(), next);
            holding = true;
        }
    }
};

MovieEncoder::MovieEncoder(const Settings& settings, std::span<const Codec> codecs)
    : impl_(std::make_unique<Impl>())
{
    // The encoders' banners and statistics would land in the middle of the progress line; what
    // matters reaches the user through our errors.
    silenceLog();
    Impl& m = *impl_;
    m.settings = settings;
    m.file.fd = settings.fd;
    m.openMuxer();
    for (std::size_t i = 0; i < codecs.size() && !m.codec; ++i) {
        try {
            m.codec = m.openEncoder(codecs[i]);
            m.codecIndex = i;
        } catch (const EncodingError&) {
            if (i + 1 == codecs.size())
                throw;
        }
    }
    if (!m.codec)
        throw EncodingError(Step::findEncoder, AVERROR_ENCODER_NOT_FOUND);
    m.openStream();
    m.openPicture();
    guarded(m.file, [&] { m.writeHeader(); });
}

MovieEncoder::~MovieEncoder() = default;

std::size_t MovieEncoder::codecIndex() const
{
    return impl_->codecIndex;
}

void MovieEncoder::append(const std::uint8_t* pixels, int stride, std::int64_t pts)
{
    Impl& m = *impl_;
    check(av_frame_make_writable(m.picture.get()), Step::picture);
    const std::uint8_t* planes[1] = {pixels};
    const int strides[1] = {stride};
    sws_scale(m.scaler.get(), planes, strides, 0, m.settings.height, m.picture->data, m.picture->linesize);
    m.picture->pts = pts;
    guarded(m.file, [&] { m.send(m.picture.get()); });
}

void MovieEncoder::finish(std::int64_t end)
{
    Impl& m = *impl_;
    guarded(m.file, [&] {
        m.send(nullptr);
        m.writeHeld(nullptr, end);
        check(av_write_trailer(m.format.get()), Step::write);
        avio_flush(m.format->pb);
        check(m.format->pb->error, Step::write);
    });
}

namespace {

struct InputFree {
    void operator()(AVFormatContext* f) const { avformat_close_input(&f); }
};

} // namespace

CopiedMovie copyIndexed(const std::string& source, int fd, const std::string& muxer, double endSeconds)
{
    silenceLog();
    Dictionary inputOptions;
    av_dict_set(&inputOptions.entries, "protocol_whitelist", "file", 0);
    AVFormatContext* opened = nullptr;
    const int openResult =
        avformat_open_input(&opened, ("file:" + source).c_str(), nullptr, &inputOptions.entries);
    // Nothing there, or nothing that reads as a movie: no picture. The file failing is a failure.
    if (openResult == AVERROR(ENOENT) || openResult == AVERROR_INVALIDDATA || openResult == AVERROR_EOF)
        return {};
    check(openResult, Step::createMuxer);
    const std::unique_ptr<AVFormatContext, InputFree> input(opened);
    const int index = av_find_best_stream(input.get(), AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (index < 0)
        return {};
    const AVStream* from = input->streams[index];
    CopiedMovie copied;
    copied.width = from->codecpar->width;
    copied.height = from->codecpar->height;

    OutputFile file{fd};
    std::unique_ptr<AVFormatContext, FormatContextFree> output;
    std::unique_ptr<AVIOContext, IOContextFree> io;
    AVStream* to = nullptr;
    PacketPtr packet(checkAllocated(av_packet_alloc(), Step::allocate));
    PacketPtr held(checkAllocated(av_packet_alloc(), Step::allocate));
    // Opened with the first picture: a movie without one writes nothing.
    auto open = [&] {
        openCustomOutput(muxer, file, output, io);
        to = checkAllocated(avformat_new_stream(output.get(), nullptr), Step::createMuxer);
        check(avcodec_parameters_copy(to->codecpar, from->codecpar), Step::createMuxer);
        to->time_base = from->time_base;
        to->avg_frame_rate = from->avg_frame_rate;
        guarded(file, [&] { check(avformat_write_header(output.get(), nullptr), Step::writeHeader); });
    };
    // As the encoder does: each packet lasts until the next one starts.
    auto writeHeld = [&](std::int64_t until) {
        held->duration = std::max<std::int64_t>(1, until - held->dts);
        av_packet_rescale_ts(held.get(), from->time_base, to->time_base);
        held->stream_index = to->index;
        held->pos = -1;
        const int result = av_interleaved_write_frame(output.get(), held.get());
        av_packet_unref(held.get());
        guarded(file, [&] { check(result, Step::write); });
    };
    std::int64_t sourceEnd = AV_NOPTS_VALUE; // where the packets say the last one ends
    while (av_read_frame(input.get(), packet.get()) >= 0) {
        const bool usable = packet->stream_index == index && packet->size > 0 &&
                            !(packet->flags & (AV_PKT_FLAG_CORRUPT | AV_PKT_FLAG_DISCARD));
        if (packet->stream_index == index && packet->dts == AV_NOPTS_VALUE)
            packet->dts = packet->pts;
        if (packet->stream_index == index && (!usable || packet->dts == AV_NOPTS_VALUE)) {
            if (packet->dts != AV_NOPTS_VALUE && copied.pictures > 0)
                sourceEnd = packet->dts;
            av_packet_unref(packet.get());
            break; // the part written completely ends here
        }
        if (!usable) {
            av_packet_unref(packet.get());
            continue;
        }
        if (!output)
            open();
        if (copied.pictures > 0)
            writeHeld(packet->dts);
        av_packet_move_ref(held.get(), packet.get());
        ++copied.pictures;
    }
    if (copied.pictures == 0)
        return {};
    const std::int64_t start = held->dts;
    std::int64_t end = std::llround(endSeconds / av_q2d(from->time_base));
    if (!(end > start)) {
        if (sourceEnd == AV_NOPTS_VALUE && from->duration != AV_NOPTS_VALUE)
            sourceEnd = (from->start_time != AV_NOPTS_VALUE ? from->start_time : 0) + from->duration;
        if (sourceEnd == AV_NOPTS_VALUE && held->duration > 0)
            sourceEnd = start + held->duration;
        end = sourceEnd != AV_NOPTS_VALUE && sourceEnd > start ? sourceEnd : start + 1;
    }
    copied.end = static_cast<double>(end) * av_q2d(from->time_base);
    writeHeld(end);
    guarded(file, [&] {
        check(av_write_trailer(output.get()), Step::write);
        avio_flush(output->pb);
        check(output->pb->error, Step::write);
    });
    return copied;
}

} // namespace VelkoCore::FFmpeg
