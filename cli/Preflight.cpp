#include "Preflight.h"

#include "CLIError.h"

#include "Storage/AsideFile.h"
#include "Storage/FileIO.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace VelkoCLI {

namespace fs = std::filesystem;

void requireWritableFolder(const fs::path& folder, const fs::path& named)
{
    if (const int error = VelkoCore::folderWriteError(folder.empty() ? fs::path(".") : folder))
        throw CLIError("无法写入「" + named.string() + "」：" + VelkoCore::systemErrorText(error));
}

void requireOutputFolder(const fs::path& output)
{
    if (output == VelkoCore::AsideFile::standardOutput())
        return;
    // A device, a FIFO or a socket is written into, not replaced: its folder does not matter.
    if (VelkoCore::AsideFile::isStream(output)) {
        struct stat info {};
        if (::stat(output.c_str(), &info) == 0 && S_ISBLK(info.st_mode))
            throw CLIError("无法写入「" + output.string() + "」：不能写入块设备");
        if (::access(output.c_str(), W_OK) != 0)
            throw CLIError("无法写入「" + output.string() + "」：" + VelkoCore::systemErrorText(errno));
        return;
    }
    requireWritableFolder(output.parent_path(), output);
}

void requireTemporaryFolder()
{
    const fs::path folder = VelkoCore::temporaryDirectory();
    if (VelkoCore::folderWriteError(folder) != 0)
        throw CLIError("临时文件夹「" + folder.string() + "」不存在或无法写入");
}

bool requireRegularInput(const fs::path& input)
{
    struct stat info {};
    if (::stat(input.c_str(), &info) != 0)
        return false;
    if (S_ISDIR(info.st_mode))
        throw CLIError("无法读取「" + input.string() + "」：" + VelkoCore::systemErrorText(EISDIR));
    if (!S_ISREG(info.st_mode))
        throw CLIError("无法读取「" + input.string() + "」：不是普通文件");
    return true;
}

} // namespace VelkoCLI
