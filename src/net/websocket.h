// A minimal WebSocket client (RFC 6455, version 13) for the realtime transcription servers:
// its own opening handshake, masked unfragmented client frames, text messages only, and size
// limits on frames, messages and the response header.
//
// Threads: one reader thread calls receive_text (it alone touches `buffered`); any thread may
// call send_text and close. Every frame is written whole under `send_lock`, the innermost lock
// of the system. close on another thread wakes a reader blocked in receive_text.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "net/stream.h"
#include "net/transport.h"

namespace parlomo::net {

class RawWebSocket {
public:
    static constexpr std::string_view _GUID = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    // The largest frame payload and the largest message, sent or received.
    static constexpr size_t _MAX_MESSAGE_BYTES = 2097152;
    // The largest response header of the opening handshake.
    static constexpr size_t _MAX_HEADER_BYTES = 65536;

    // Takes an open stream and the bytes that arrived after the handshake response.
    explicit RawWebSocket(std::unique_ptr<Stream> connection, std::string buffered = {});

    // Opens a ws:// or wss:// connection and completes the opening handshake. `token` is the
    // server's access key (not sent to the cloud service, whose address is the build's
    // CLOUD_URL); `timeout` (seconds) bounds each connection attempt and the TLS handshake.
    // `transport` lets tests resolve names and shorten the stream time-out.
    static std::shared_ptr<RawWebSocket> connect_url(std::string_view url, std::string_view token,
                                                     double timeout = 10.0,
                                                     std::optional<std::string> host_header_override = std::nullopt,
                                                     std::string_view client_name = "parlomo-linux",
                                                     const TransportOptions& transport = {});

    // A server on this machine: always 127.0.0.1 at `port`, path "/v1/realtime"; `host_header`
    // changes only the Host line.
    static std::shared_ptr<RawWebSocket> connect(int port, std::string_view token,
                                                 std::string_view host_header = "127.0.0.1", double timeout = 10.0,
                                                 const TransportOptions& transport = {});

    // Sends one text message as one masked frame. ValueError when it exceeds the limit in
    // UTF-8 bytes; ConnectionError once the connection is closed.
    void send_text(std::string_view payload);

    // The next complete text message, or no value once the server has sent its close frame.
    // Answers pings, skips pongs, reassembles fragments. A read time-out leaves whatever was
    // received in place: the next call resumes the same frame and the same message.
    std::optional<std::string> receive_text();

    // Sends the close frame (unless either side already closed), shuts the connection down and
    // closes it, ignoring input/output errors. Any number of calls.
    void close();

    void _send_frame(int opcode, std::string_view payload);
    std::string _read_exact(size_t length);

    std::unique_ptr<Stream> connection;
    std::string buffered;
    std::mutex send_lock;
    std::atomic<bool> closed{false};

private:
    enum class MessageKind { None, Text, Binary };

    // Reads until `buffered` holds at least `length` bytes, consuming nothing.
    void _fill(size_t length);
    void _drop_message();

    // The message being assembled; kept across a read time-out so the next call resumes it.
    MessageKind _message_kind = MessageKind::None;
    std::string _message;
};

}  // namespace parlomo::net
