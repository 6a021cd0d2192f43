#pragma once

#include <functional>

namespace VelkoCore {

// How far long work has come, 0 to 1, never going back. May be called from any thread.
using Progress = std::function<void(double fraction)>;

} // namespace VelkoCore
