// One running server child as several threads of the supervisor share it: the start that
// launched it and waits for it, the service's thread that stops it, the check for its exit.
// Every operation is safe from any thread; the child is reaped exactly once, and while it
// is not reaped its process id (and so its process group's id) cannot name another process.
// The last owner to let go of a child that still runs kills its process group and reaps it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "core/process.h"

namespace parlomo {

class ServerChild {
public:
    // Starts the program as the process runner does.
    static std::shared_ptr<ServerChild> start(const process::Options& options);

    explicit ServerChild(process::Child child);
    ServerChild(const ServerChild&) = delete;
    ServerChild& operator=(const ServerChild&) = delete;

    pid_t pid() const { return _pid; }

    bool has_stdin() const;
    // Writes all of `data` to the child's standard input without SIGPIPE: a child that has
    // closed it gives IOError (EPIPE).
    void write_stdin(std::string_view data);
    void close_stdin() noexcept;
    // Hands a standard output or error pipe over to the caller, who closes it; -1 if none.
    int take_stdout() noexcept;
    int take_stderr() noexcept;

    // The exit status without waiting (exit code, or minus the signal), once it has ended.
    std::optional<int> poll();
    // Waits up to `timeout` for the end; a failure of the wait counts as not ended.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);

    // Sends `sig` to the child's process group; false when that fails (the group is gone or
    // may not be signalled).
    bool signal_group(int sig);
    // Sends `sig` to the child alone while it has not been reaped.
    bool signal_child(int sig);

private:
    mutable std::mutex _lock;
    process::Child _child;
    const pid_t _pid;
};

}  // namespace parlomo
