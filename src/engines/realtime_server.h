// The realtime engine family's base: a TranscriptionEngine that runs each dictation over its
// own WebSocket connection to a transcription server, speaking the realtime event protocol.
// Without a supervisor it reaches a remote server named by an address and a key; with the
// integrated-server supervisor it makes sure that server runs and connects to it on loopback.
//
// Threads: the caller's thread runs start, send_audio and stop; close may come from any
// thread, also while a dictation runs on another. Each connection has one reader thread that
// turns server events into EngineEvent items and keeps the final text. The reader shares only
// its RealtimeConnection with the engine (through shared ownership), so it may outlive both
// close()'s bounded wait and the engine itself without touching freed memory; once its
// connection is closed, its next receive ends it.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "engines/realtime_protocol.h"
#include "engines/transcription_engine.h"
#include "net/transport.h"
#include "net/websocket.h"
#include "server/integrated_server.h"

namespace parlomo {

// Every time limit of the realtime engines. The defaults are the product's; tests shorten them.
struct RealtimeOptions {
    using ms = std::chrono::milliseconds;
    ms session_created{10000};   // start: wait for "session.created"
    ms session_updated{10000};   // start: wait for "session.updated"
    ms committed{120000};        // stop: wait for "input_audio_buffer.committed"
    ms completed{120000};        // stop: wait for "...input_audio_transcription.completed"
    ms poll{250};                // longest single wait on the event queue
    ms reader_join{2000};        // close: longest wait for the reader thread
    double connect_timeout = 10.0;  // seconds for each connection attempt (and TLS handshake)
    net::TransportOptions transport;  // stream (read) time-out and resolver
};

// Final text that a connection's reader keeps, in order of arrival.
class TextPieces {
public:
    void append(std::string piece);
    std::string joined() const;

private:
    mutable std::mutex _lock;
    std::vector<std::string> _pieces;
};

// What one connection's reader thread shares with its engine.
struct RealtimeConnection {
    std::shared_ptr<net::RawWebSocket> socket;
    std::shared_ptr<EventQueue> events = std::make_shared<EventQueue>();
    std::shared_ptr<TextPieces> pieces = std::make_shared<TextPieces>();
    // Set when the engine shuts this connection down: its reader then reports no failure.
    std::atomic<bool> closing{false};

    // The reader records its failure before it closes the socket.
    void fail(const std::string& text);
    // Sends one message. Once the reader has failed and closed the socket, the send raises
    // the reader's failure (a typing program that failed, say) rather than the closing.
    void send(std::string_view text);

private:
    std::mutex _failure_lock;
    std::string _failure;
};

// A thread that can be waited for with a limit: finish() joins it when it ends in time and
// lets it go otherwise (it must then own, through shared pointers, all that it touches).
class ReaderThread {
public:
    explicit ReaderThread(std::function<void()> body);
    ~ReaderThread();  // never blocks: a thread still running is let go
    ReaderThread(const ReaderThread&) = delete;
    ReaderThread& operator=(const ReaderThread&) = delete;

    // Waits at most `limit` unless called from the thread itself.
    void finish(std::chrono::milliseconds limit);

private:
    struct Done {
        std::mutex lock;
        std::condition_variable changed;
        bool done = false;
    };
    std::shared_ptr<Done> _done;
    std::thread _thread;
};

class RealtimeServerBridge : public TranscriptionEngine {
public:
    // `server` given: the integrated server through its supervisor; otherwise the remote
    // server at `server_url` with the key `server_token`. Opens nothing, starts no thread.
    RealtimeServerBridge(std::shared_ptr<IntegratedServerProcess> server, std::string server_url,
                         std::string server_token, bool final_correction = true, RealtimeOptions options = {});
    // Shuts the connection down as the base close() does. A derived engine with threads or
    // state of its own ends them in its own destructor: by then its close() no longer runs.
    ~RealtimeServerBridge() override;

    const std::shared_ptr<IntegratedServerProcess> server;
    const std::string server_url;
    const std::string server_token;
    // Selects the session's output mode: "corrected" when true, "live" when false.
    const bool final_correction;

    // With a supervisor: starts the integrated server (its failure passes unchanged) and takes
    // its device label. Otherwise checks the address and the key (ValueError "Clé du serveur
    // Parlomo manquante ou invalide.") without connecting. `language` is not used.
    void ensure_loaded(const std::string& language = DEFAULT_DICTATION_LANGUAGE) override;
    // Closes any earlier connection, opens a new one and configures the session.
    void start(const std::string& language = DEFAULT_DICTATION_LANGUAGE) override;
    void send_audio(std::string_view audio) override;
    // Commits the audio, waits for the server's last events and returns the final text; the
    // connection is closed on success and left for close() on failure.
    std::string stop() override;
    void close() override;

    // The message text of a server "error" event.
    static std::string _server_error(const Json& payload) { return server_error_text(payload); }

protected:
    // The body of a server engine's reader: final and unmarked deltas become text, server
    // errors "ERROR" items, other events items of their type; always ends with "CLOSED".
    static void _read_events(const std::shared_ptr<RealtimeConnection>& connection);

    // The first item of the current event queue whose type is in `accepted`, dropping others.
    // "ERROR" raises RuntimeError with its text, "CLOSED" ConnectionError "Le serveur a fermé
    // la connexion.", a passed deadline (none: wait for ever) TimeoutError "Le serveur de
    // dictée n’a pas répondu à temps.". The deadline is tested before each take.
    EngineEvent _wait(const std::set<std::string>& accepted, std::optional<std::chrono::milliseconds> timeout);

    // Makes `connection` the engine's current one (its queue and text become the engine's) and
    // starts `reader` on it in a new reader thread.
    void _attach(std::shared_ptr<RealtimeConnection> connection,
                 std::function<void(const std::shared_ptr<RealtimeConnection>&)> reader);
    // Takes the current connection out of the engine, closes it and gives its reader at most
    // `reader_join` to end; nothing to do without one.
    void _shutdown_connection();
    // The open connection, or null.
    std::shared_ptr<RealtimeConnection> _current() const;

    const RealtimeOptions _options;

private:
    std::shared_ptr<net::RawWebSocket> _open();

    // Guards the pointers below, only while they are read or swapped: close() may come from
    // the service's main thread while a dictation thread works.
    mutable std::mutex _state_lock;
    std::shared_ptr<RealtimeConnection> _connection;  // null: no connection
    std::shared_ptr<EventQueue> _events = std::make_shared<EventQueue>();
    std::shared_ptr<TextPieces> _pieces = std::make_shared<TextPieces>();
    std::unique_ptr<ReaderThread> _reader;
};

// The engine bound to the integrated server.
class IntegratedServerBridge : public RealtimeServerBridge {
public:
    explicit IntegratedServerBridge(std::shared_ptr<IntegratedServerProcess> server, bool final_correction = true,
                                    RealtimeOptions options = {});
};

// The engine for a remote transcription server.
class RemoteServerBridge : public RealtimeServerBridge {
public:
    RemoteServerBridge(std::string server_url, std::string server_token, bool final_correction = true,
                       RealtimeOptions options = {});
};

}  // namespace parlomo
