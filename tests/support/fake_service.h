// A stand-in for the dictation service on a real Unix socket: it accepts connections one
// at a time, records what each client sent, and then answers, stays silent, or closes. With
// a responder, each answer is worked out from the request as it comes (scripted replies); an
// empty answer closes the connection without one.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace parlomo::testing {

class FakeService {
public:
    enum class Mode { Answer, Silent, CloseWithoutAnswer };

    // Takes what the client sent ("status\n") and gives the bytes to answer with.
    using Responder = std::function<std::string(const std::string& request)>;

    FakeService(const std::filesystem::path& socket_path, Responder responder)
        : FakeService(socket_path, Mode::Answer) {
        std::lock_guard lock(_mutex);
        _responder = std::move(responder);
    }

    FakeService(const std::filesystem::path& socket_path, Mode mode, std::string answer = {})
        : _mode(mode), _answer(std::move(answer)) {
        _listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (_listener < 0) throw std::runtime_error("socket");
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
        if (::bind(_listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(_listener, 4) != 0) {
            ::close(_listener);
            throw std::runtime_error("bind " + socket_path.string());
        }
        _thread = std::thread([this] { serve(); });
    }
    FakeService(const FakeService&) = delete;
    FakeService& operator=(const FakeService&) = delete;
    ~FakeService() {
        _stopping = true;
        ::shutdown(_listener, SHUT_RDWR);
        _thread.join();
        ::close(_listener);
    }

    std::vector<std::string> requests() const {
        std::lock_guard lock(_mutex);
        return _requests;
    }
    // True when every connection was closed by the client once the exchange was over.
    bool clients_closed() const { return _clients_closed; }

private:
    void serve() {
        try {
            while (!_stopping) {
                int connection = ::accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (connection < 0) return;
                timeval tv{5, 0};
                ::setsockopt(connection, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
                char buffer[4096];
                ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
                std::string request(buffer, n > 0 ? static_cast<size_t>(n) : 0);
                Responder responder;
                {
                    std::lock_guard lock(_mutex);
                    _requests.push_back(request);
                    responder = _responder;
                }
                std::string answer = responder ? responder(request) : _answer;
                // An empty answer closes the connection without a word.
                if (_mode == Mode::Answer && !answer.empty()) {
                    ::send(connection, answer.data(), answer.size(), MSG_NOSIGNAL);
                    // The client reads once and closes; a second read then sees the end.
                    if (::recv(connection, buffer, sizeof buffer, 0) != 0) _clients_closed = false;
                } else if (_mode == Mode::Silent) {
                    // Hold the connection open without answering until the client gives up.
                    while (::recv(connection, buffer, sizeof buffer, 0) > 0) {
                    }
                }
                ::close(connection);
            }
        } catch (...) {
            // A test double must never take the test process down.
        }
    }

    Mode _mode;
    std::string _answer;
    Responder _responder;
    int _listener = -1;
    std::atomic<bool> _stopping{false};
    std::atomic<bool> _clients_closed{true};
    mutable std::mutex _mutex;
    std::vector<std::string> _requests;
    std::thread _thread;
};

}  // namespace parlomo::testing
