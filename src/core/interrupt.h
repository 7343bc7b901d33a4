// SIGINT as an interrupt of the main thread. The handler only records the signal (and
// forwards it to the main thread when another thread caught it), so that a blocking call
// of the main thread returns with EINTR; the code around that call then raises
// Interrupted, which unwinds through every clean-up to the process entry.
#pragma once

namespace parlomo {

// Deliberately not a std::exception: handlers of ordinary errors let it pass, and an
// interrupt is never reported as an error of the command.
struct Interrupted {};

// Installs the SIGINT handler (without SA_RESTART) and names the calling thread the main
// thread. Called once at start-up.
void install_interrupt_handler();

// For the copy of this code in a module that another copy of the program has loaded, after
// that copy installed its own handler: installs this copy's handler in front of it, so that
// both learn of every SIGINT, and takes over one that has already arrived (the other copy's
// interrupt descriptor, `earlier_wake_fd`, polls as readable). Names the calling thread the
// main thread.
void join_interrupt_handler(int earlier_wake_fd);

// True once SIGINT has arrived.
bool interrupt_requested() noexcept;

// On the main thread: a descriptor that polls as readable once SIGINT has arrived, so that a
// wait in poll ends for it even when the signal came just before the wait began. Elsewhere,
// or before the handler is installed: -1, which poll ignores.
int interrupt_wake_fd() noexcept;

// On the main thread: raises Interrupted when SIGINT has arrived. Elsewhere: nothing.
void raise_if_interrupted();

// Test hook: forgets a recorded SIGINT (and empties its descriptor).
void clear_interrupt() noexcept;

}  // namespace parlomo
