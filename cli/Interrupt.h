#pragma once

#include <stop_token>

namespace VelkoCLI {

// Turns SIGINT, SIGTERM and SIGHUP (the terminal closed) into cancellation while long work runs.
//
// While at least one scope is alive, a signal requests stop on the innermost scope that has not
// been stopped yet and on every scope around it, so the whole command unwinds. A signal that finds
// every live scope already stopped (cancellation is under way and the user insists) ends the
// process at once with "错误：已取消" and status 1. With no scope alive, signals keep their default
// action.
//
// So `convert` holds a scope over its import and the export runner holds one inside it: one signal
// cancels both, a second ends the process. `record` holds one scope over the recording: the first
// signal ends its wait, and the export runner's own scope, opened afterwards, takes the next.
//
// Signal handlers only write to a pipe; a watcher thread does the rest, because a stop request may
// run arbitrary stop callbacks, which is not safe inside a handler.
// Before that exit, the cleanup given here runs on the watcher thread: it removes what the
// command registered (a temporary library, a half-written output), which the unwinding that never
// happens would have removed.
void setAbruptExitCleanup(void (*cleanup)());

// Starts the watcher and routes the three signals to it. main calls it once, before any scope;
// calling it again does nothing. Scopes opened without it are never interrupted.
void installInterruptHandlers();

// The command's result is in place (its output file committed): from now on SIGINT, SIGTERM and
// SIGHUP change nothing, whatever scopes are still open or closed later, including those already
// caught and not yet handled, and the command ends as it would have without them. A Ctrl-C
// pressed twice just as a `record` finishes must not turn a complete export into a failure or
// a death by signal.
void settleInterrupts();

class InterruptScope {
public:
    InterruptScope();
    ~InterruptScope();
    InterruptScope(const InterruptScope&) = delete;
    InterruptScope& operator=(const InterruptScope&) = delete;

    std::stop_token token() const { return source_.get_token(); }
    bool interrupted() const { return source_.stop_requested(); }

private:
    std::stop_source source_;
};

} // namespace VelkoCLI
