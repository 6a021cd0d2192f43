#include "Output.h"

#include "CLIError.h"

#include <cstdio>

namespace VelkoCLI {

void writeStandardOutput(std::string_view text)
{
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (std::fflush(stdout) != 0 || !written || std::ferror(stdout))
        throw CLIError("无法写入标准输出");
}

} // namespace VelkoCLI
