#include "capture/Recording/RecordingTypes.h"

namespace VelkoCapture {

std::string RecorderError::describe(Kind kind, const std::string& text)
{
    switch (kind) {
    case Kind::writer:
        return "写入视频失败：" + text;
    case Kind::permissionDenied:
        return "没有屏幕录制权限。请在「系统设置 › 隐私与安全性 › 屏幕与系统录音」里允许Velko。";
    case Kind::targetNotFound:
        return "找不到要录制的屏幕或窗口，它可能已经关闭。";
    case Kind::noFrames:
        return "没有录到画面。";
    }
    return {};
}

} // namespace VelkoCapture
