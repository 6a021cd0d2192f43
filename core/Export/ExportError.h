#pragma once

#include "Model/Error.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace VelkoCore {

// The export's own failures (the frame store and the movie writers), each with its one
// user-facing message. The GIF codec's are GIFError; the movie reader's are VideoError.
class ExportError : public Error {
public:
    enum class Kind { badFrame, noFrames, writerFailed, tooLarge };

    // A stored or provided frame holds fewer than width × height × 4 bytes; `index` is zero-based.
    static ExportError badFrame(int index) { return ExportError(Kind::badFrame, index); }
    // The edits leave no output frame, or a zero width or height.
    static ExportError noFrames() { return ExportError(Kind::noFrames, 0); }
    // The MP4 or APNG writer could not encode or write; `text` says what. Users have always read
    // these with the movie failures' prefix, so the wording stays.
    static ExportError writerFailed(const std::string& text)
    {
        return ExportError(Kind::writerFailed, 0, text);
    }

    // The project's stored `field` (pixelWidth or pixelHeight) makes the frames wider or taller
    // than `limit` pixels, which cannot be drawn.
    static ExportError tooLarge(std::string_view field, std::int64_t value, int limit)
    {
        return ExportError(Kind::tooLarge, 0,
                           "工程里的 " + std::string(field) + " 为 " + std::to_string(value) +
                               "，超出能导出的尺寸（每边最多 " + std::to_string(limit) + " 像素）");
    }

    Kind kind() const { return kind_; }
    int frameIndex() const { return index_; }

private:
    ExportError(Kind kind, int index, const std::string& text = {})
        : Error(describe(kind, index, text)), kind_(kind), index_(index)
    {
    }
    static std::string describe(Kind kind, int index, const std::string& text)
    {
        if (kind == Kind::writerFailed)
            return "读取视频失败：" + text;
        if (kind == Kind::tooLarge)
            return text;
        if (kind == Kind::noFrames)
            return "没有可导出的画面";
        // Users count frames from 1.
        return "第 " + std::to_string(static_cast<long long>(index) + 1) + " 帧数据不完整";
    }

    Kind kind_;
    int index_;
};

} // namespace VelkoCore
