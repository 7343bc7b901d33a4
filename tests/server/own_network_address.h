// Runs a test body in a forked copy of the test process inside a network namespace of its
// own, where this machine's outgoing route leaves from a chosen local address (or where no
// route exists at all), so the route probe meets a real routing table. Needs root; the
// result of the body comes back as text.
#pragma once

#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>

namespace parlomo::testing {

// True when this process may make network namespaces (root on Linux).
inline bool can_make_network_namespaces() {
    pid_t pid = ::fork();
    if (pid < 0) return false;
    if (pid == 0) _exit(::unshare(CLONE_NEWNET) == 0 ? 0 : 1);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// `body`'s text, run where loopback is up and, when `local_address` is given, every route
// leaves from that address. nullopt when the namespace could not be set up.
inline std::optional<std::string> in_network_with_route_from(const std::optional<std::string>& local_address,
                                                             const std::function<std::string()>& body) {
    int result[2];
    if (::pipe(result) != 0) return std::nullopt;
    pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        ::close(result[0]);
        if (::unshare(CLONE_NEWNET) != 0) _exit(2);
        std::string setup = "ip link set lo up";
        if (local_address) {
            setup += " && ip addr add " + *local_address + "/32 dev lo && ip route add default dev lo src " +
                     *local_address;
        }
        if (std::system(setup.c_str()) != 0) _exit(3);
        std::string text;
        try {
            text = body();
        } catch (const std::exception& error) {
            text = std::string("raised: ") + error.what();
        }
        const char* at = text.data();
        size_t left = text.size();
        while (left > 0) {
            ssize_t n = ::write(result[1], at, left);
            if (n <= 0) _exit(4);
            at += n;
            left -= static_cast<size_t>(n);
        }
        _exit(0);
    }
    ::close(result[1]);
    std::string text;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(result[0], buffer, sizeof buffer)) != 0) {
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        text.append(buffer, static_cast<size_t>(n));
    }
    ::close(result[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

}  // namespace parlomo::testing
