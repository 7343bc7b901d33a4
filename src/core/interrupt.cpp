#include "core/interrupt.h"

#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "core/errors.h"

namespace parlomo {
namespace {

std::atomic<bool> requested{false};
std::atomic<pid_t> main_thread{0};

void on_sigint(int) {
    int saved = errno;
    requested.store(true);
    pid_t main = main_thread.load();
    pid_t self = static_cast<pid_t>(::syscall(SYS_gettid));
    // Wake the main thread's blocking call; its own delivery lands here again and stops.
    if (main > 0 && self != main) ::syscall(SYS_tgkill, ::getpid(), main, SIGINT);
    errno = saved;
}

}  // namespace

void install_interrupt_handler() {
    main_thread.store(static_cast<pid_t>(::syscall(SYS_gettid)));
    struct sigaction action {};
    action.sa_handler = on_sigint;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    if (::sigaction(SIGINT, &action, nullptr) != 0) throw_errno("sigaction");
}

bool interrupt_requested() noexcept { return requested.load(); }

void raise_if_interrupted() {
    if (!requested.load()) return;
    if (static_cast<pid_t>(::syscall(SYS_gettid)) != main_thread.load()) return;
    throw Interrupted{};
}

void clear_interrupt() noexcept { requested.store(false); }

}  // namespace parlomo
