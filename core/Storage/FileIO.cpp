#include "FileIO.h"
#include "UniqueFd.h"

#include "AsideFile.h"

#include "Model/Error.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <pwd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace VelkoCore {

namespace {

[[noreturn]] void fail(const char* verb, const std::filesystem::path& path, int error)
{
    throw MessageError(std::string(verb) + "「" + path.string() + "」：" + systemErrorText(error));
}

} // namespace

Placement placeFile(const std::filesystem::path& from, const std::filesystem::path& to, bool mayLink)
{
    const auto fail = [&](int error) -> Placement {
        throw MessageError("无法复制「" + from.string() + "」：" + systemErrorText(error));
    };
    {
        UniqueFd source(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
        if (source.get() < 0)
            return fail(errno);
        struct stat info {};
        if (::fstat(source.get(), &info) != 0)
            return fail(errno);
        UniqueFd target(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (target.get() < 0 || ::fchmod(target.get(), 0600) != 0)
            return fail(errno);
        if (::ioctl(target.get(), FICLONE, source.get()) == 0) {
            if (target.close() != 0)
                return fail(errno);
            return Placement::reflink;
        }
        target.reset(); // no clone: what closing says no longer matters, the copy goes
        ::unlink(to.c_str());
    }
    // A hard link shares the inode itself: right only for a file nobody writes, and it fails
    // across filesystems (EXDEV) or where links to others' files are protected (EPERM).
    if (mayLink && ::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), AT_SYMLINK_FOLLOW) == 0)
        return Placement::hardLink;
    std::error_code error;
    if (!std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, error))
        return fail(error.value());
    std::filesystem::permissions(to, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 std::filesystem::perm_options::replace, error);
    return Placement::copy;
}

bool writeAll(int fd, std::span<const std::uint8_t> bytes)
{
    const std::uint8_t* data = bytes.data();
    std::size_t size = bytes.size();
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string systemErrorText(int error)
{
    char buffer[256];
    // GNU strerror_r returns a pointer that may or may not be the buffer.
    const char* text = strerror_r(error, buffer, sizeof buffer);
    return text;
}

void writeFileAtomically(const std::filesystem::path& target, std::span<const std::uint8_t> bytes)
{
    // The hidden temporary name keeps the file out of listings (and of the library's ".velko" and
    // the cursors' ".png" filters) while it is being written.
    AsideFile file(target);
    // Every such file is part of a recording: the user's alone, whatever the umask.
    if (::fchmod(file.handle(), 0600) != 0)
        fail("无法写入", target, errno);
    file.write(bytes);
    file.commit();
}

void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes)
{
    writeFileAtomically(target, std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

std::string readFile(const std::filesystem::path& path, std::uintmax_t maxBytes)
{
    // O_NONBLOCK: opening a FIFO must not wait for a writer.
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
    if (file.get() < 0)
        fail("无法读取", path, errno);
    struct stat info {};
    if (::fstat(file.get(), &info) != 0)
        fail("无法读取", path, errno);
    if (S_ISDIR(info.st_mode))
        fail("无法读取", path, EISDIR);
    if (!S_ISREG(info.st_mode))
        throw MessageError("无法读取「" + path.string() + "」：不是普通文件");
    if (static_cast<std::uintmax_t>(info.st_size) > maxBytes)
        throw MessageError("无法读取「" + path.string() + "」：文件过大");

    // One byte beyond the stated size, so that the read which finds the end needs no larger buffer.
    std::string content;
    content.resize(static_cast<std::size_t>(info.st_size) + 1);
    std::size_t filled = 0;
    for (;;) {
        // The file may grow while being read; keep reading up to the limit and refuse beyond it.
        if (filled == content.size()) {
            if (content.size() > maxBytes)
                throw MessageError("无法读取「" + path.string() + "」：文件过大");
            content.resize(std::max<std::size_t>(content.size() * 2, 4096));
        }
        ssize_t n = ::read(file.get(), content.data() + filled, content.size() - filled);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            fail("无法读取", path, errno);
        }
        if (n == 0)
            break;
        filled += static_cast<std::size_t>(n);
    }
    if (filled > maxBytes)
        throw MessageError("无法读取「" + path.string() + "」：文件过大");
    content.resize(filled);
    return content;
}

std::filesystem::path temporaryDirectory()
{
    for (const char* name : {"TMPDIR", "TMP", "TEMP", "TEMPDIR"})
        if (const char* value = std::getenv(name))
            return value;
    return "/tmp";
}

int folderWriteError(const std::filesystem::path& path)
{
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return errno;
    if (!S_ISDIR(info.st_mode))
        return ENOTDIR;
    // The effective ids decide what open(2) allows; a read-only mount says EROFS here too.
    if (::faccessat(AT_FDCWD, path.c_str(), W_OK | X_OK, AT_EACCESS) != 0)
        return errno;
    return 0;
}

std::filesystem::path homeDirectory()
{
    if (const char* home = std::getenv("HOME"); home && *home)
        return home;
    // No $HOME (a service, a cleaned environment): the password database still names it.
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* result = nullptr;
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result && result->pw_dir)
        return result->pw_dir;
    return "/";
}

} // namespace VelkoCore
