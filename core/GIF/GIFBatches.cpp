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
    // Worker 0 is the caller's, for batches too small to wake a thread for.
    for (int t = 0; t <= tasks; ++t)
        workers_.push_back(std::make_unique<PatchWorker>(globalPalette));
    for (int t = 1; t <= tasks; ++t)
        threads_.emplace_back(
            [this, t](std::stop_token stop) { serve(stop, *workers_[static_cast<std::size_t>(t)]); });
}

PatchPool::~PatchPool()
{
    {
        // Under the lock, so that no task sits between its check and its wait. Patches not yet
        // taken are dropped; those being encoded finish before the threads are joined.
        std::lock_guard lock(lock_);
        for (Job& job : jobs_) {
            job.pending -= job.patches->size() - job.next;
            job.next = job.patches->size();
        }
        for (auto& thread : threads_)
            thread.request_stop();
    }
    wake_.notify_all();
}

void PatchPool::start(std::vector<Patch>& patches, std::vector<EncodedFrame>& results)
{
    results.assign(patches.size(), EncodedFrame{});
    // Waking a task costs more than encoding a cursor-sized patch, so small batches are
    // left to fewer tasks: about one per 64 K pixels. Counted before the batch is published:
    // from then on the tasks release the patches they have encoded.
    std::size_t pixels = 0;
    for (const Patch& p : patches)
        pixels += p.changed.size();
    const std::size_t helpers = std::min(threads_.size(), pixels / taskPixels);
    {
        std::lock_guard lock(lock_);
        Job& job = jobs_.emplace_back();
        job.patches = &patches;
        job.results = &results;
        job.pending = patches.size();
        job.helped = helpers > 0;
        unencodedPatches_ += patches.size();
        unencodedPixels_ += pixels;
        ++batch_;
    }
    for (std::size_t t = 0; t < helpers; ++t)
        wake_.notify_one();
}

void PatchPool::finish()
{
    const Job* oldest;
    {
        std::lock_guard lock(lock_);
        oldest = &jobs_.front();
    }
    // A batch the threads were woken for is theirs: a caller that took one of its patches would
    // hold up the next batch while the threads ran dry.
    if (!oldest->helped)
        work(*workers_[0], oldest);
    std::exception_ptr failure;
    {
        std::unique_lock lock(lock_);
        done_.wait(lock, [&] { return jobs_.front().pending == 0; });
        failure = jobs_.front().failure;
        jobs_.pop_front();
    }
    if (failure)
        std::rethrow_exception(failure);
}

bool PatchPool::oldestReady()
{
    std::lock_guard lock(lock_);
    return !jobs_.empty() && (jobs_.front().pending == 0 || !jobs_.front().helped);
}

void PatchPool::waitForRoom(std::size_t patches, std::size_t pixels)
{
    std::unique_lock lock(lock_);
    while (unencodedPatches_ > patches || unencodedPixels_ > pixels) {
        const Job* own = nullptr;
        for (const Job& job : jobs_) {
            if (!job.helped && job.next < job.patches->size()) {
                own = &job;
                break;
            }
        }
        if (own) {
            lock.unlock();
            work(*workers_[0], own);
            lock.lock();
        } else {
            done_.wait(lock);
        }
    }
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
        work(worker, nullptr);
    }
}

void PatchPool::work(PatchWorker& worker, const Job* until)
{
    while (true) {
        Job* job = nullptr;
        std::size_t i;
        {
            std::lock_guard lock(lock_);
            if (until && until->next >= until->patches->size())
                return;
            for (Job& j : jobs_) {
                if (j.next < j.patches->size()) {
                    job = &j;
                    break;
                }
            }
            if (!job)
                return;
            i = job->next++;
        }
        const std::size_t pixels = (*job->patches)[i].changed.size();
        std::exception_ptr failure;
        try {
            (*job->results)[i] = worker.encode((*job->patches)[i], options_);
        } catch (...) {
            failure = std::current_exception();
        }
        (*job->patches)[i] = Patch{};
        std::lock_guard lock(lock_);
        if (failure && !job->failure)
            job->failure = failure;
        --job->pending;
        --unencodedPatches_;
        unencodedPixels_ -= pixels;
        done_.notify_all(); // finish() and waitForRoom() wait for patches
    }
}

} // namespace VelkoCore::GIFEncoder
