/*
 * Implements the client side of a WebSocket connection over a Stream. connect_url checks the
 * token, opens the transport, sends the HTTP upgrade request with a random key, and verifies the
 * 101 response, including the Sec-WebSocket-Accept value derived from that key. Outgoing frames
 * are built and masked in _send_frame and written under send_lock, so frames from different
 * threads never interleave. Incoming bytes collect in `buffered`, starting with those that arrived
 * after the handshake header, and receive_text cuts frames from it and reassembles fragments in
 * _message. `closed` stops further sends once a close frame has been received or close() has run.
 */
#include "net/websocket.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "core/base64.h"
#include "core/errors.h"
#include "core/paths.h"
#include "core/unicode.h"
#include "net/address.h"
#include "net/idna.h"
#include "parlomo/build_config.h"

namespace parlomo::net {
namespace {

const char* const UNREADABLE = "Adresse du serveur Parlomo illisible.";

std::string random_bytes(size_t count) {
    std::string bytes(count, '\0');
    // RAND_bytes takes an int count, and a failure of the random source raises instead of
    // returning predictable bytes.
    if (RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(count)) != 1) {
        throw RuntimeError("secure random source unavailable");
    }
    return bytes;
}

std::string sha1(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    // size receives the digest length, which is 20 bytes for SHA-1.
    if (EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr) != 1) {
        throw RuntimeError("SHA-1 unavailable");
    }
    return std::string(reinterpret_cast<char*>(digest), size);
}

