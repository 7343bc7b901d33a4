#include "core/interrupt.h"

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

std::atomic<bool> requested{false};
std::atomic<pid_t> main_thread{0};
std::atomic<int> wake_fd{-1};

pid_t current_thread() noexcept { return static_cast<pid_t>(::syscall(SYS_gettid)); }

void on_sigint(int) {
    int saved = errno;
    requested.store(true);
    if (int fd = wake_fd.load(); fd >= 0) {
        const uint64_t one = 1;
        ssize_t ignored = ::write(fd, &one, sizeof one);
        (void)ignored;
    }
    pid_t main = main_thread.load();
    pid_t self = current_thread();
    // Wake the main thread's blocking call; its own delivery lands here again and stops.
    if (main > 0 && self != main) ::syscall(SYS_tgkill, ::getpid(), main, SIGINT);
    errno = saved;
}

}  // namespace

void install_interrupt_handler() {
    main_thread.store(current_thread());
    if (wake_fd.load() < 0) {
        int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (fd < 0) throw_errno("eventfd");
        wake_fd.store(fd);
    }
    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    if (::sigaction(SIGINT, &action, nullptr) != 0) throw_errno("sigaction");
}

bool interrupt_requested() noexcept { return requested.load(); }

int interrupt_wake_fd() noexcept { return current_thread() == main_thread.load() ? wake_fd.load() : -1; }

void raise_if_interrupted() {
    if (!requested.load()) return;
    if (current_thread() != main_thread.load()) return;
    throw Interrupted{};
}

void clear_interrupt() noexcept {
    requested.store(false);
    if (int fd = wake_fd.load(); fd >= 0) {
        uint64_t count;
        ssize_t ignored = ::read(fd, &count, sizeof count);
        (void)ignored;
    }
}

}  // namespace parlomo
