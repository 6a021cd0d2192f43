#pragma once

// Not part of the GIF module's interface; for its .cpp files and tests. How the encoder groups
// planned frames into batches and encodes each batch's patches on a pool of tasks.

#include "GIF/GIFEncoder.h"
#include "GIF/GIFPatch.h"

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace VelkoCore::GIFEncoder {

// One output frame as planning decided it: provider frame `index`, the bounding rectangle of its
// visible changes, and its display time including the folded frames that followed it unchanged.
struct Plan {
    int index;
    int x, y, w, h;
    double duration;
};

// Patches encoded per batch at most (a batch is also bounded by its pixels), and the most
// encodePatch calls running at once: max(2, 2 × processors).
int batchLimit(int processors);

// A batch holds at most `limit` patches and, unless one patch alone is larger, batchPixels
// changed-rectangle pixels. A patch costs 4 bytes a pixel (colours and the change mask) and its
// codes about one more, so the bound keeps a batch near 30 MB: three full 1080p frames, where 30
// of them on 15 cores took 250 MB. Cursor-sized patches still fill a batch by count. Batches only
// group the work; the bytes do not depend on them.
constexpr std::size_t batchPixels = std::size_t{6} << 20;

// The end of the batch of `plans` that starts at `begin`.
std::size_t batchEnd(const std::vector<Plan>& plans, std::size_t begin, std::size_t limit);

// Encodes batches of patches on a fixed set of `tasks` threads that live for one encode call;
// the caller encodes the batches too small to wake a thread for (see taskPixels). That is never
// more than tasks + 1 ≤ the batch limit of concurrent encodePatch calls. Each task keeps its own
// working tables (PatchWorker) across patches and batches. Results land in their patch's slot,
// so their order does not depend on which task finishes first.
//
// A batch may be handed over and left to the threads (start) while the caller cuts the next
// one, and collected later (finish): cutting a frame then overlaps with encoding the ones
// before it. Batches are encoded in the order they were started.
class PatchPool {
public:
    PatchPool(int tasks, const std::optional<std::vector<PaletteColor>>& globalPalette,
              const GIFOptions& options);
    ~PatchPool();
    PatchPool(const PatchPool&) = delete;
    PatchPool& operator=(const PatchPool&) = delete;

    // Hands the batch to the threads and returns at once; each patch's pixels are released once
    // it is encoded. `patches` and `results` must stay in place until finish() has returned
    // them; `results` is resized to one slot per patch.
    void start(std::vector<Patch>& patches, std::vector<EncodedFrame>& results);
    // Waits for the oldest started batch, encoding its patches on the caller's task if no thread
    // was woken for it; rethrows the first failure of that batch.
    void finish();
    // Whether finish() would return without waiting for the threads: the oldest started batch
    // is encoded, or is the caller's to encode.
    bool oldestReady();
    // Waits until the started batches hold at most `patches` patches and `pixels` pixels not yet
    // encoded, encoding meanwhile the patches of any batch no thread was woken for.
    void waitForRoom(std::size_t patches, std::size_t pixels);
    // The threads.
    std::size_t tasks() const { return threads_.size(); }

private:
    static constexpr std::size_t taskPixels = 65536;

    struct Job {
        std::vector<Patch>* patches;
        std::vector<EncodedFrame>* results;
        std::size_t next = 0;    // the first patch no task has taken
        std::size_t pending = 0; // patches not yet encoded
        std::exception_ptr failure;
        bool helped = false; // threads were woken for it
    };

    void serve(std::stop_token stop, PatchWorker& worker);
    // Encodes patches of started batches until none is left to take; with `until`, returns as
    // soon as that batch has no patch left to take.
    void work(PatchWorker& worker, const Job* until);

    const GIFOptions& options_;
    std::vector<std::unique_ptr<PatchWorker>> workers_;
    std::mutex lock_;
    std::condition_variable wake_;
    std::condition_variable done_;
    std::deque<Job> jobs_; // started batches, oldest first; guarded by lock_
    std::size_t unencodedPatches_ = 0, unencodedPixels_ = 0; // of started batches; guarded too
    std::uint64_t batch_ = 0;
    std::vector<std::jthread> threads_; // last: joined before the state above goes away
};

} // namespace VelkoCore::GIFEncoder
