#include "Error.h"

namespace VelkoCore {

const char* Error::what() const noexcept
{
    try {
        what_ = message();
    } catch (...) {
        return "velko error";
    }
    return what_.c_str();
}

} // namespace VelkoCore
