#include "FrameStore.h"

#include "Export/ExportError.h"
#include "Model/EditPatch.h"
#include "Model/Error.h"
#include "Model/Uuid.h"
#include "Storage/FileIO.h"

#include <fcntl.h>
#include <lz4.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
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

bool tmpfileUnsupported(int error)
{
    // Kernels and filesystems without O_TMPFILE answer with one of these.
    return error == EOPNOTSUPP || error == EISDIR || error == EINVAL || error == ENOENT;
}

// The fallback where O_TMPFILE is missing: an exclusive create (never opening a name someone
// planted, symbolic links included) whose name is removed at once, so the name exists only for
// the moment between two system calls.
UniqueFd createAndUnlink(const std::filesystem::path& directory)
{
    const std::filesystem::path name = directory / ("velko-frames-" + Uuid::random().upperString() + ".raw");
    UniqueFd handle(::open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!handle)
        return {};
    if (::unlink(name.c_str()) != 0) {
        const int error = errno;
        handle.reset();
        errno = error;
        return {};
    }
    return handle;
}

} // namespace

FrameStore::Writer::Writer(const std::filesystem::path& directory) : directory_(directory)
{
    handle_.reset(::open(directory_.c_str(), O_RDWR | O_TMPFILE | O_CLOEXEC, 0600));
    if (!handle_ && tmpfileUnsupported(errno)) {
        // ENOENT also means a missing directory; the fallback then reports that.
        handle_ = createAndUnlink(directory_);
    }
    if (!handle_)
        throwFileError("无法创建临时帧文件", directory_, errno);
    // The umask may strip bits from 0600 but never adds any; the mode matters little for a file
    // without a name, but it stays owner-only should anyone reach it through /proc.
    if (::fchmod(handle_.get(), 0600) != 0)
        throwFileError("无法创建临时帧文件", directory_, errno);
}

FrameStore::Writer::~Writer() = default;

void FrameStore::Writer::append(std::span<const std::uint8_t> bitmap)
{
    // LZ4 rather than zstd: on screen recordings both keep 3–7 % of the raw bytes, but LZ4
    // compresses a 720p frame in 1.6 ms against zstd -1's 2.5 ms, decompresses in 0.9 ms against
    // 1.3 ms, and on noisy film 14 ms against 39 ms, where the writer would hold up the render.
    assert(bitmap.size() <= static_cast<std::size_t>(LZ4_MAX_INPUT_SIZE));
    const int size = static_cast<int>(bitmap.size());
    compressed_.resize(static_cast<std::size_t>(LZ4_compressBound(size)));
    const int length = LZ4_compress_default(reinterpret_cast<const char*>(bitmap.data()), compressed_.data(),
                                            size, static_cast<int>(compressed_.size()));
    assert(length > 0 || size == 0);
    compressed_.resize(static_cast<std::size_t>(std::max(length, 0)));
    // The same input always compresses to the same bytes, and different inputs never do: equal
    // compressed bytes mean an equal picture.
    if (!entries_.empty() && compressed_ == previous_) {
        entries_.push_back(entries_.back());
        return;
    }
    if (!writeAll(handle_.get(),
                  {reinterpret_cast<const std::uint8_t*>(compressed_.data()), compressed_.size()}))
        throwFileError("写入临时帧文件失败", directory_, errno);
    entries_.push_back({storedBytes_, static_cast<std::uint32_t>(compressed_.size())});
    storedBytes_ += compressed_.size();
    std::swap(previous_, compressed_);
}

void FrameStore::Writer::close() {}

FrameStore::FrameStore(Writer&& writer, int width, int height, std::vector<int> order,
                       std::vector<double> durations)
    : width_(width), height_(height), order_(std::move(order)), durations_(std::move(durations)),
      directory_(writer.directory_), entries_(std::move(writer.entries_)), storedBytes_(writer.storedBytes_),
      handle_(std::move(writer.handle_))
{
}

void FrameStore::checkRoom(const std::filesystem::path& directory, std::uint64_t bytes)
{
    struct statvfs info {};
    if (::statvfs(directory.c_str(), &info) != 0)
        return;
    // What an unprivileged writer may use; root's reserve is not ours to fill.
    const std::uint64_t free = static_cast<std::uint64_t>(info.f_bavail) * info.f_frsize;
    if (bytes <= free)
        return;
    throw MessageError("临时文件夹「" + directory.string() + "」空间不足：需要约 " +
                       formatByteSize(static_cast<std::int64_t>(bytes)) + "，只有 " +
                       formatByteSize(static_cast<std::int64_t>(free)) + " 可用");
}

FrameStore::~FrameStore() = default;

double FrameStore::totalDuration() const
{
    return std::accumulate(durations_.begin(), durations_.end(), 0.0);
}

std::span<const std::uint8_t> FrameStore::rgba(int index, std::vector<std::uint8_t>& scratch) const
{
    const std::size_t bytes = slotBytes(width_, height_);
    const int slot = order_[static_cast<std::size_t>(index)];
    if (slot < 0 || slot >= slotCount() || bytes == 0)
        throw ExportError::badFrame(index);
    const Entry& entry = entries_[static_cast<std::size_t>(slot)];
    // The compressed bytes go behind the frame in the same buffer: one allocation per reader.
    scratch.resize(bytes + entry.length);
    std::uint8_t* packed = scratch.data() + bytes;
    std::size_t got = 0;
    while (got < entry.length) {
        const ssize_t n =
            ::pread(handle_.get(), packed + got, entry.length - got, static_cast<off_t>(entry.offset + got));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throwFileError("读取临时帧文件失败", directory_, errno);
        if (n == 0)
            throw ExportError::badFrame(index);
        got += static_cast<std::size_t>(n);
    }
    const int unpacked =
        LZ4_decompress_safe(reinterpret_cast<const char*>(packed), reinterpret_cast<char*>(scratch.data()),
                            static_cast<int>(entry.length), static_cast<int>(bytes));
    if (unpacked != static_cast<int>(bytes))
        throw ExportError::badFrame(index);
    return {scratch.data(), bytes};
}

RGBAImage FrameStore::image(int index) const
{
    RGBAImage picture;
    // The scratch also held the compressed bytes behind the frame.
    picture.pixels.resize(rgba(index, picture.pixels).size());
    picture.width = width_;
    picture.height = height_;
    return picture;
}

} // namespace VelkoCore