// 1 to `limit` characters, each printable ASCII other than the space.
bool printable_token(std::string_view text, size_t limit) {
    if (text.empty() || text.size() > limit) return false;
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

std::string latin1_to_utf8(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (unsigned char c : bytes) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else {
            // Each byte is one Latin-1 code point; bytes 0x80 to 0xFF become two UTF-8 bytes, so
            // 0xE9 becomes 0xC3 0xA9.
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::vector<std::string> split(std::string_view text, std::string_view separator, size_t max_splits = SIZE_MAX) {
    std::vector<std::string> parts;
    size_t start = 0;
    // At most max_splits cuts are made, and the remainder, separators included, becomes the last
    // part. For example, splitting "HTTP/1.1 101 Switching Protocols" on " " with a limit of 2
    // gives three parts, and empty text gives one empty part.
    while (parts.size() < max_splits) {
        size_t at = text.find(separator, start);
        if (at == std::string_view::npos) break;
        parts.emplace_back(text.substr(start, at - start));
        start = at + separator.size();
    }
    parts.emplace_back(text.substr(start));
    return parts;
}

std::string lowered(std::string_view text) { return unicode::to_lower(text); }

bool constant_time_equal(std::string_view received, std::string_view expected) {
    // Text outside ASCII is refused outright, as it can never be a valid accept value.
    for (unsigned char c : received) {
        if (c >= 0x80) return false;
    }
    if (received.size() != expected.size()) return false;
    // CRYPTO_memcmp takes the same time wherever the bytes differ.
    return CRYPTO_memcmp(received.data(), expected.data(), expected.size()) == 0;
}

// Reads the response header within one deadline, so that a server trickling bytes cannot keep
// the opening pending longer than one stream time-out. Returns the header and the bytes after.
std::pair<std::string, std::string> read_response(Stream& stream) {
    auto deadline = Stream::Clock::now() + stream.timeout();
    std::string response;
    char chunk[4096];
    for (;;) {
        size_t n;
        try {
            n = stream.read_some(chunk, sizeof chunk, deadline);
        } catch (const TimeoutError&) {
            // Any read time-out during the handshake is replaced by one message naming the
            // handshake.
            throw TimeoutError("La négociation WebSocket n’a pas abouti à temps.", ETIMEDOUT);
        }
        if (n == 0) throw ConnectionError("Le serveur a fermé la négociation WebSocket.");
        // The terminator may straddle two reads, so the search restarts three bytes before the new
        // data; with 100 bytes held, it begins at 97.
        size_t searched_from = response.size() >= 3 ? response.size() - 3 : 0;
        response.append(chunk, n);
        // Checked before searching, on every byte received so far.
        if (response.size() > RawWebSocket::_MAX_HEADER_BYTES) throw RuntimeError("En-tête WebSocket trop volumineux.");
        size_t end = response.find("\r\n\r\n", searched_from);
        // Bytes after the blank line may already be WebSocket frames, so they are returned and
        // none are lost.
        if (end != std::string::npos) return {response.substr(0, end), response.substr(end + 4)};
    }
}

void check_response(std::string_view header_bytes, const std::string& key) {
    // Decoding as Latin-1 turns any byte sequence into valid UTF-8 text for the string helpers.
    std::string header = latin1_to_utf8(header_bytes);
    auto lines = split(header, "\r\n");
    // split always returns at least one part, so lines[0] exists. The status line is cut at most
    // twice, so status[1] is the code.
    auto status = split(lines[0], " ", 2);
    if (status.size() < 2 || status[1] != "101") {
        // The code comes from the server, so controls are stripped before it enters the message.
        std::string code = status.size() < 2 ? "invalide" : unicode::without_controls(status[1]);
        throw ConnectionError("Connexion WebSocket refusée (HTTP " + code + ").");
    }
    std::string upgrade, connection, accept;
    for (size_t i = 1; i < lines.size(); ++i) {
        size_t colon = lines[i].find(':');
        // Lines without a colon are skipped, and a repeated header keeps its last value.
        if (colon == std::string::npos) continue;
        std::string name = lowered(unicode::trim(std::string_view(lines[i]).substr(0, colon)));
        std::string value = unicode::trim(std::string_view(lines[i]).substr(colon + 1));
        if (name == "upgrade") upgrade = value;
        if (name == "connection") connection = value;
        if (name == "sec-websocket-accept") accept = value;
    }
    bool upgrades = false;
    // Connection may list several tokens, as in "keep-alive, Upgrade"; any token equal to
    // "upgrade", ignoring case, counts.
    for (const auto& item : split(connection, ",")) upgrades = upgrades || lowered(unicode::trim(item)) == "upgrade";
    if (lowered(upgrade) != "websocket" || !upgrades) throw ConnectionError("Réponse WebSocket incomplète.");
    // The expected value is the base64 of the SHA-1 of the key followed by _GUID.
    std::string expected = base64_encode(sha1(key + std::string(RawWebSocket::_GUID)));
    if (!constant_time_equal(accept, expected)) throw ConnectionError("Réponse WebSocket non authentifiée.");
}

}  // namespace

RawWebSocket::RawWebSocket(std::unique_ptr<Stream> connection_, std::string buffered_)
    : connection(std::move(connection_)), buffered(std::move(buffered_)) {}

std::shared_ptr<RawWebSocket> RawWebSocket::connect_url(std::string_view url, std::string_view token, double timeout,
                                                        std::optional<std::string> host_header_override,
                                                        std::string_view client_name,
                                                        const TransportOptions& transport) {
    bool cloud = url == std::string_view(build::CLOUD_URL);
    // Only the cloud URL is exempt, because it is the only one that sends no Authorization line. A
    // printable token cannot carry spaces or line breaks into that line.
    if (!cloud && !printable_token(token, 4096)) throw ValueError("Clé du serveur Parlomo manquante ou invalide.");
    ParsedServerUrl address = _parse_server_websocket_url(url);
    // From here on the stream closes itself on every failure path, when it goes out of scope.
    std::unique_ptr<Stream> stream =
        _open_websocket_transport(address.scheme, address.host, address.port, timeout, transport);

    // An empty override counts as no override.
    std::string host = host_header_override && !host_header_override->empty() ? *host_header_override : address.host;
    try {
        // Converting again makes an override pass the same checks as the address host, and any
        // refusal is reduced to the single message.
        host = idna_ascii_host(host);
    } catch (const ValueError&) {
        throw ValueError(UNREADABLE);
    }
    // A host containing a colon is an IPv6 literal and gets brackets in the Host line, so ::1
    // becomes [::1]; an already bracketed host is kept as it is.
    if (host.find(':') != std::string::npos && host[0] != '[') host = "[" + host + "]";
    // This check keeps spaces and controls out of the request line.
    if (!printable_token(host, 512)) throw ValueError(UNREADABLE);

    // Sixteen random bytes, base64-encoded, form the Sec-WebSocket-Key, which check_response needs
    // again.
    std::string key = base64_encode(random_bytes(16));
    std::string request = "GET " + address.path + " HTTP/1.1\r\n";
    request += "Host: " + host + ":" + std::to_string(address.port) + "\r\n";
    request += "Upgrade: websocket\r\n";
    request += "Connection: Upgrade\r\n";
    request += "Sec-WebSocket-Key: " + key + "\r\n";
    request += "Sec-WebSocket-Version: 13\r\n";
    if (!cloud) request += "Authorization: Bearer " + std::string(token) + "\r\n";
    request += "X-Sorell-Client: " + std::string(client_name) + "\r\n";
    request += "X-Sorell-Version: " + std::string(VERSION) + "\r\n";
    request += "\r\n";

    // The whole request is written before reading. Bytes after the response header become the new
    // socket's initial buffered data.
    stream->write_all(request);
    auto [header, rest] = read_response(*stream);
    check_response(header, key);
    return std::make_shared<RawWebSocket>(std::move(stream), std::move(rest));
}

std::shared_ptr<RawWebSocket> RawWebSocket::connect(int port, std::string_view token, std::string_view host_header,
                                                    double timeout, const TransportOptions& transport) {
    return connect_url("ws://127.0.0.1:" + std::to_string(port) + "/v1/realtime", token, timeout,
                       std::string(host_header), "parlomo-linux-local", transport);
}

void RawWebSocket::_send_frame(int opcode, std::string_view payload) {
    if (closed) throw ConnectionError("Connexion WebSocket fermée.");
    std::string frame;
    // 14 bytes is the largest header: 2 fixed bytes, 8 of extended length and 4 of mask.
    frame.reserve(payload.size() + 14);
    // The FIN bit is set and the opcode sits in the low four bits, so every frame sent is a
    // complete message.
    frame += static_cast<char>(0x80 | (opcode & 0x0F));
    size_t length = payload.size();
    // The top bit marks the frame as masked. The length fits in 7 bits up to 125; otherwise 126 is
    // followed by 16 bits, or 127 by 64 bits, big-endian. For example, 300 bytes gives 0xFE 0x01
    // 0x2C.
    if (length <= 125) {
        frame += static_cast<char>(0x80 | length);
    } else if (length <= 65535) {
        frame += static_cast<char>(0x80 | 126);
        frame += static_cast<char>(length >> 8);
        frame += static_cast<char>(length & 0xFF);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>((static_cast<uint64_t>(length) >> shift) & 0xFF);
    }
    // A client must mask every frame, here with a fresh random key each time.
    std::string mask = random_bytes(4);
    frame += mask;
    size_t start = frame.size();
    frame += payload;
    // Byte i is XORed with mask byte i mod 4.
    for (size_t i = 0; i < length; ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i % 4]);
    // Framing and masking run outside the lock, and only the write runs under it, so frames from
    // concurrent senders go out whole, one after another.
    std::lock_guard lock(send_lock);
    connection->write_all(frame);
}

void RawWebSocket::send_text(std::string_view payload) {
    if (payload.size() > _MAX_MESSAGE_BYTES) throw ValueError("Message WebSocket trop volumineux.");
    _send_frame(1, payload);
}

void RawWebSocket::_fill(size_t length) {
    while (buffered.size() < length) {
        // Asks for at least 4096 bytes at a time, so a small fill also buffers ahead; extra bytes
        // stay for the next frame.
        size_t want = std::max<size_t>(4096, length - buffered.size());
        size_t held = buffered.size();
        buffered.resize(held + want);
        size_t got;
        try {
            got = connection->read_some(buffered.data() + held, want);
        } catch (...) {
            // On failure the buffer shrinks back to the bytes it held, so no unread placeholder
            // bytes remain.
            buffered.resize(held);
            throw;
        }
        buffered.resize(held + got);
        // A read of 0 means the peer closed before the needed bytes arrived.
        if (got == 0) throw ConnectionError("Le serveur a fermé la connexion WebSocket.");
    }
}

std::string RawWebSocket::_read_exact(size_t length) {
    _fill(length);
    std::string bytes = buffered.substr(0, length);
    buffered.erase(0, length);
    return bytes;
}

void RawWebSocket::_drop_message() {
    _message_kind = MessageKind::None;
    _message.clear();
    // shrink_to_fit gives back the memory of a large message once it is dropped.
    _message.shrink_to_fit();
}

std::optional<std::string> RawWebSocket::receive_text() {
    // A frame is consumed from `buffered` only once it is complete, so a read time-out in the
    // middle of one leaves the stream where it was and the next call starts that frame again.
    for (;;) {
        _fill(2);
        auto first = static_cast<unsigned char>(buffered[0]);
        auto second = static_cast<unsigned char>(buffered[1]);
        // Byte 0 holds FIN and the opcode; byte 1 holds the mask bit and a 7-bit length, where 126
        // and 127 announce a 16-bit or 64-bit length.
        bool final = first & 0x80;
        int opcode = first & 0x0F;
        bool masked = second & 0x80;
        uint64_t length = second & 0x7F;
        size_t offset = 2;
        if (length == 126 || length == 127) {
            size_t extra = length == 126 ? 2 : 8;
            _fill(2 + extra);
            length = 0;
            // Big-endian, so 0x01 0x2C gives 300.
            for (size_t i = 0; i < extra; ++i) length = (length << 8) | static_cast<unsigned char>(buffered[2 + i]);
            offset += extra;
        }
        if (length > _MAX_MESSAGE_BYTES) {
            // The oversized frame is refused before its payload is read, and only its header bytes
            // are removed from `buffered`.
            buffered.erase(0, offset);
            _drop_message();
            throw RuntimeError("Trame WebSocket trop volumineuse.");
        }
        size_t key_at = offset;
        if (masked) offset += 4;
        _fill(offset + length);
        std::string payload = buffered.substr(offset, length);
        if (masked) {
            // The key is the four bytes between the length and the payload.
            for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(payload[i] ^ buffered[key_at + i % 4]);
        }
        buffered.erase(0, offset + length);

        switch (opcode) {
            // A close frame marks the connection closed, and nullopt tells the caller the stream
            // has ended; no close frame is sent back here.
            case 8:
                _drop_message();
                closed = true;
                return std::nullopt;
            case 9:
                // A ping is answered with a pong carrying the same payload, and reading goes on.
                _send_frame(10, payload);
                continue;
            case 10:
                continue;
            case 1:
            case 2:
                // A new text or binary frame while a fragmented message is still open is refused.
                if (_message_kind != MessageKind::None) {
                    _drop_message();
                    throw RuntimeError("Fragment WebSocket inattendu.");
                }
                _message_kind = opcode == 1 ? MessageKind::Text : MessageKind::Binary;
                break;
            case 0:
                // A continuation frame with no message open is refused.
                if (_message_kind == MessageKind::None) throw RuntimeError("Opcode WebSocket invalide.");
                break;
            default:
                _drop_message();
                throw RuntimeError("Opcode WebSocket invalide.");
        }
        // The limit covers the reassembled message as well as each single frame.
        if (_message.size() + payload.size() > _MAX_MESSAGE_BYTES) {
            _drop_message();
            throw RuntimeError("Message WebSocket trop volumineux.");
        }
        _message += payload;
        if (!final) continue;
        MessageKind kind = _message_kind;
        std::string message = std::move(_message);
        _drop_message();
        // A binary message is read to its end before it is refused, so `buffered` still starts at
        // a frame boundary.
        if (kind == MessageKind::Binary) throw RuntimeError("Le serveur a envoyé une trame binaire inattendue.");
        unicode::require_utf8(message, "WebSocket message");
        return message;
    }
}

void RawWebSocket::close() {
    // Once a close frame has been received or close() has run, only the stream is closed.
    if (closed) {
        connection->close();
        return;
    }
    try {
        // A send that fails with an IOError is ignored, because the connection is being closed
        // either way.
        _send_frame(8, std::string_view("\x03\xE8", 2));
    } catch (const IOError&) {
    }
    // closed is set before shutdown so that no later send goes out. Shutting down both directions
    // also wakes a reader blocked in read_some on another thread.
    closed = true;
    try {
        connection->shutdown();
    } catch (const IOError&) {
    }
    connection->close();
}

}  // namespace parlomo::net
