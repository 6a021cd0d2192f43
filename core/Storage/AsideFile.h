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
class AsideFile {
public:
    explicit AsideFile(const std::filesystem::path& destination);
    // Removes the temporary file unless commit() succeeded.
    ~AsideFile();
    AsideFile(const AsideFile&) = delete;
    AsideFile& operator=(const AsideFile&) = delete;

    const std::filesystem::path& destination() const { return destination_; }
    const std::filesystem::path& temporaryPath() const { return temporary_; }
    // Open for writing, positioned wherever the writer left it.
    int handle() const { return handle_.get(); }

    void write(std::span<const std::uint8_t> bytes);
    // Flushes to disk, closes and renames over the destination, then flushes the directory entry.
    void commit();

private:
    std::filesystem::path destination_;
    std::filesystem::path temporary_;
    UniqueFd handle_;
    UniqueFd lock_; // goes last: it outlives the removal of an uncommitted file
    bool committed_ = false;
};

} // namespace VelkoCore
