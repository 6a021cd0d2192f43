#pragma once

// The one FFmpeg encoding path of the project: packed 32-bit pixels converted to yuv420p
// (BT.709, limited range), encoded, and muxed into a file the caller opened. The recorder's
// movie and the exported MP4 both go through it; each words its own errors from EncodingError.

extern "C" {
#include <libavutil/pixfmt.h>
#include <libavutil/rational.h>
}

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

struct AVCodecContext;
struct AVDictionary;

namespace VelkoCore::FFmpeg {

// Where encoding failed and FFmpeg's code for it; the writers turn it into their user's text.
class EncodingError : public std::exception {
public:
    enum class Step {
        createMuxer, // the output context, its I/O or its stream
        findEncoder, // no encoder of that name is built in
        openEncoder, // the encoder refused the settings
        allocate,    // the picture or packets at set-up
        convert,     // the pixel converter
        writeHeader,
        picture, // making the picture writable for the next frame
        encode,  // sending a frame or receiving a packet
        write,   // a packet, the trailer or the final flush
    };

    EncodingError(Step step, int code, int fileError = 0);
    Step step() const { return step_; }
    int code() const { return code_; }
    // errno of the first failed write or seek of the file, 0 when there was none: a full disk is
    // the file failing, not the muxer.
    int fileError() const { return fileError_; }
    const std::string& text() const { return text_; } // FFmpeg's own wording of the code
    const char* what() const noexcept override { return text_.c_str(); }

private:
    Step step_;
    int code_;
    int fileError_;
    std::string text_;
};

class MovieEncoder {
public:
    // A candidate encoder: FFmpeg's name and what it sets beyond the common settings (bit rate,
    // GOP, codec tag, the options handed to avcodec_open2).
    struct Codec {
        std::string name; // "libx264", "libx265"
        std::function<void(AVCodecContext&, AVDictionary*&)> configure;
    };
    struct Settings {
        std::string muxer; // "mp4", "mov"
        int fd = -1;       // written and sought through; never closed here
        int width = 0;
        int height = 0;
        AVRational timeBase{1, 1}; // of the encoder and the stream; times are given in it
        AVRational frameRate{0, 1};
        AVPixelFormat input = AV_PIX_FMT_RGB0;
        int scaleFlags = 0; // SWS_* of the conversion to yuv420p
        std::vector<std::pair<std::string, std::string>> muxerOptions;
        // Above 0 (in timeBase), a fragmented movie: its header first, then fragments written out
        // to the file once they span this long, so that a process killed while it writes leaves a
        // movie that plays up to the last fragment. 0: one index, written by finish().
        std::int64_t fragmentDuration = 0;
    };

    // Opens the first of `codecs` that takes the settings and writes the header. Every failure is
    // an EncodingError: findEncoder or openEncoder for the last candidate when none opens.
    MovieEncoder(const Settings& settings, std::span<const Codec> codecs);
    ~MovieEncoder();
    MovieEncoder(const MovieEncoder&) = delete;
    MovieEncoder& operator=(const MovieEncoder&) = delete;

    std::size_t codecIndex() const; // which candidate opened

    // Encodes one picture of the settings' size, `stride` bytes a row, presented at `pts`.
    void append(const std::uint8_t* pixels, int stride, std::int64_t pts);
    // Drains the encoder, lets the last packet last until `end`, writes the trailer and flushes.
    void finish(std::int64_t end);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// What copyIndexed kept of a movie.
struct CopiedMovie {
    std::int64_t pictures = 0; // video packets copied
    double end = 0;            // seconds: where the last picture stops being shown
    int width = 0;             // of the pictures
    int height = 0;
};

// Copies the first video stream of the (fragmented) movie at `source`, without B-frames (as the
// encoder here writes them: decoding order is presentation order), into a movie of one index
// written through `fd` with the muxer `muxer`, packets unchanged. Reading stops at the first
// damaged or missing packet, so a movie cut off while it was written keeps its complete part. The
// last picture lasts until `endSeconds` when that is later than its start, else as the source
// says. A source that is missing or does not read as a movie has no picture: `pictures` is 0 and
// nothing is written. Throws EncodingError for any other failure, of the source or the output.
CopiedMovie copyIndexed(const std::string& source, int fd, const std::string& muxer, double endSeconds = 0);

} // namespace VelkoCore::FFmpeg
