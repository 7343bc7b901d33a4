// A test body run in a forked copy of the test process, so that what it changes there
// (resource limits, dropped rights) stays there. Root ignores file modes, so a test of a
// permission failure runs its body as "nobody" (uid and gid 65534) when the tests run as root.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <functional>

namespace parlomo::testing {

inline constexpr uid_t NOBODY = 65534;

// Runs `body` in a forked child and returns its exit code (98 when it raised; -1 when it
// could not run or did not exit).
inline int in_forked_child(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid < 0) return -1;
    if (pid == 0) {
        int code = 98;
        try {
            code = body();
        } catch (...) {
        }
        _exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return -1;
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs `body` in a forked child without root's rights and returns its exit code (98 when it
// raised, 99 when the rights could not be dropped).
inline int as_unprivileged_user(const std::function<int()>& body) {
    return in_forked_child([&] {
        if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)) {
            return 99;
        }
        return body();
    });
}

}  // namespace parlomo::testing
