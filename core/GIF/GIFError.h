#pragma once

#include "Model/Error.h"

#include <string>

namespace VelkoCore {

// The GIF encoder's failures, each with its one user-facing message.
class GIFError : public Error {
public:
    enum class Kind { badFrame, noFrames };

    // A frame holds fewer than width × height × 4 bytes; `index` is zero-based.
    static GIFError badFrame(int index) { return GIFError(Kind::badFrame, index); }
    // Nothing to encode: no frames, or a zero width or height.
    static GIFError noFrames() { return GIFError(Kind::noFrames, 0); }

    Kind kind() const { return kind_; }
    int frameIndex() const { return index_; }

private:
    GIFError(Kind kind, int index) : Error(describe(kind, index)), kind_(kind), index_(index) {}
    static std::string describe(Kind kind, int index);

    Kind kind_;
    int index_;
};

} // namespace VelkoCore
