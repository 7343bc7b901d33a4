// A raw client of the service's control socket: what a foreign program might send, sent
// as is.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

namespace parlomo::testing {

// Sends `request` as is and returns everything the service wrote before closing; nullopt
// when the socket cannot be reached. An empty request closes the sending side at once,
// unless `silence` keeps the client connected and mute for that long.
inline std::optional<std::string> raw_exchange(const std::filesystem::path& socket_path, const std::string& request,
                                               std::chrono::milliseconds silence = std::chrono::milliseconds(0)) {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::nullopt;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, socket_path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return std::nullopt;
    }
    if (!request.empty()) {
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    } else if (silence > std::chrono::milliseconds(0)) {
        std::this_thread::sleep_for(silence);
    } else {
        ::shutdown(fd, SHUT_WR);
    }
    std::string reply;
    char buffer[65536];
    for (;;) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 10000) <= 0) break;
        ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got <= 0) break;
        reply.append(buffer, static_cast<size_t>(got));
    }
    ::close(fd);
    return reply;
}

}  // namespace parlomo::testing
