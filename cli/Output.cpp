#include "Output.h"

#include "CLIError.h"

#include <cerrno>
#include <cstdio>

namespace VelkoCLI {

namespace {

// errno of a failed write, 0 when the text reached standard output.
int writeOut(std::string_view text)
{
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    if (std::fflush(stdout) != 0 || !written || std::ferror(stdout))
        return errno != 0 ? errno : EIO;
    return 0;
}

} // namespace

void writeStandardOutput(std::string_view text)
{
    if (writeOut(text) != 0)
        throw CLIError("无法写入标准输出");
}

void writeStandardError(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

void writeListing(std::string_view text)
{
    if (const int error = writeOut(text)) {
        if (error == EPIPE)
            throw ReaderGone();
        throw CLIError("无法写入标准输出");
    }
}

} // namespace VelkoCLI
