#pragma once

// Owning handles for the FFmpeg objects the movie reader and writers use, FFmpeg's own wording
// of an error code, and its silenced log. Include only from .cpp files that already use FFmpeg.

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/log.h>
#include <libswscale/swscale.h>
}

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

namespace VelkoCore::FFmpeg {

struct CodecContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

using CodecPtr = std::unique_ptr<AVCodecContext, CodecContextFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using SwsPtr = std::unique_ptr<SwsContext, SwsFree>;

// av_err2str is a C macro over a compound literal; this is its C++ form.
inline std::string errorText(int error)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    if (av_strerror(error, text, sizeof text) < 0)
        std::snprintf(text, sizeof text, "FFmpeg error %d", error);
    return text;
}

// FFmpeg's own chatter on standard error would break the one-line progress display; what
// matters reaches the user through our errors.
inline void silenceLog()
{
    static std::once_flag once;
    std::call_once(once, [] { av_log_set_level(AV_LOG_QUIET); });
}

} // namespace VelkoCore::FFmpeg
