#pragma once

#include "Model/Error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

// FFmpeg stays out of this header: callers see only our own types.
struct AVFrame;

namespace VelkoCore {
// Owns a decoded AVFrame; the deleter is defined where FFmpeg is included.
struct DecodedFrameFree {
    void operator()(AVFrame* frame) const;
};
using DecodedFrame = std::unique_ptr<AVFrame, DecodedFrameFree>;
} // namespace VelkoCore

namespace VelkoCore {

class VideoError : public Error {
public:
    enum class Kind { readerFailed, noVideoTrack, noDecodableFrame };

    // "读取视频失败：" + text (FFmpeg's own description of what went wrong).
    static VideoError readerFailed(std::string text);
    // "文件里没有视频画面"
    static VideoError noVideoTrack();
    // "文件里没有能解码的视频画面": a video stream whose every picture is damaged or empty.
    static VideoError noDecodableFrame();

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }

private:
    VideoError(Kind kind, std::string text) : Error(describe(kind, text)), kind_(kind), text_(std::move(text))
    {
    }
    static std::string describe(Kind kind, const std::string& text);

    Kind kind_;
    std::string text_;
};

// One decoded picture of the movie. Cheap to keep: it holds a reference to the decoder's frame.
class VideoFrame {
public:
    VideoFrame(const VideoFrame&) = delete;
    VideoFrame& operator=(const VideoFrame&) = delete;

    // Presentation time in seconds on the movie's timeline (the timeline of frameTimes).
    double time() const { return time_; }
    // The displayed size: after the track's rotation and pixel aspect ratio.
    int width() const { return width_; }
    int height() const { return height_; }

    // Scales the upright picture to fill width × height pixels of a Cairo ARGB32 bitmap (native
    // endian, bytes B, G, R, A on x86; alpha is always 255, so premultiplied equals straight).
    // Lanczos filter. The scaler is cached by the reader that made this frame, so frames of one
    // reader are scaled from one thread at a time. Throws VideoError on a picture FFmpeg cannot
    // convert.
    void scaleInto(std::uint8_t* bgra, int strideBytes, int width, int height) const;

    struct Scaler; // shared with the reader; defined in VideoSource.cpp

private:
    friend class FrameReader;
    VideoFrame(DecodedFrame frame, double time, int quarterTurns, double pixelAspect,
               std::shared_ptr<Scaler> scaler);

    DecodedFrame frame_;
    double time_ = 0;
    int width_ = 0;
    int height_ = 0;
    int quarterTurns_ = 0; // clockwise quarter turns that make the stored picture upright
    // A cache, not part of the picture: the const scaleInto() rebuilds and reuses it, so it is
    // written through a const frame. It is shared with the reader and every frame the reader
    // made, which is why those frames are scaled from one thread at a time.
    std::shared_ptr<Scaler> scaler_;
};

// Decodes one video stream strictly forward. Used by one task at a time.
class FrameReader {
public:
    // Opens `url` on its own and primes the look-ahead. Frames presented before
    // firstFrameTime − 2 ms are skipped. Throws VideoError.
    FrameReader(const std::filesystem::path& url, int streamIndex, double firstFrameTime);
    ~FrameReader();
    FrameReader(FrameReader&&) noexcept;
    FrameReader& operator=(FrameReader&&) noexcept;

    // The last frame presented at or before t + 0.5 ms; before the first frame the first frame,
    // after the last the last. Never rewinds: a smaller t than before returns the current frame.
    // Null only when the movie yielded no usable frame at all. Never throws.
    std::shared_ptr<const VideoFrame> image(double t);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What the rest of the system needs to know about a movie file. Immutable after load.
struct VideoSource {
    std::filesystem::path url;
    double duration = 0;            // seconds; the last frame time when the file states none
    std::vector<double> frameTimes; // every video frame's presentation time, ascending
    int pixelWidth = 0;             // displayed size, after rotation
    int pixelHeight = 0;
    double nominalFrameRate = 0; // the stream's average frame rate, 0 when unknown
    int streamIndex = -1;        // the first video stream of the file

    // Reads the file's packet timestamps without decoding pictures. Throws VideoError.
    static VideoSource load(const std::filesystem::path& url);

    // A reader over the same stream whose firstFrameTime is the first frame time (0 if none).
    FrameReader makeReader() const;
};

} // namespace VelkoCore
