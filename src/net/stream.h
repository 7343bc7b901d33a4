// The byte stream under a WebSocket connection: a TCP socket, or a TLS session over one.
//
// One connection is read by one thread while others write, and may be closed from yet
// another: reads and writes may run at the same time (the TLS session is only touched under a
// short internal lock, never held while waiting), and close wakes a reader that waits for data.
// The socket stays non-blocking; every wait goes through poll with the stream's time-out.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/errors.h"

typedef struct ssl_st SSL;

namespace parlomo::net {

// A failure of the TLS layer: handshake, certificate or host-name verification, protocol.
class TlsError : public NetworkError {
public:
    using NetworkError::NetworkError;
    const char* type_name() const noexcept override { return "TlsError"; }
};

class Stream {
public:
    using Clock = std::chrono::steady_clock;
    // Every blocking send or receive on an open connection is bounded by this.
    static constexpr std::chrono::milliseconds DEFAULT_TIMEOUT{10000};

    // Takes ownership of a connected socket and, for TLS, of the session whose handshake is
    // complete. The socket is made non-blocking.
    explicit Stream(int fd, SSL* ssl = nullptr);
    ~Stream();
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    bool tls() const { return _tls; }
    std::chrono::milliseconds timeout() const { return _timeout; }
    void set_timeout(std::chrono::milliseconds timeout) { _timeout = timeout; }

    // Reads between 1 and `size` bytes; 0 means the peer ended the stream. Waits at most the
    // time-out, or until `deadline` when that comes sooner, then raises TimeoutError.
    size_t read_some(char* data, size_t size, std::optional<Clock::time_point> deadline = std::nullopt);

    // Writes all of `data`; the whole write is bounded by the time-out (TimeoutError).
    void write_all(std::string_view data);

    // Shuts the connection down in both directions (IOError when the socket refuses).
    void shutdown();

    // Releases the socket and the TLS session. Operations still running on other threads are
    // woken first (they fail or see the end of the stream) and the descriptor is closed when
    // the last of them returns, so it can never be reused under their feet. Idempotent.
    void close() noexcept;
    bool is_closed() const;

private:
    class Operation;
    void release() noexcept;
    std::optional<Clock::time_point> limit(std::optional<Clock::time_point> deadline) const;

    int _fd;
    SSL* _ssl;
    const bool _tls;
    std::chrono::milliseconds _timeout = DEFAULT_TIMEOUT;
    std::mutex _ssl_lock;  // guards calls into the TLS session; never held while waiting
    mutable std::mutex _state_lock;
    int _active = 0;
    bool _closing = false;
};

// Waits until `fd` is ready for `events` (poll flags) or `deadline` passes (TimeoutError with
// `timeout_message`).
void wait_until_ready(int fd, short events, Stream::Clock::time_point deadline, const char* timeout_message);

// The text of the TLS layer's last error on this thread, for TlsError messages.
std::string tls_error_text(SSL* ssl, int result);

// Attaches `fd` to `ssl` through a socket layer that never raises SIGPIPE.
void attach_socket(SSL* ssl, int fd);

}  // namespace parlomo::net
