// A real write failure, as on a full disk: while a FileSizeLimit lives, this process cannot
// write a file past `bytes` (EFBIG rather than the SIGXFSZ that would end it).
#pragma once

#include <signal.h>
#include <sys/resource.h>

namespace parlomo::testing {

class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        ::sigaction(SIGXFSZ, &ignore, &_previous_action);
        ::getrlimit(RLIMIT_FSIZE, &_previous);
        struct rlimit small = _previous;
        small.rlim_cur = bytes;
        _active = ::setrlimit(RLIMIT_FSIZE, &small) == 0;
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &_previous);
        ::sigaction(SIGXFSZ, &_previous_action, nullptr);
    }

    // Whether the limit could be set.
    bool active() const { return _active; }

private:
    struct rlimit _previous {};
    struct sigaction _previous_action {};
    bool _active = false;
};

}  // namespace parlomo::testing
