// Whether a test left a child process behind, for tests that run real child processes.
#pragma once

#include <sys/wait.h>

#include <cerrno>

namespace parlomo::testing {

// True when this process has no child left, not even a zombie; reaps nothing that is running.
inline bool no_child_process_left() {
    int status = 0;
    return ::waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD;
}

}  // namespace parlomo::testing
