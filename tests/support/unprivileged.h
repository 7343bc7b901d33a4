// Root ignores file modes, so a test of a permission failure runs its body in a child
// process as "nobody" (uid and gid 65534) when the tests run as root.
#pragma once

#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace parlomo::testing {

inline constexpr uid_t NOBODY = 65534;

// Runs `body` in a forked child without root's rights and returns its exit code (98 when it
// raised, 99 when the rights could not be dropped).
inline int as_unprivileged_user(const std::function<int()>& body) {
    pid_t pid = ::fork();
    if (pid == 0) {
        if (::getuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(NOBODY) != 0 || ::setuid(NOBODY) != 0)) {
            _exit(99);
        }
        int code = 98;
        try {
            code = body();
        } catch (...) {
        }
        _exit(code);
    }
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace parlomo::testing
