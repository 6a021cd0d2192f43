#pragma once

#include "GIF/FrameProvider.h"
#include "Model/Image.h"
#include "Model/Uuid.h"

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <span>
#include <vector>

namespace VelkoCore {

// Rendered bitmaps of one export, kept in a raw temporary file and handed back by output-frame
// index. The file "velko-frames-<UUID>.raw" holds one width × height × 4 byte slot per distinct
// source instant, back to back, in ascending source time; several output frames may share a slot.
// It lives exactly as long as its owner: the writer removes it if rendering never hands it over,
// the store removes it when released.
class FrameStore final : public FrameProvider {
public:
    // Receives the slots in order while rendering runs. Used by one thread at a time.
    class Writer {
    public:
        // Creates the file exclusively (never opening a name someone planted) and readable by
        // the owner only, because it holds pictures of the user's screen in a shared directory.
        explicit Writer(const std::filesystem::path& directory = std::filesystem::temp_directory_path(),
                        const Uuid& id = Uuid::random());
        // Removes the file unless a FrameStore has taken it over: a render that fails or is
        // cancelled leaves nothing behind.
        ~Writer();
        Writer(const Writer&) = delete;
        Writer& operator=(const Writer&) = delete;

        const std::filesystem::path& url() const { return url_; }
        // Number of slots written so far.
        int count() const { return count_; }

        // Writes one slot's bytes at the end of the file and counts it.
        void append(std::span<const std::uint8_t> bitmap);
        // Flushes nothing (the file is scratch space) but reports a failing close.
        void close();

    private:
        friend class FrameStore;

        std::filesystem::path url_;
        int handle_ = -1;
        int count_ = 0;
        bool handedOver_ = false;
    };

    // Takes over the file of a finished writer (closing it first) and deletes it when released.
    FrameStore(Writer&& writer, int width, int height, std::vector<int> order, std::vector<double> durations);
    // Takes over an existing raw frame file. Opening it for reading may fail.
    FrameStore(int width, int height, std::filesystem::path fileURL, std::vector<int> order,
               std::vector<double> durations);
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
    const std::filesystem::path& fileURL() const { return fileURL_; }

    // Output frame `index`, read into scratch. Fails with GIFError::badFrame(index) when the slot
    // is missing or cut short in the file. Safe to call from several threads at once.
    std::span<const std::uint8_t> rgba(int index, std::vector<std::uint8_t>& scratch) const override;
    // The same bytes as a picture of its own.
    RGBAImage image(int index) const;

private:
    void openForReading();

    int width_;
    int height_;
    std::vector<int> order_;
    std::vector<double> durations_;
    std::filesystem::path fileURL_;
    int handle_ = -1;
    mutable std::mutex lock_;
};

} // namespace VelkoCore
