#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace VelkoCore {

// A bounded queue between two threads. close() lets the consumer drain what is queued; abort()
// ends both sides at once and drops what is left.
template <class T> class BlockingQueue {
public:
    explicit BlockingQueue(std::size_t capacity) : capacity_(capacity) {}
    BlockingQueue(const BlockingQueue&) = delete;
    BlockingQueue& operator=(const BlockingQueue&) = delete;

    // Waits for room; false (and `value` dropped) once the queue is closed or aborted.
    [[nodiscard]] bool push(T value)
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return queue_.size() < capacity_ || closed_ || aborted_; });
        if (closed_ || aborted_)
            return false;
        queue_.push_back(std::move(value));
        changed_.notify_all();
        return true;
    }

    // Never waits: false, with `value` left as it was, when the queue is full, closed or aborted.
    [[nodiscard]] bool tryPush(T& value)
    {
        std::lock_guard lock(mutex_);
        if (queue_.size() >= capacity_ || closed_ || aborted_)
            return false;
        queue_.push_back(std::move(value));
        changed_.notify_all();
        return true;
    }

    // True when a tryPush now would be taken.
    bool hasRoom() const
    {
        std::lock_guard lock(mutex_);
        return queue_.size() < capacity_ && !closed_ && !aborted_;
    }

    // Waits for a value; nothing once aborted, or once closed and drained.
    std::optional<T> pop()
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return !queue_.empty() || closed_ || aborted_; });
        if (aborted_ || queue_.empty())
            return std::nullopt;
        T value = std::move(queue_.front());
        queue_.pop_front();
        changed_.notify_all();
        return value;
    }

    void close()
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        changed_.notify_all();
    }

    void abort()
    {
        std::lock_guard lock(mutex_);
        aborted_ = true;
        queue_.clear();
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<T> queue_;
    std::size_t capacity_;
    bool closed_ = false;
    bool aborted_ = false;
};

} // namespace VelkoCore
