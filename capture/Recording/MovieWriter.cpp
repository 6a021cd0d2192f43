#include "capture/Recording/MovieWriter.h"

#include "capture/Recording/RecordingTypes.h"

#include "Media/FFmpegHandles.h"
#include "Media/MovieEncoder.h"
#include "Model/BlockingQueue.h"
#include "Model/Worker.h"
#include "Storage/AsideFile.h"
#include "Storage/UniqueFd.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/dict.h>
#include <libswscale/swscale.h>
}

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace VelkoCapture {

namespace {

constexpr AVRational movieTimeBase{1, 600000};
// How much of the movie a kill -9 or a crash may cost at most, beyond the frame being encoded.
constexpr double fragmentSeconds = 1.0;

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

// The encoder settings beyond the common ones, per codec.
VelkoCore::FFmpeg::MovieEncoder::Codec encoderFor(MovieCodec codec, int width, int height, int fps)
{
    if (codec == MovieCodec::hevc) {
        return {"libx265", [fps](AVCodecContext& c, AVDictionary*& options) {
                    c.gop_size = std::max(fps, 1) * 2;
                    // Constant quality near the top of the scale; the fastest preset is the one
                    // that keeps pace with a live screen.
                    av_dict_set(&options, "preset", "ultrafast", 0);
                    av_dict_set(&options, "tune", "zerolatency", 0);
                    av_dict_set(&options, "crf", "20", 0);
                    av_dict_set(&options, "x265-params", "log-level=error:bframes=0", 0);
                    c.codec_tag = MKTAG('h', 'v', 'c', '1');
                }};
    }
    return {"libx264", [fps, width, height](AVCodecContext& c, AVDictionary*& options) {
                c.gop_size = std::max(fps, 1) * 2;
                c.bit_rate = std::int64_t(width) * height * 12;
                av_dict_set(&options, "preset", "ultrafast", 0);
                av_dict_set(&options, "tune", "zerolatency", 0);
            }};
}

// The encoding layer's failures in the recorder's words.
RecorderError writerError(const VelkoCore::FFmpeg::EncodingError& error)
{
    using Step = VelkoCore::FFmpeg::EncodingError::Step;
    switch (error.step()) {
    case Step::allocate:
        return RecorderError::writer("内存不足");
    case Step::convert:
        return RecorderError::writer("无法转换像素格式");
    default:
        return RecorderError::writer(error.text());
    }
}

} // namespace

struct MovieWriter::Impl {
    std::filesystem::path url;
    int width = 0;
    int height = 0;
    MovieCodec codec = MovieCodec::hevc;
    VelkoCore::UniqueFd file;
    std::optional<VelkoCore::FFmpeg::MovieEncoder> encoder; // writes through `file`

    struct Item {
        std::vector<std::uint8_t> bgra;
        double seconds = 0;
    };
    VelkoCore::BlockingQueue<Item> queue{queueDepth};
    mutable std::mutex lock;                      // guards spare and failure
    std::vector<std::vector<std::uint8_t>> spare; // buffers reused, so frames cost no allocation
    std::optional<std::string> failure;
    bool finished = false;
    std::optional<VelkoCore::Worker> encoding; // last: stopped before what it uses goes

    void fail(const std::string& text)
    {
        std::lock_guard guard(lock);
        if (!failure)
            failure = text;
    }

    void run()
    {
        while (std::optional<Item> item = queue.pop()) {
            encode(*item);
            std::lock_guard guard(lock);
            spare.push_back(std::move(item->bgra));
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
        try {
            encoder->append(item.bgra.data(), width * 4, ticks(item.seconds));
        } catch (const VelkoCore::FFmpeg::EncodingError& error) {
            fail(error.text());
        }
    }

    void closeFile()
    {
        if (file.close() != 0)
            fail(VelkoCore::FFmpeg::errorText(AVERROR(errno)));
    }

    void stopThread()
    {
        if (encoding)
            encoding->join();
    }
};

MovieWriter::MovieWriter(const std::filesystem::path& url, int width, int height, int fps,
                         const std::vector<MovieCodec>& codecs)
    : impl_(std::make_unique<Impl>())
{
    Impl& m = *impl_;
    m.url = url;
    m.width = width;
    m.height = height;
    std::error_code ignored;
    std::filesystem::remove(url, ignored);
    // The recording is the user's alone, whatever the umask, like the rest of its bundle.
    m.file.reset(::open(url.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (m.file && ::fchmod(m.file.get(), 0600) != 0)
        m.file.reset();
    if (!m.file)
        throw RecorderError::writer(VelkoCore::FFmpeg::errorText(AVERROR(errno)));

    VelkoCore::FFmpeg::MovieEncoder::Settings settings;
    settings.muxer = "mov";
    settings.fd = m.file.get();
    settings.width = width;
    settings.height = height;
    settings.timeBase = movieTimeBase;
    settings.frameRate = AVRational{std::max(fps, 1), 1};
    settings.input = AV_PIX_FMT_BGR0;
    settings.scaleFlags = SWS_BILINEAR;
    settings.fragmentDuration = ticks(fragmentSeconds);
    std::vector<VelkoCore::FFmpeg::MovieEncoder::Codec> candidates;
    candidates.reserve(codecs.size());
    for (MovieCodec codec : codecs)
        candidates.push_back(encoderFor(codec, width, height, fps));
    cpu_set_t allowed;
    const bool haveMask = sched_getaffinity(0, sizeof allowed, &allowed) == 0;
    try {
        m.encoder.emplace(settings, candidates);
    } catch (const VelkoCore::FFmpeg::EncodingError& error) {
        m.file.reset();
        std::filesystem::remove(url, ignored);
        using Step = VelkoCore::FFmpeg::EncodingError::Step;
        if (error.step() == Step::findEncoder || error.step() == Step::openEncoder)
            throw RecorderError::writer("不支持的视频尺寸 " + std::to_string(width) + "×" +
                                        std::to_string(height));
        if (error.step() == Step::createMuxer)
            throw VelkoCore::MessageError("无法创建视频文件：" + error.text());
        throw writerError(error);
    }
    m.codec = codecs[m.encoder->codecIndex()];
    if (haveMask && m.codec == MovieCodec::hevc)
        restoreAffinity(allowed);
    m.encoding.emplace([&m](std::stop_token) { m.run(); });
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
    return impl_->queue.hasRoom() && !impl_->hasFailed();
}

bool MovieWriter::append(std::span<const std::uint8_t> bgra, double seconds)
{
    Impl& m = *impl_;
    if (!m.queue.hasRoom())
        return false;
    Impl::Item item;
    item.seconds = seconds;
    {
        std::lock_guard guard(m.lock);
        if (m.failure)
            return false;
        if (!m.spare.empty()) {
            item.bgra = std::move(m.spare.back());
            m.spare.pop_back();
        }
    }
    item.bgra.assign(bgra.begin(), bgra.end());
    // One producer: the room seen above is still there unless the queue was closed meanwhile.
    if (m.queue.tryPush(item))
        return true;
    std::lock_guard guard(m.lock);
    m.spare.push_back(std::move(item.bgra));
    return false;
}

void MovieWriter::finish(double endSeconds)
{
    Impl& m = *impl_;
    m.queue.close();
    m.stopThread();
    m.finished = true;
    if (!m.hasFailed()) {
        try {
            // The last frame lasts until the end of the recording.
            m.encoder->finish(ticks(endSeconds));
        } catch (const VelkoCore::FFmpeg::EncodingError& error) {
            m.fail(error.text());
        }
    }
    m.encoder.reset();
    m.closeFile();
    if (m.failure)
        throw RecorderError::writer(*m.failure);
    // Fragments keep a killed recording playable, but readers take the last picture's length from
    // an index (FFmpeg's reader guesses one frame interval in a fragment): the finished movie gets
    // one index, as a movie written in one go has.
    try {
        VelkoCore::AsideFile indexed(m.url);
        VelkoCore::FFmpeg::copyIndexed(m.url.string(), indexed.handle(), "mov", endSeconds);
        indexed.commit();
    } catch (const VelkoCore::FFmpeg::EncodingError& error) {
        throw writerError(error);
    }
}

void MovieWriter::cancel()
{
    Impl& m = *impl_;
    if (m.finished)
        return; // a finished movie belongs to its bundle now
    m.queue.abort();
    m.stopThread();
    m.finished = true;
    m.encoder.reset();
    m.file.reset();
    std::error_code ignored;
    std::filesystem::remove(m.url, ignored);
}

} // namespace VelkoCapture
