/*
 * Shares one spawned server process between threads, with every call to the process::Child
 * serialized by one mutex. The child's end is observed without reaping it, so its pid and group id
 * stay reserved until reap() is called. Until then, the group can still be signalled. Writes to
 * standard input block SIGPIPE on the writing thread only, and a SIGPIPE raised by a failed write
 * is discarded before the mask is restored.
 */
#include "server/server_child.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <thread>

#include "core/errors.h"

namespace parlomo {
namespace {

// Blocks SIGPIPE on the calling thread for its lifetime and swallows the one a failed write
// may have raised, so a child that has closed its input costs an EPIPE error, never the
// process.
class NoBrokenPipeSignal {
public:
    // Records whether a SIGPIPE was already pending before blocking, so the destructor does not
    // discard one that this write did not cause.
    NoBrokenPipeSignal() {
        sigset_t pipe_only;
        sigemptyset(&pipe_only);
        sigaddset(&pipe_only, SIGPIPE);
        sigset_t pending;
        sigpending(&pending);
        _was_pending = sigismember(&pending, SIGPIPE) == 1;
        // pthread_sigmask changes only this thread's mask, leaving the other supervisor threads as
        // they were; the old mask is kept for the restore.
        pthread_sigmask(SIG_BLOCK, &pipe_only, &_previous);
    }
    ~NoBrokenPipeSignal() {
        if (!_was_pending) {
            sigset_t pipe_only;
            sigemptyset(&pipe_only);
            sigaddset(&pipe_only, SIGPIPE);
            const timespec none{0, 0};
            // A zero timeout makes sigtimedwait take any pending SIGPIPE without waiting; the loop
            // ends when none is left.
            while (sigtimedwait(&pipe_only, nullptr, &none) > 0) {
            }
        }
        // The mask is restored only after draining, so a SIGPIPE from the failed write is not
        // delivered on unblocking.
        pthread_sigmask(SIG_SETMASK, &_previous, nullptr);
    }
    NoBrokenPipeSignal(const NoBrokenPipeSignal&) = delete;
    NoBrokenPipeSignal& operator=(const NoBrokenPipeSignal&) = delete;

private:
    sigset_t _previous{};
    bool _was_pending = false;
};

}  // namespace

std::shared_ptr<ServerChild> ServerChild::start(const process::Options& options) {
    return std::make_shared<ServerChild>(process::Child::spawn(options));
}

// The pid is taken once and kept after reaping, so pid() and the group kill still have it.
ServerChild::ServerChild(process::Child child) : _child(std::move(child)), _pid(_child.pid()) {}

ServerChild::~ServerChild() {
    // What the child left in its group goes with it; the process runner then reaps it.
    if (_pid > 0 && !_child.returncode()) ::kill(-_pid, SIGKILL);
}

bool ServerChild::has_stdin() const {
    std::lock_guard guard(_lock);
    return _child.stdin_fd() >= 0;
}

void ServerChild::write_stdin(std::string_view data) {
    std::lock_guard guard(_lock);
    NoBrokenPipeSignal quiet;
    _child.write_stdin(data);
}

void ServerChild::close_stdin() noexcept {
    std::lock_guard guard(_lock);
    _child.close_stdin();
}

int ServerChild::take_stdout() noexcept {
    std::lock_guard guard(_lock);
    if (_child.stdout_fd() < 0) return -1;
    // The caller gets its own close-on-exec duplicate, and the Child's copy is closed, so the two
    // never share a descriptor.
    int fd = ::fcntl(_child.stdout_fd(), F_DUPFD_CLOEXEC, 0);
    _child.close_stdout();
    return fd;
}

int ServerChild::take_stderr() noexcept {
    std::lock_guard guard(_lock);
    if (_child.stderr_fd() < 0) return -1;
    int fd = ::fcntl(_child.stderr_fd(), F_DUPFD_CLOEXEC, 0);
    _child.close_stderr();
    return fd;
}

std::optional<int> ServerChild::poll() {
    std::lock_guard guard(_lock);
    return _child.exit_status_unreaped();
}

void ServerChild::reap() noexcept {
    std::lock_guard guard(_lock);
    // Reaps only once the end has been seen, so a running child is never waited on here.
    if (_child.exit_status_unreaped()) _child.poll();
}

// Polls with a growing sleep of 1, 2, 4, 8, 16, then 32 ms, each cut to the time left. With a 50
// ms timeout, the sixth sleep is about 19 ms.
std::optional<int> ServerChild::wait_for(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    auto step = std::chrono::milliseconds(1);
    while (true) {
        try {
            if (auto status = poll()) return status;
        } catch (const std::exception&) {
            return std::nullopt;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return std::nullopt;
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(step, deadline - now));
        if (step < std::chrono::milliseconds(20)) step *= 2;
    }
}

bool ServerChild::signal_group(int sig) {
    std::lock_guard guard(_lock);
    // The group stays signallable after the exit is seen and until reaping, since an unreaped pid
    // cannot be reused.
    if (_pid <= 0 || _child.returncode()) return false;
    return ::kill(-_pid, sig) == 0;
}

bool ServerChild::signal_child(int sig) {
    std::lock_guard guard(_lock);
    // The child alone is signalled only before its end is seen, unlike the group.
    if (_pid <= 0 || _child.exit_status_unreaped()) return false;
    return ::kill(_pid, sig) == 0;
}

}  // namespace parlomo
