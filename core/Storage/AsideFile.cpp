#include "AsideFile.h"

#include "FileIO.h"
#include "Leftovers.h"
#include "Model/Error.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <system_error>

namespace VelkoCore {

namespace {

[[noreturn]] void throwWriteError(const std::filesystem::path& path, int error)
{
    throw MessageError("无法写入「" + path.string() + "」：" + systemErrorText(error));
}

} // namespace

AsideFile::AsideFile(const std::filesystem::path& destination) : destination_(destination)
{
    std::filesystem::path directory = destination_.parent_path();
    if (directory.empty())
        directory = ".";
    // Long names are cut so the hidden name still fits the 255-byte limit of a file name.
    const std::string stem = destination_.filename().string().substr(0, 200);
    for (int attempt = 0;; ++attempt) {
        // The owner's tag lets a later run tell the leftover of a killed run from a live one's.
        temporary_ = directory / ("." + stem + "." + Leftovers::ownerTag() + ".tmp");
        // 0666 lets the umask decide the final mode, as for any file the user creates.
        handle_.reset(::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
        if (handle_)
            break;
        if (errno != EEXIST || attempt == 8)
            throwWriteError(destination_, errno);
    }
    // The lock lives on a descriptor of its own, so that it is still held while commit() renames
    // the file after closing the one written through.
    lock_.reset(::fcntl(handle_.get(), F_DUPFD_CLOEXEC, 3));
    if (lock_)
        Leftovers::holdOwnerLock(lock_.get());
    Leftovers::removeAtAbruptExit(temporary_);
}

AsideFile::~AsideFile()
{
    handle_.reset();
    if (!committed_) {
        std::error_code ignored;
        std::filesystem::remove(temporary_, ignored);
        Leftovers::keepAtAbruptExit(temporary_);
    }
}

void AsideFile::write(std::span<const std::uint8_t> bytes)
{
    if (!writeAll(handle_.get(), bytes))
        throwWriteError(destination_, errno);
}

void AsideFile::commit()
{
    if (::fsync(handle_.get()) != 0)
        throwWriteError(destination_, errno);
    if (handle_.close() != 0)
        throwWriteError(destination_, errno);
    if (::rename(temporary_.c_str(), destination_.c_str()) != 0)
        throwWriteError(destination_, errno);
    committed_ = true;
    Leftovers::keepAtAbruptExit(temporary_);
    // The rename is durable only once the directory itself reaches the disk; a failure here
    // cannot undo the rename, so it is not reported.
    std::filesystem::path directory = destination_.parent_path();
    const UniqueFd dir(
        ::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir)
        ::fsync(dir.get());
}

} // namespace VelkoCore
