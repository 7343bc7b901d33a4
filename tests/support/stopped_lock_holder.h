// A process that takes the flock on a lock file and then stops, as a program suspended in a
// terminal would: it keeps the lock, and answers nothing, until the test ends.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

namespace parlomo::testing {

class StoppedLockHolder {
public:
    explicit StoppedLockHolder(const std::filesystem::path& path) {
        const std::string name = path.string();
        int ready[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        _pid = ::fork();
        if (_pid == 0) {
            // Only async-signal-safe calls between fork and exit.
            ::close(ready[0]);
            const int fd = ::open(name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
            if (fd < 0 || ::flock(fd, LOCK_EX) != 0) ::_exit(1);
            (void)::write(ready[1], "x", 1);
            for (;;) ::raise(SIGSTOP);
        }
        ::close(ready[1]);
        char byte = 0;
        const bool locked = _pid > 0 && ::read(ready[0], &byte, 1) == 1;
        ::close(ready[0]);
        int status = 0;
        const bool stopped = locked && ::waitpid(_pid, &status, WUNTRACED) == _pid && WIFSTOPPED(status);
        if (!stopped) ADD_FAILURE() << "the lock holder did not take " << name << " and stop";
    }
    StoppedLockHolder(const StoppedLockHolder&) = delete;
    StoppedLockHolder& operator=(const StoppedLockHolder&) = delete;
    ~StoppedLockHolder() {
        if (_pid <= 0) return;
        ::kill(_pid, SIGKILL);
        ::waitpid(_pid, nullptr, 0);
    }

    pid_t pid() const { return _pid; }

private:
    pid_t _pid = -1;
};

}  // namespace parlomo::testing
