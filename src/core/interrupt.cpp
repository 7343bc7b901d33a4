/*
 * Records SIGINT in process-wide atomics and in an eventfd that the handler writes to, and uses
 * tgkill to forward a signal caught on another thread to the main thread.
 * install_interrupt_handler sets the main thread and creates the eventfd. The query functions
 * compare the caller's thread id with the stored one. join_interrupt_handler chains to an earlier
 * handler and takes over a SIGINT that handler recorded.
 */
#include "core/interrupt.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "core/errors.h"

namespace parlomo {
namespace {

// Stays set until clear_interrupt.
std::atomic<bool> requested{false};
std::atomic<pid_t> main_thread{0};
std::atomic<int> wake_fd{-1};
// The handler of the copy of the program that loaded this one, which still runs after ours.
std::atomic<void (*)(int)> earlier_handler{nullptr};

pid_t current_thread() noexcept { return static_cast<pid_t>(::syscall(SYS_gettid)); }

// Runs inside the signal handler and only stores an atomic and calls write. Each write adds one to
// the eventfd counter, so it polls readable until read. The descriptor is non-blocking, so a full
// counter cannot stall the handler.
void record_interrupt() noexcept {
    requested.store(true);
    if (int fd = wake_fd.load(); fd >= 0) {
        const uint64_t one = 1;
        ssize_t ignored = ::write(fd, &one, sizeof one);
        (void)ignored;
    }
}

void on_sigint(int signal) {
    // write and syscall may change errno, which the interrupted code may still be reading.
    int saved = errno;
    record_interrupt();
    pid_t main = main_thread.load();
    pid_t self = current_thread();
    // Wake the main thread's blocking call; its own delivery lands here again and stops.
    if (main > 0 && self != main) ::syscall(SYS_tgkill, ::getpid(), main, SIGINT);
    if (auto earlier = earlier_handler.load()) earlier(signal);
    errno = saved;
}

}  // namespace

void install_interrupt_handler() {
    main_thread.store(current_thread());
    // The eventfd is created once; a second install keeps the existing one.
    if (wake_fd.load() < 0) {
        int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) throw_errno("eventfd");
        wake_fd.store(fd);
    }
    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    // No SA_RESTART, so a blocking call of the main thread returns EINTR instead of resuming.
    action.sa_flags = 0;
    if (::sigaction(SIGINT, &action, nullptr) != 0) throw_errno("sigaction");
}

void join_interrupt_handler(int earlier_wake_fd) {
    struct sigaction earlier {};
    if (::sigaction(SIGINT, nullptr, &earlier) != 0) throw_errno("sigaction");
    // Only a plain one-argument handler can be called in turn. SA_SIGINFO handlers take other
    // arguments, SIG_DFL and SIG_IGN are not functions, and our own handler would call itself.
    if (!(earlier.sa_flags & SA_SIGINFO) && earlier.sa_handler != SIG_DFL && earlier.sa_handler != SIG_IGN &&
        earlier.sa_handler != on_sigint) {
        earlier_handler.store(earlier.sa_handler);
    }
    install_interrupt_handler();
    // A SIGINT that came before ours was installed went to the earlier copy alone.
    struct pollfd arrived {earlier_wake_fd, POLLIN, 0};
    // A zero timeout makes poll only test readiness, never wait.
    if (earlier_wake_fd >= 0 && ::poll(&arrived, 1, 0) == 1 && (arrived.revents & POLLIN)) record_interrupt();
}

bool interrupt_requested() noexcept { return requested.load(); }

int interrupt_wake_fd() noexcept { return current_thread() == main_thread.load() ? wake_fd.load() : -1; }

void raise_if_interrupted() {
    if (!requested.load()) return;
    if (current_thread() != main_thread.load()) return;
    throw Interrupted{};
}

// Reading an eventfd returns its counter and resets it to zero; when nothing was recorded, the
// non-blocking read fails at once instead of waiting.
void clear_interrupt() noexcept {
    requested.store(false);
    if (int fd = wake_fd.load(); fd >= 0) {
        uint64_t count;
        ssize_t ignored = ::read(fd, &count, sizeof count);
        (void)ignored;
    }
}

}  // namespace parlomo
