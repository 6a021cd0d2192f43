#include "FrameStore.h"

#include "GIF/GIFError.h"
#include "Model/Error.h"
#include "Storage/FileIO.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <numeric>
#include <string>
#include <system_error>

namespace VelkoCore {

namespace {

[[noreturn]] void throwFileError(const char* what, const std::filesystem::path& path, int error)
{
    throw MessageError(std::string(what) + "「" + path.string() + "」：" + systemErrorText(error));
}

std::size_t slotBytes(int width, int height)
{
    return static_cast<std::size_t>(width) * static_cast<std::size_t>(height) * 4;
}

void removeQuietly(const std::filesystem::path& path)
{
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
}

} // namespace

FrameStore::Writer::Writer(const std::filesystem::path& directory, const Uuid& id)
    : url_(directory / ("velko-frames-" + id.upperString() + ".raw"))
{
    // O_EXCL refuses an existing name, symbolic links included, so nobody sharing the temporary
    // directory can redirect our writes or read what we write.
    handle_ = ::open(url_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (handle_ < 0)
        throwFileError("无法创建临时帧文件", url_, errno);
    // The umask may strip bits from 0600 but never adds any; set the mode exactly so that the
    // store can always reopen the file for reading.
    if (::fchmod(handle_, 0600) != 0) {
        int error = errno;
        ::close(handle_);
        removeQuietly(url_);
        throwFileError("无法创建临时帧文件", url_, error);
    }
}

FrameStore::Writer::~Writer()
{
    if (handle_ >= 0)
        ::close(handle_);
    if (!handedOver_)
        removeQuietly(url_);
}

void FrameStore::Writer::append(std::span<const std::uint8_t> bitmap)
{
    if (!writeAll(handle_, bitmap))
        throwFileError("写入临时帧文件失败", url_, errno);
    ++count_;
}

void FrameStore::Writer::close()
{
    if (handle_ < 0)
        return;
    int result = ::close(handle_);
    handle_ = -1;
    if (result != 0)
        throwFileError("写入临时帧文件失败", url_, errno);
}

FrameStore::FrameStore(Writer&& writer, int width, int height, std::vector<int> order,
                       std::vector<double> durations)
    : width_(width), height_(height), order_(std::move(order)), durations_(std::move(durations)),
      fileURL_(writer.url_)
{
    // From here on the file is ours to delete, whatever happens below.
    writer.handedOver_ = true;
    try {
        writer.close();
        openForReading();
    } catch (...) {
        removeQuietly(fileURL_);
        throw;
    }
}

FrameStore::FrameStore(int width, int height, std::filesystem::path fileURL, std::vector<int> order,
                       std::vector<double> durations)
    : width_(width), height_(height), order_(std::move(order)), durations_(std::move(durations)),
      fileURL_(std::move(fileURL))
{
    openForReading();
}

void FrameStore::openForReading()
{
    handle_ = ::open(fileURL_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (handle_ < 0)
        throwFileError("无法读取临时帧文件", fileURL_, errno);
}

FrameStore::~FrameStore()
{
    if (handle_ >= 0)
        ::close(handle_);
    removeQuietly(fileURL_);
}

double FrameStore::totalDuration() const
{
    return std::accumulate(durations_.begin(), durations_.end(), 0.0);
}

std::span<const std::uint8_t> FrameStore::rgba(int index, std::vector<std::uint8_t>& scratch) const
{
    const std::size_t bytes = slotBytes(width_, height_);
    const int slot = order_[static_cast<std::size_t>(index)];
    scratch.resize(bytes);
    std::size_t got = 0;
    int error = 0;
    if (slot >= 0) {
        // pread leaves no shared file position behind, but the lock keeps one reader per file at
        // a time: concurrent callers each get their own slot, and the disk sees one stream.
        std::lock_guard guard(lock_);
        const off_t offset = static_cast<off_t>(slot) * static_cast<off_t>(bytes);
        while (got < bytes) {
            ssize_t n = ::pread(handle_, scratch.data() + got, bytes - got, offset + static_cast<off_t>(got));
            if (n < 0) {
                if (errno == EINTR)
                    continue;
                error = errno;
                break;
            }
            if (n == 0)
                break;
            got += static_cast<std::size_t>(n);
        }
    }
    if (error != 0)
        throwFileError("读取临时帧文件失败", fileURL_, error);
    if (got != bytes || bytes == 0)
        throw GIFError::badFrame(index);
    return {scratch.data(), bytes};
}

RGBAImage FrameStore::image(int index) const
{
    RGBAImage picture;
    rgba(index, picture.pixels);
    picture.width = width_;
    picture.height = height_;
    return picture;
}

} // namespace VelkoCore
