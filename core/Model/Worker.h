#pragma once

#include <exception>
#include <stop_token>
#include <thread>
#include <utility>

namespace VelkoCore {

// A thread running one task that takes a std::stop_token. An exception that ends the task is kept
// and rethrown by join(), so a failure on the thread reaches whoever waits for it instead of
// ending the process. Destroying a joinable Worker asks the task to stop and waits for it (what
// the task threw then is dropped: join() first when it matters).
class Worker {
public:
    Worker() = default;

    template <class Task>
    explicit Worker(Task task)
        : thread_([this, task = std::move(task)](std::stop_token stop) mutable {
              try {
                  task(std::move(stop));
              } catch (...) {
                  failure_ = std::current_exception();
              }
          })
    {
    }

    // The thread refers to this object: it stays where it was made.
    Worker(const Worker&) = delete;
    Worker& operator=(const Worker&) = delete;

    bool joinable() const { return thread_.joinable(); }
    void requestStop() { thread_.request_stop(); }
    std::stop_token stopToken() const { return thread_.get_stop_token(); }

    // Waits for the task; then throws what it threw, once.
    void join()
    {
        if (thread_.joinable())
            thread_.join();
        if (std::exception_ptr failure = std::exchange(failure_, nullptr))
            std::rethrow_exception(failure);
    }

private:
    std::exception_ptr failure_; // before the thread, so it exists when the task starts
    std::jthread thread_;
};

} // namespace VelkoCore
