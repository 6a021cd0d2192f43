#pragma once

#include "Model/FrameProvider.h"
#include "Model/Image.h"
#include "Storage/UniqueFd.h"

#include <cstdint>
#include <filesystem>
#include <span>
#include <vector>

namespace VelkoCore {

// Rendered bitmaps of one export, kept in a temporary file and handed back by output-frame index.
// There is one slot per distinct source instant, in ascending source time; several output frames
// may share a slot. Each slot is compressed on its own with LZ4, so any frame reads back without
// its neighbours, and a slot equal to the one before it is a reference to that one's bytes, not a
// second copy: a still picture costs its first frame only. The file has no name in the
// temporary directory at any time: it lives exactly as long as its open descriptor, so no exit of
// the process, however abrupt (kill -9, _Exit), can leave it behind.
class FrameStore final : public FrameProvider {
public:
    // Where one slot's compressed bytes sit in the file.
    struct Entry {
        std::uint64_t offset;
        std::uint32_t length;
    };

    // Receives the slots in order while rendering runs. Used by one thread at a time.
    class Writer {
    public:
        // Creates the nameless file in `directory`, readable by the owner only, because it holds
        // pictures of the user's screen in a shared directory.
        explicit Writer(const std::filesystem::path& directory = std::filesystem::temp_directory_path());
        // Closes the file unless a FrameStore has taken it over, which frees its blocks.
        ~Writer();
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;

        const std::filesystem::path& directory() const { return directory_; }
        // Number of slots written so far.
        int count() const { return static_cast<int>(entries_.size()); }
        // Bytes written to the file so far.
        std::uint64_t storedBytes() const { return storedBytes_; }

        // Compresses one slot's bytes and writes them at the end of the file, or records a
        // reference when they equal the previous slot's.
        void append(std::span<const std::uint8_t> bitmap);
        // Ends writing. Flushes nothing: the file is scratch space and never outlives the run.
        void close();

    private:
        friend class FrameStore;

        std::filesystem::path directory_;
        UniqueFd handle_;
        std::vector<Entry> entries_;
        std::uint64_t storedBytes_ = 0;
        std::vector<char> compressed_; // this slot's bytes
        std::vector<char> previous_;   // the previous slot's, to spot repeats
    };

    // Fails with one message naming `directory`, the bytes needed and the bytes free when the
    // filesystem there cannot take `bytes` more. Says nothing when the space cannot be queried;
    // creating the file reports that.
    static void checkRoom(const std::filesystem::path& directory, std::uint64_t bytes);

    // Takes over the file of a finished writer; the file goes when the store is released.
    FrameStore(Writer&& writer, int width, int height, std::vector<int> order, std::vector<double> durations);
    ~FrameStore() override;
    FrameStore(const FrameStore&) = delete;
    FrameStore& operator=(const FrameStore&) = delete;

    int width() const override { return width_; }
    int height() const override { return height_; }
    // The number of output frames, not of slots.
    int count() const override { return static_cast<int>(order_.size()); }
    double duration(int index) const override { return durations_[static_cast<std::size_t>(index)]; }
    double totalDuration() const;
    const std::vector<int>& order() const { return order_; }
    const std::vector<double>& durations() const { return durations_; }
    // The directory the file's blocks belong to (it has no name there).
    const std::filesystem::path& directory() const { return directory_; }
    // Bytes the file occupies.
    std::uint64_t storedBytes() const { return storedBytes_; }
    // Number of slots (distinct instants) written.
    int slotCount() const { return static_cast<int>(entries_.size()); }

    // Output frame `index`, read and decompressed into scratch. Fails with ExportError::badFrame(index)
    // when the slot is missing or does not decompress to a whole frame. Safe to call from several
    // threads at once.
    std::span<const std::uint8_t> rgba(int index, std::vector<std::uint8_t>& scratch) const override;
    // The same bytes as a picture of its own.
    RGBAImage image(int index) const;

private:
    int width_;
    int height_;
    std::vector<int> order_;
    std::vector<double> durations_;
    std::filesystem::path directory_;
    std::vector<Entry> entries_;
    std::uint64_t storedBytes_ = 0;
    UniqueFd handle_;
};

} // namespace VelkoCore
