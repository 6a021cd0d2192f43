#include "Interrupt.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <thread>
#include <unistd.h>
#include <vector>

namespace VelkoCLI {
namespace {

std::atomic<void (*)()> abruptExitCleanup{nullptr};

// Signal dispositions are process-wide, so the state behind them is too: one pipe, one watcher
// thread and the stack of live scopes.
struct Watcher {
    int pipe[2] = {-1, -1};
    std::mutex lock;
    std::vector<std::stop_source*> scopes; // outermost first
    bool settled = false;                  // see settleInterrupts

    static Watcher& shared()
    {
        static Watcher* watcher = new Watcher(); // never destroyed: the thread outlives main
        return *watcher;
    }

    Watcher()
    {
        if (::pipe2(pipe, O_CLOEXEC) != 0)
            return; // without a pipe signals keep their default action
        ::fcntl(pipe[1], F_SETFL, O_NONBLOCK);
        std::thread([this] { run(); }).detach();
    }

    void install() const
    {
        if (pipe[1] < 0)
            return; // without a pipe signals keep their default action
        struct sigaction action {};
        action.sa_handler = &Watcher::onSignal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = SA_RESTART;
        sigaction(SIGINT, &action, nullptr);
        sigaction(SIGTERM, &action, nullptr);
        // A closed terminal must not kill the run halfway and leave its temporary files.
        sigaction(SIGHUP, &action, nullptr);
    }

    static void onSignal(int signal)
    {
        const int saved = errno;
        const unsigned char byte = static_cast<unsigned char>(signal);
        [[maybe_unused]] ssize_t written = ::write(shared().pipe[1], &byte, 1);
        errno = saved;
    }

    void run()
    {
        unsigned char byte = 0;
        for (;;) {
            const ssize_t n = ::read(pipe[0], &byte, 1);
            if (n == 1)
                deliver(byte);
            else if (n == 0 || errno != EINTR)
                return;
        }
    }

    void deliver(int signal)
    {
        std::unique_lock guard(lock);
        if (settled)
            return;
        if (scopes.empty()) {
            // Nothing to cancel: behave as if we had never caught it.
            guard.unlock();
            std::signal(signal, SIG_DFL);
            std::raise(signal);
            return;
        }
        auto innermost = std::find_if(scopes.rbegin(), scopes.rend(),
                                      [](std::stop_source* s) { return !s->stop_requested(); });
        if (innermost == scopes.rend()) {
            // Cancellation is already under way and the user asks again: stop now.
            if (void (*cleanup)() = abruptExitCleanup.load())
                cleanup();
            static const char line[] = "\n错误：已取消\n";
            [[maybe_unused]] ssize_t written = ::write(STDERR_FILENO, line, sizeof line - 1);
            std::_Exit(1);
        }
        for (auto it = innermost; it != scopes.rend(); ++it)
            (*it)->request_stop();
    }
};

} // namespace

void setAbruptExitCleanup(void (*cleanup)())
{
    abruptExitCleanup = cleanup;
}

void installInterruptHandlers()
{
    static std::once_flag once;
    std::call_once(once, [] { Watcher::shared().install(); });
}

void settleInterrupts()
{
    Watcher& watcher = Watcher::shared();
    std::lock_guard guard(watcher.lock);
    watcher.settled = true;
}

InterruptScope::InterruptScope()
{
    Watcher& watcher = Watcher::shared();
    std::lock_guard guard(watcher.lock);
    watcher.scopes.push_back(&source_);
}

InterruptScope::~InterruptScope()
{
    Watcher& watcher = Watcher::shared();
    std::lock_guard guard(watcher.lock);
    std::erase(watcher.scopes, &source_);
}

} // namespace VelkoCLI
