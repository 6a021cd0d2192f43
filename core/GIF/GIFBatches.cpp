// Batches of planned frames and the pool of tasks that encodes their patches.
#include "GIFBatches.h"

#include <algorithm>

namespace VelkoCore::GIFEncoder {

int batchLimit(int processors)
{
    return std::max(2, 2 * processors);
}

std::size_t batchEnd(const std::vector<Plan>& plans, std::size_t begin, std::size_t limit)
{
    std::size_t end = begin;
    std::size_t pixels = 0;
    while (end < plans.size() && end - begin < limit) {
        const std::size_t area =
            static_cast<std::size_t>(plans[end].w) * static_cast<std::size_t>(plans[end].h);
        if (end > begin && pixels + area > batchPixels)
            break;
        pixels += area;
        ++end;
    }
    return end;
}

PatchPool::PatchPool(int tasks, const std::optional<std::vector<PaletteColor>>& globalPalette,
                     const GIFOptions& options)
    : options_(options)
{
    for (int t = 0; t < tasks; ++t)
        workers_.push_back(std::make_unique<PatchWorker>(globalPalette));
    for (int t = 1; t < tasks; ++t)
        threads_.emplace_back(
            [this, t](std::stop_token stop) { serve(stop, *workers_[static_cast<std::size_t>(t)]); });
}

PatchPool::~PatchPool()
{
    {
        // Under the lock, so that no task sits between its check and its wait.
        std::lock_guard lock(lock_);
        for (auto& thread : threads_)
            thread.request_stop();
    }
    wake_.notify_all();
}

std::vector<EncodedFrame> PatchPool::run(std::vector<Patch>& patches)
{
    std::vector<EncodedFrame> results(patches.size());
    // Waking a task costs more than encoding a cursor-sized patch, so small batches are
    // left to fewer tasks: about one per 64 K pixels. Counted before the batch is published:
    // from then on the tasks release the patches they have encoded.
    std::size_t pixels = 0;
    for (const Patch& p : patches)
        pixels += p.changed.size();
    {
        std::lock_guard lock(lock_);
        patches_ = &patches;
        results_ = &results;
        next_ = 0;
        pending_ = patches.size();
        failure_ = nullptr;
        ++batch_;
    }
    const std::size_t helpers = std::min(threads_.size(), pixels / taskPixels);
    for (std::size_t t = 0; t < helpers; ++t)
        wake_.notify_one();
    work(*workers_[0]);
    {
        std::unique_lock lock(lock_);
        done_.wait(lock, [&] { return pending_ == 0; });
        patches_ = nullptr;
        results_ = nullptr;
    }
    if (failure_)
        std::rethrow_exception(failure_);
    return results;
}

void PatchPool::serve(std::stop_token stop, PatchWorker& worker)
{
    std::uint64_t seen = 0;
    while (true) {
        {
            std::unique_lock lock(lock_);
            wake_.wait(lock, [&] { return stop.stop_requested() || batch_ != seen; });
            if (stop.stop_requested())
                return;
            seen = batch_;
        }
        work(worker);
    }
}

void PatchPool::work(PatchWorker& worker)
{
    while (true) {
        std::size_t i;
        {
            std::lock_guard lock(lock_);
            if (!patches_ || next_ >= patches_->size())
                return;
            i = next_++;
        }
        std::exception_ptr failure;
        try {
            (*results_)[i] = worker.encode((*patches_)[i], options_);
        } catch (...) {
            failure = std::current_exception();
        }
        (*patches_)[i] = Patch{};
        std::lock_guard lock(lock_);
        if (failure && !failure_)
            failure_ = failure;
        if (--pending_ == 0)
            done_.notify_all();
    }
}

} // namespace VelkoCore::GIFEncoder
