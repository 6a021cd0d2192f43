#include "VideoSource.h"

namespace VelkoCore {

VideoError VideoError::readerFailed(std::string text) { return VideoError(Kind::readerFailed, std::move(text)); }
VideoError VideoError::noVideoTrack() { return VideoError(Kind::noVideoTrack, {}); }
std::string VideoError::message() const
{
    return kind_ == Kind::noVideoTrack ? "文件里没有视频画面" : "读取视频失败：" + text_;
}

struct VideoFrame::Scaler {};
VideoFrame::~VideoFrame() = default;
void VideoFrame::scaleInto(std::uint8_t*, int, int, int) const {}

struct FrameReader::Impl {};
FrameReader::FrameReader(const std::filesystem::path&, int, double) : impl_(std::make_unique<Impl>()) {}
FrameReader::~FrameReader() = default;
FrameReader::FrameReader(FrameReader&&) noexcept = default;
FrameReader& FrameReader::operator=(FrameReader&&) noexcept = default;
std::shared_ptr<const VideoFrame> FrameReader::image(double) { return nullptr; }

VideoSource VideoSource::load(const std::filesystem::path&) { throw VideoError::noVideoTrack(); }
FrameReader VideoSource::makeReader() const
{
    return FrameReader(url, streamIndex, frameTimes.empty() ? 0.0 : frameTimes.front());
}

} // namespace VelkoCore
