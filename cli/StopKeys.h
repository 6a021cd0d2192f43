#pragma once

#include "Model/Worker.h"
#include "Storage/UniqueFd.h"

#include <termios.h>

#include <optional>
#include <stop_token>

namespace VelkoCLI {

// Enter or q typed on the terminal ends an open-ended recording. The terminal on standard input
// is put into single-key mode without echo while the watcher lives, so q needs no Enter and the
// keys do not land on the status line; its mode is given back when the watcher goes. Ctrl-C still
// reaches the process as a signal.
class StopKeys {
public:
    // Watches only when standard input is a terminal this process may read from, the foreground
    // one; otherwise watching() is false and nothing is touched. Keys typed before this moment
    // are discarded, so an Enter pressed during the countdown does not end the recording.
    explicit StopKeys(std::stop_source stop);
    ~StopKeys();
    StopKeys(const StopKeys&) = delete;
    StopKeys& operator=(const StopKeys&) = delete;

    bool watching() const { return watcher_.has_value(); }

    // Standard input is the foreground process group's terminal.
    static bool terminalOnInput();

private:
    void run(std::stop_source stop) const;

    std::optional<termios> saved_;
    VelkoCore::UniqueFd wakeRead_;
    VelkoCore::UniqueFd wakeWrite_;
    std::optional<VelkoCore::Worker> watcher_; // last: stopped before the pipe closes
};

} // namespace VelkoCLI
