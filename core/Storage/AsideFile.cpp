#include "AsideFile.h"

#include "FileIO.h"
#include "Leftovers.h"
#include "Model/Error.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace VelkoCore {

namespace {

[[noreturn]] void throwWriteError(const std::filesystem::path& path, int error)
{
    throw MessageError("无法写入「" + path.string() + "」：" + systemErrorText(error));
}

// A descriptor to write a stream destination through: standard output itself, a connection to
// a socket, or the device or FIFO opened for writing (a FIFO waits here for its reader, as any
// writer into one does).
UniqueFd openStream(const std::filesystem::path& destination)
{
    if (destination == AsideFile::standardOutput())
        return UniqueFd(::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3));
    struct stat info {};
    if (::stat(destination.c_str(), &info) == 0 && S_ISSOCK(info.st_mode)) {
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string& name = destination.native();
        if (name.size() >= sizeof address.sun_path) {
            errno = ENAMETOOLONG;
            return UniqueFd();
        }
        std::memcpy(address.sun_path, name.c_str(), name.size() + 1);
        UniqueFd socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        while (socket &&
               ::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0)
            if (errno != EINTR)
                return UniqueFd();
        return socket;
    }
    // O_TRUNC matters only for a regular file reached through a descriptor link (/dev/stdout
    // redirected into a file); devices and FIFOs ignore it.
    return UniqueFd(::open(destination.c_str(), O_WRONLY | O_TRUNC | O_NOCTTY | O_CLOEXEC));
}

} // namespace

const std::filesystem::path& AsideFile::standardOutput()
{
    static const std::filesystem::path path("-");
    return path;
}

bool AsideFile::isStandardOutput(const std::filesystem::path& destination)
{
    if (destination == standardOutput())
        return true;
    struct stat named {
    }, out{};
    return ::stat(destination.c_str(), &named) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 &&
           named.st_dev == out.st_dev && named.st_ino == out.st_ino;
}

bool AsideFile::isStream(const std::filesystem::path& destination)
{
    if (destination == standardOutput())
        return true;
    struct stat info {};
    if (::stat(destination.c_str(), &info) == 0 &&
        (S_ISCHR(info.st_mode) || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) || S_ISBLK(info.st_mode)))
        return true;
    // /dev/stdout, /dev/fd/N and their kind stand for an open descriptor, whatever it is now:
    // replacing the link would break the system's own.
    std::error_code error;
    const std::filesystem::path target = std::filesystem::read_symlink(destination, error);
    return !error && target.native().starts_with("/proc/");
}

AsideFile::AsideFile(const std::filesystem::path& destination, Writing writing)
    : destination_(destination), stream_(isStream(destination))
{
    std::filesystem::path directory = destination_.parent_path();
    if (stream_) {
        struct stat info {};
        if (::stat(destination_.c_str(), &info) == 0 && S_ISBLK(info.st_mode))
            throw MessageError("无法写入「" + destination_.string() + "」：不能写入块设备");
        if (writing == Writing::straight) {
            handle_ = openStream(destination_);
            if (!handle_)
                throwWriteError(destination_, errno);
            return;
        }
        // The stream takes only the finished file; until then it grows in the temporary folder.
        directory = temporaryDirectory();
    }
    if (directory.empty())
        directory = ".";
    // Long names are cut so the hidden name still fits the 255-byte limit of a file name.
    const std::string stem =
        (stream_ ? std::string("velko-output") : destination_.filename().string()).substr(0, 200);
    for (int attempt = 0;; ++attempt) {
        // The owner's tag lets a later run tell the leftover of a killed run from a live one's.
        temporary_ = directory / ("." + stem + "." + Leftovers::ownerTag() + ".tmp");
        // 0666 lets the umask decide the final mode, as for any file the user creates.
        handle_.reset(
            ::open(temporary_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, stream_ ? 0600 : 0666));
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
    // A stream's temporary file has been copied in by a commit, and goes in any case.
    if ((!committed_ || stream_) && !temporary_.empty()) {
        std::error_code ignored;
        std::filesystem::remove(temporary_, ignored);
        Leftovers::keepAtAbruptExit(temporary_);
    }
}

void AsideFile::write(std::span<const std::uint8_t> bytes)
{
    if (!writeAll(handle_.get(), bytes))
        throwWriteError(destination_, errno);
    written_ += static_cast<std::int64_t>(bytes.size());
}

std::int64_t AsideFile::copyInto()
{
    if (::lseek(handle_.get(), 0, SEEK_SET) != 0)
        throwWriteError(destination_, errno);
    const UniqueFd stream = openStream(destination_);
    if (!stream)
        throwWriteError(destination_, errno);
    std::array<std::uint8_t, 1 << 16> buffer;
    std::int64_t total = 0;
    for (;;) {
        const ssize_t n = ::read(handle_.get(), buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throwWriteError(destination_, errno);
        if (n == 0)
            return total;
        if (!writeAll(stream.get(), std::span(buffer.data(), static_cast<std::size_t>(n))))
            throwWriteError(destination_, errno);
        total += n;
    }
}

std::int64_t AsideFile::commit()
{
    if (stream_) {
        const std::int64_t size = temporary_.empty() ? written_ : copyInto();
        committed_ = true;
        // A pipe, a terminal or a socket has no disk to flush to; its closing is the end.
        if (handle_.close() != 0 && errno != EINTR)
            throwWriteError(destination_, errno);
        return size;
    }
    if (::fsync(handle_.get()) != 0)
        throwWriteError(destination_, errno);
    struct stat info {};
    if (::fstat(handle_.get(), &info) != 0)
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
    return static_cast<std::int64_t>(info.st_size);
}

} // namespace VelkoCore
