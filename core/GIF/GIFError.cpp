#include "GIFError.h"

namespace VelkoCore {

std::string GIFError::describe(Kind kind, int index)
{
    switch (kind) {
    case Kind::badFrame:
        // Users count frames from 1.
        return "第 " + std::to_string(static_cast<long long>(index) + 1) + " 帧数据不完整";
    case Kind::noFrames:
        return "没有可导出的画面";
    }
    return {};
}

} // namespace VelkoCore
