#pragma once

#include "Args.h"

#include "Model/EditPatch.h"
#include "Model/Project.h"

#include <cstdint>
#include <string_view>

namespace VelkoCLI {

// The --region value: pieces between commas, trimmed, non-numbers dropped; exactly four numbers
// x, y, width, height must remain, else CLIError "--region 格式：x,y,宽,高（点，左上角为原点）".
VelkoCore::Rect parseRegion(std::string_view text);

// The --window value as an unsigned 32-bit number, decimal or hexadecimal after "0x" (as
// xwininfo prints it), else CLIError "--window 需要窗口号".
std::uint32_t parseWindowNumber(std::string_view text);

// The --duration value in seconds, 5 when absent. A value that is not finite or longer than a
// year cannot be waited for and is refused.
double recordDuration(const Args& args);
// The --delay value in seconds before the recording starts, 0 when absent; the same limits.
double recordDelay(const Args& args);

// The edit patch of the export options on the line, applied in a fixed order over the --patch
// JSON; the project is read only for --width. Throws CLIError or JSON::DecodingError.
VelkoCore::EditPatch patch(const Args& args, const VelkoCore::Project& project);

} // namespace VelkoCLI
