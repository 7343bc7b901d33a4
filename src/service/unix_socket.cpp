/*
 * Wraps the POSIX calls of the control socket. Every socket is created non-blocking and
 * close-on-exec, so each wait goes through poll, bounded by an absolute deadline. A poll
 * interrupted by a signal checks for an interrupt and then resumes with the time that is left.
 * probe_socket and the listener share address_of and new_socket. Accepted descriptors go to
 * receive_once and send_all, which can share one deadline.
 */
#include "service/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

#include "core/errors.h"
#include "core/interrupt.h"

namespace parlomo::service {
namespace {

sockaddr_un address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The zeroed struct must keep room for a terminating NUL, so a path of exactly
    // sizeof(sun_path) bytes is refused. Passing sizeof address later hands the kernel the path
    // followed by zeros.
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        throw IOError("Chemin de socket trop long ou vide : " + path, ENAMETOOLONG);
    }
    std::memcpy(address.sun_path, path.data(), path.size());
    return address;
}

Descriptor new_socket(bool nonblocking) {
    int flags = SOCK_STREAM | SOCK_CLOEXEC | (nonblocking ? SOCK_NONBLOCK : 0);
    Descriptor fd(::socket(AF_UNIX, flags, 0));
    if (!fd.valid()) throw_errno("socket");
    return fd;
}

// Converts a time-out to poll's int argument. A deadline already past becomes 0, so poll checks
// once without waiting. Anything beyond 10^9 ms (about 11.6 days) is capped so that it fits.
int millis(std::chrono::milliseconds timeout) {
    auto count = timeout.count();
    if (count < 0) return 0;
    if (count > 1'000'000'000) return 1'000'000'000;
    return static_cast<int>(count);
}

// Waits for `events` on `fd` until `deadline`, resuming after other signals with the time
// that is left; SIGINT on the main thread unwinds. Returns false when the time ran out.
bool wait_until(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        // Recomputed on each pass: a 500 ms wait interrupted after 200 ms polls again with about
        // 300 ms.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{fd, events, 0};
        int ready = ::poll(&entry, 1, millis(left));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) throw_errno("poll");
        raise_if_interrupted();
    }
}

bool wait_for(int fd, short events, std::chrono::milliseconds timeout) {
    return wait_until(fd, events, std::chrono::steady_clock::now() + timeout);
}

}  // namespace

WakeUp::WakeUp() : _fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (!_fd.valid()) throw_errno("eventfd");
}

void WakeUp::raise() noexcept {
    // Each call adds 1 to the eventfd counter, and nothing in this class reads the counter back,
    // so it stays readable. Because the descriptor is non-blocking, a write that would overflow
    // fails instead of blocking, and the result is dropped to keep raise noexcept.
    const uint64_t one = 1;
    ssize_t ignored = ::write(_fd.get(), &one, sizeof one);
    (void)ignored;
}

ProbeResult probe_socket(const std::string& path, std::chrono::milliseconds timeout) {
    sockaddr_un address = address_of(path);
    Descriptor fd = new_socket(true);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        return ProbeResult::Listening;
    }
    int code = errno;
    // ECONNREFUSED means the file exists but nothing listens on it, and ENOENT means the file is
    // gone; in both cases the file is a leftover.
    if (code == ECONNREFUSED || code == ENOENT) return ProbeResult::Stale;
    if (code != EINPROGRESS && code != EAGAIN && code != EINTR) throw_errno("connect " + path, code);
    // A listener whose backlog is full keeps the attempt pending until it accepts.
    if (!wait_for(fd.get(), POLLOUT, timeout)) throw TimeoutError("connect " + path + ": timed out", ETIMEDOUT);
    // Once the socket polls writable, SO_ERROR carries the outcome of the pending connect.
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0) throw_errno("getsockopt");
    if (error == 0) return ProbeResult::Listening;
    if (error == ECONNREFUSED || error == ENOENT) return ProbeResult::Stale;
    throw_errno("connect " + path, error);
}

UnixListener::UnixListener(const std::string& path, int backlog) {
    sockaddr_un address = address_of(path);
    _fd = new_socket(true);
    if (::bind(_fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        throw_errno("bind " + path);
    }
    // Between bind and this chmod the file has the mode set by the umask. Since listen has not yet
    // run, a connect in that window is refused.
    if (::chmod(path.c_str(), 0600) != 0) throw_errno("chmod " + path);
    if (::listen(_fd.get(), backlog) != 0) throw_errno("listen " + path);
}

std::optional<Descriptor> UnixListener::accept(std::initializer_list<int> wake) {
    std::vector<pollfd> entries{{_fd.get(), POLLIN, 0}};
    for (int fd : wake) entries.push_back({fd, POLLIN, 0});
    // A time-out of -1 waits without limit, and poll skips entries with a negative descriptor.
    int ready = ::poll(entries.data(), entries.size(), -1);
    if (ready < 0) {
        if (errno == EINTR) return std::nullopt;
        throw_errno("poll");
    }
    // Only the listener's readiness is tested, so a waiting client is accepted even when a wake
    // descriptor is ready too.
    if (!(entries[0].revents & POLLIN)) return std::nullopt;
    Descriptor client(::accept4(_fd.get(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (!client.valid()) {
        int code = errno;
        // The client may have given up between the wake-up and the accept.
        if (code == EAGAIN || code == EWOULDBLOCK || code == EINTR || code == ECONNABORTED) return std::nullopt;
        throw_errno("accept", code);
    }
    return client;
}

std::string receive_once(int fd, size_t limit, std::chrono::steady_clock::time_point deadline) {
    if (!wait_until(fd, POLLIN, deadline)) throw TimeoutError("timed out waiting for the command", ETIMEDOUT);
    // The buffer is sized once, and the single recv below then shrinks it to what arrived; 0 bytes
    // means the client closed.
    std::string data(limit, '\0');
    for (;;) {
        ssize_t got = ::recv(fd, data.data(), limit, 0);
        if (got >= 0) {
            data.resize(static_cast<size_t>(got));
            return data;
        }
        if (errno == EINTR) {
            raise_if_interrupted();
            continue;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (!wait_until(fd, POLLIN, deadline)) throw TimeoutError("timed out waiting for the command", ETIMEDOUT);
            continue;
        }
        throw_errno("recv");
    }
}

void send_all(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
    while (!data.empty()) {
        ssize_t sent = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        // A partial send advances the view: of 10000 bytes, 8192 sent leaves 1808 for the next
        // pass.
        if (sent > 0) {
            data.remove_prefix(static_cast<size_t>(sent));
            continue;
        }
        if (sent < 0 && errno == EINTR) {
            raise_if_interrupted();
            continue;
        }
        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            if (!wait_until(fd, POLLOUT, deadline)) throw TimeoutError("timed out sending the reply", ETIMEDOUT);
            continue;
        }
        throw_errno("send");
    }
}

}  // namespace parlomo::service
