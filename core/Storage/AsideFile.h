#pragma once

#include "Storage/UniqueFd.h"

#include <cstdint>
#include <filesystem>
#include <span>

namespace VelkoCore {

// An output file streamed beside its destination and moved over it only once complete, so a
// failed or cancelled export leaves whatever was at the destination untouched and nothing
// half-written behind. The temporary name, ".<name>.<owner tag>.tmp", is hidden, unique and
// created exclusively in the destination's own directory, which keeps the final rename(2)
// atomic. It is locked and registered for the abrupt exit while it lives (see Leftovers.h), so
// that even a run that is killed leaves nothing a later run cannot sweep.
//
// A destination that is a stream rather than a file (standard output, a character device, a FIFO
// or a socket, or a link to one, or a descriptor link into /proc such as /dev/stdout) is never
// replaced, only written into: straight, or through a temporary file in the temporary folder that
// commit() copies in, as `writing` asks. A block device is refused. A destination that is a regular
// file, a symbolic link to one, or nothing yet, is replaced as described above.
class AsideFile {
public:
    // How the writer fills the file, which matters only for a stream destination.
    enum class Writing {
        straight, // once, front to back, and always committed unless it fails
        aside,    // it seeks (a movie muxer), or the file may be dropped (a size search's attempt)
    };

    // The destination that stands for standard output.
    static const std::filesystem::path& standardOutput();
    // Whether `destination` is standard output, or names the very file or pipe it is open on
    // (/dev/stdout): a command then keeps its own messages off it.
    static bool isStandardOutput(const std::filesystem::path& destination);
    // Whether `destination` is written into rather than replaced (see above).
    static bool isStream(const std::filesystem::path& destination);

    explicit AsideFile(const std::filesystem::path& destination, Writing writing = Writing::aside);
    // Removes the temporary file unless commit() succeeded.
    ~AsideFile();
    AsideFile(const AsideFile&) = delete;
    AsideFile& operator=(const AsideFile&) = delete;

    const std::filesystem::path& destination() const { return destination_; }
    // Empty when the file is written straight into its destination.
    const std::filesystem::path& temporaryPath() const { return temporary_; }
    // Open for writing, positioned wherever the writer left it.
    int handle() const { return handle_.get(); }

    void write(std::span<const std::uint8_t> bytes);
    // Flushes to disk, closes and renames over the destination, then flushes the directory entry;
    // for a stream destination, finishes writing into it. Returns the size of the file in bytes.
    std::int64_t commit();

private:
    std::int64_t copyInto();

    std::filesystem::path destination_;
    std::filesystem::path temporary_;
    bool stream_ = false;
    std::int64_t written_ = 0; // through write()
    UniqueFd handle_;
    UniqueFd lock_; // goes last: it outlives the removal of an uncommitted file
    bool committed_ = false;
};

} // namespace VelkoCore
