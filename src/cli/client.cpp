#include "cli/client.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>

#include "core/errors.h"
#include "core/interrupt.h"
#include "core/paths.h"
#include "core/process.h"
#include "core/runtime_root.h"
#include "core/unicode.h"

namespace fs = std::filesystem;

namespace parlomo::cli {
namespace {

constexpr size_t MAX_ANSWER_BYTES = 65536;

class Socket {
public:
    Socket() : _fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        if (_fd < 0) throw_errno("socket");
    }
    Socket(const Socket&) = delete;
    Socket& operator=(const Socket&) = delete;
    ~Socket() { ::close(_fd); }
    int fd() const { return _fd; }

private:
    int _fd;
};

// A failed system call of the exchange: SIGINT unwinds, EINTR from anything else retries,
// every other failure is raised as the IOError it is.
bool should_retry(const char* step) {
    if (errno == EINTR) {
        raise_if_interrupted();
        return true;
    }
    throw_errno(step);
}

void set_timeouts(int fd, std::chrono::milliseconds timeout) {
    struct timeval tv {};
    tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) throw_errno("setsockopt");
    if (::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) throw_errno("setsockopt");
}

void connect_to(int fd, const fs::path& socket_path) {
    struct sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const std::string& path = socket_path.native();
    if (path.size() >= sizeof address.sun_path) throw_errno(path, ENAMETOOLONG);
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    while (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // A connect interrupted by a signal goes on in the background; wait for it there.
        if (errno == EINTR) {
            raise_if_interrupted();
            continue;
        }
        if (errno == EISCONN) return;
        throw_errno(path);
    }
}

void send_all(int fd, const std::string& request) {
    size_t done = 0;
    while (done < request.size()) {
        ssize_t n = ::send(fd, request.data() + done, request.size() - done, MSG_NOSIGNAL);
        if (n < 0) {
            should_retry("send");
            continue;
        }
        done += static_cast<size_t>(n);
    }
}

// Waits for the answer in poll beside the interrupt's descriptor: a SIGINT that lands after
// the request went out but before the wait began would otherwise leave recv blocked until
// its time-out.
std::string receive_once(int fd, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::string answer(MAX_ANSWER_BYTES, '\0');
    while (true) {
        raise_if_interrupted();
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) throw_errno("recv", EAGAIN);
        struct pollfd fds[2] = {{fd, POLLIN, 0}, {interrupt_wake_fd(), POLLIN, 0}};
        const int ready = ::poll(fds, 2, static_cast<int>(left.count()) + 1);
        if (ready < 0) {
            should_retry("poll");
            continue;
        }
        if (ready == 0 || fds[0].revents == 0) continue;
        ssize_t n = ::recv(fd, answer.data(), answer.size(), MSG_DONTWAIT);
        if (n >= 0) {
            answer.resize(static_cast<size_t>(n));
            return answer;
        }
        if (errno == EAGAIN || errno == EWOULDBLOCK) continue;
        should_retry("recv");
    }
}

Json decode_answer(const std::string& bytes) {
    unicode::require_utf8(bytes, "service answer");
    try {
        return parse_json(bytes);
    } catch (const JsonError& error) {
        throw DecodeError("invalid service answer: " + std::string(error.what()));
    }
}

}  // namespace

ServiceAddress default_service_address() { return ServiceAddress{RUNTIME_ROOT, SOCKET_PATH}; }

Json send_daemon(const std::string& command, const ServiceAddress& address) {
    require_private_runtime_root(address.runtime_root);
    Socket socket;
    try {
        set_timeouts(socket.fd(), address.timeout);
        connect_to(socket.fd(), address.socket_path);
        send_all(socket.fd(), command + "\n");
    } catch (const IOError&) {
        std::throw_with_nested(RuntimeError(SERVICE_NOT_STARTED));
    }
    // From here on the service has the request and may act on it, whatever becomes of the
    // answer: the same message for the user, but a kind of its own for a caller that retries.
    // An answer that cannot be read stays the DecodeError it is. The system error stays
    // attached as the cause: a time-out is not a connection the service dropped.
    std::string bytes;
    try {
        bytes = receive_once(socket.fd(), address.timeout);
    } catch (const IOError&) {
        std::throw_with_nested(UnansweredError(SERVICE_NOT_STARTED));
    }
    return decode_answer(bytes);
}

Json send_daemon(const std::string& command) { return send_daemon(command, default_service_address()); }

void start_daemon(const DaemonStart& how) {
    process::Options options;
    options.argv = how.systemctl;
    options.in = process::Stdio::Inherit;
    options.out = process::Stdio::Null;
    options.err = process::Stdio::Null;
    try {
        if (process::run(options, {}, how.systemctl_timeout).status == 0) return;
    } catch (const IOError&) {
        // Missing, not executable, or killed after the time-out: start the program itself.
    }
    process::spawn_detached(how.fallback.empty() ? self_command("daemon") : how.fallback);
}

void start_daemon() { start_daemon(DaemonStart{}); }

void start_daemon_unless_answering() {
    try {
        send_daemon("status");
    } catch (const std::exception&) {
        start_daemon();
    }
}

}  // namespace parlomo::cli
