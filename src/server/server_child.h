// One running server child as several threads of the supervisor share it: the start that
// launched it and waits for it, the service's thread that stops it, the check for its exit.
// Every operation is safe from any thread. The child's end is only ever observed without
// reaping it: while it is not reaped its process id (and so its process group's id) cannot
// name another process, so its group can be signalled after the end is seen; reap() collects
// it once that is done. The last owner to let go of a child that is not reaped kills its
// process group and reaps it.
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
    ~ServerChild();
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

    // The exit status without waiting (exit code, or minus the signal), once it has ended;
    // the child is not reaped by this.
    std::optional<int> poll();
    // Waits up to `timeout` for the end, without reaping; a failure of the wait counts as not
    // ended.
    std::optional<int> wait_for(std::chrono::milliseconds timeout);
    // Collects a child that has ended; nothing happens while it runs. Signals are never sent
    // after this.
    void reap() noexcept;

    // Sends `sig` to the child's process group while it has not been reaped; false when that
    // fails (the group is gone or may not be signalled) or the child is reaped.
    bool signal_group(int sig);
    // Sends `sig` to the child alone while it has not ended.
    bool signal_child(int sig);

private:
    mutable std::mutex _lock;
    process::Child _child;
    const pid_t _pid;
};

}  // namespace parlomo
