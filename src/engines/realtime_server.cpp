/*
 * Runs one dictation over a realtime WebSocket connection to a transcription server, which is
 * either an integrated server process or a remote URL with a key. start shuts down any previous
 * connection, opens a socket and attaches a RealtimeConnection whose reader thread turns deltas
 * into text pieces and other server events into items on the connection's queue. start and stop
 * then wait on that queue for the event types each step needs. _state_lock guards the current
 * connection, queue, pieces and reader: _attach swaps them in, and _shutdown_connection swaps them
 * out before closing the socket and finishing the reader.
 */
#include "engines/realtime_server.h"

#include <algorithm>
#include <utility>

#include "core/errors.h"
#include "core/unicode.h"
#include "net/address.h"
#include "server/private_network.h"

namespace parlomo {

namespace {

const char* const NO_CONNECTION = "Connexion au serveur indisponible.";
const char* const BAD_KEY = "Clé du serveur Parlomo manquante ou invalide.";

// Accepts 1 to 4096 bytes of printable ASCII without the space (0x21 to 0x7E), so a key holding a
// space, a tab or any non-ASCII byte is rejected.
bool valid_key(std::string_view key) {
    if (key.empty() || key.size() > 4096) return false;
    return std::all_of(key.begin(), key.end(), [](char c) { return c >= 0x21 && c <= 0x7E; });
}

// When what() is blank after trimming, the exception's type name is used, so a reported failure is
// never empty.
std::string failure_text(const std::exception& error) {
    std::string text = unicode::trim(error.what());
    return text.empty() ? error_type_name(error) : text;
}

}  // namespace

// Only the first failure is kept. A later send that fails on the dead socket then reports this
// reason instead of a bare connection error.
void RealtimeConnection::fail(const std::string& text) {
    std::lock_guard guard(_failure_lock);
    if (_failure.empty()) _failure = text;
}

void RealtimeConnection::send(std::string_view text) {
    try {
        socket->send_text(text);
    } catch (const ConnectionError&) {
        std::string failure;
        {
            std::lock_guard guard(_failure_lock);
            failure = _failure;
        }
        // A recorded failure turns the ConnectionError into a RuntimeError with that text; with
        // none recorded, the original ConnectionError propagates.
        if (!failure.empty()) throw RuntimeError(failure);
        throw;
    }
}

// Locked because the reader thread appends while stop joins the pieces from the dictation thread.
void TextPieces::append(std::string piece) {
    std::lock_guard guard(_lock);
    _pieces.push_back(std::move(piece));
}

std::string TextPieces::joined() const {
    std::lock_guard guard(_lock);
    std::string out;
    for (const auto& piece : _pieces) out += piece;
    return out;
}

// Done is shared with the thread, so the thread can still mark itself finished after this object
// has detached it and been destroyed.
ReaderThread::ReaderThread(std::function<void()> body) : _done(std::make_shared<Done>()) {
    _thread = std::thread([done = _done, body = std::move(body)] {
        try {
            body();
        } catch (...) {
            // A reader reports its own failures on its queue; nothing may escape the thread.
        }
        // Set after the body returns or throws, so finish can tell a thread that ended from one
        // still blocked in its body.
        std::lock_guard guard(done->lock);
        done->done = true;
        done->changed.notify_all();
    });
}

// Detaching rather than joining keeps destruction from blocking on a reader that is still waiting
// to receive.
ReaderThread::~ReaderThread() {
    if (_thread.joinable()) _thread.detach();
}

void ReaderThread::finish(std::chrono::milliseconds limit) {
    if (!_thread.joinable()) return;
    // Called from the reader thread itself, join would wait on its own thread, so the thread is
    // detached instead.
    if (_thread.get_id() == std::this_thread::get_id()) {
        _thread.detach();
        return;
    }
    bool ended;
    {
        std::unique_lock guard(_done->lock);
        // Waits at most `limit`. A reader that has not ended by then is detached and left to
        // finish on its own.
        ended = _done->changed.wait_for(guard, limit, [this] { return _done->done; });
    }
    if (ended) {
        _thread.join();
    } else {
        _thread.detach();
    }
}

RealtimeServerBridge::RealtimeServerBridge(std::shared_ptr<IntegratedServerProcess> server, std::string server_url,
                                           std::string server_token, bool final_correction, RealtimeOptions options)
    : TranscriptionEngine("SERVER", "server"),
      server(std::move(server)),
      server_url(std::move(server_url)),
      server_token(std::move(server_token)),
      final_correction(final_correction),
      _options(std::move(options)) {}

RealtimeServerBridge::~RealtimeServerBridge() {
    try {
        close();
    } catch (...) {
        // Closing ignores the connection's own failures; nothing else can be done here.
    }
}

// For a remote server this only checks settings: it parses the URL, discarding the result, and
// rejects a bad key with ValueError.
void RealtimeServerBridge::ensure_loaded(const std::string&) {
    if (server) {
        server->ensure_started();
        set_device(server->device());
        return;
    }
    net::_parse_server_websocket_url(server_url);
    if (!valid_key(server_token)) throw ValueError(BAD_KEY);
}

std::shared_ptr<net::RawWebSocket> RealtimeServerBridge::_open() {
    if (server) {
        return net::RawWebSocket::connect(server->port(), server->token(), integrated_server_request_host(server->public_host()),
                                          _options.connect_timeout, _options.transport);
    }
    return net::RawWebSocket::connect_url(server_url, server_token, _options.connect_timeout, std::nullopt,
                                          "parlomo-linux", _options.transport);
}

// Closing first means the earlier reader and queue are gone before the new connection is attached.
// The greeting must arrive before the session update is sent, and that update must be acknowledged
// before audio flows.
void RealtimeServerBridge::start(const std::string& language) {
    close();
    ensure_loaded(language);
    auto connection = std::make_shared<RealtimeConnection>();
    connection->socket = _open();
    _attach(connection, &RealtimeServerBridge::_read_events);
    _wait({SESSION_CREATED}, _options.session_created);
    connection->send(session_update_message(language, final_correction));
    _wait({SESSION_UPDATED}, _options.session_updated);
}

// Throws RuntimeError when no connection is attached, for example before start or after stop.
void RealtimeServerBridge::send_audio(std::string_view audio) {
    auto connection = _current();
    if (!connection) throw RuntimeError(NO_CONNECTION);
    connection->send(audio_append_message(audio));
}

// The commit must be acknowledged within `committed`, and transcription must complete within
// `completed`; each _wait throws on an ERROR or CLOSED item.
std::string RealtimeServerBridge::stop() {
    auto connection = _current();
    if (!connection) throw RuntimeError(NO_CONNECTION);
    connection->send(COMMIT_MESSAGE);
    _wait({AUDIO_COMMITTED}, _options.committed);
    _wait({TRANSCRIPTION_COMPLETED}, _options.completed);
    // Every delta sent before the completed event was applied before it was queued.
    std::string text = unicode::trim(connection->pieces->joined());
    // The pieces are joined before close, so closing the connection cannot cut off text that was
    // already applied.
    close();
    return text;
}

void RealtimeServerBridge::close() { _shutdown_connection(); }

std::shared_ptr<RealtimeConnection> RealtimeServerBridge::_current() const {
    std::lock_guard guard(_state_lock);
    return _connection;
}

void RealtimeServerBridge::_attach(std::shared_ptr<RealtimeConnection> connection,
                                   std::function<void(const std::shared_ptr<RealtimeConnection>&)> reader) {
    // The thread starts running at once with its own copy of the connection, even before the
    // connection is published under the lock.
    auto thread = std::make_unique<ReaderThread>([connection, reader = std::move(reader)] { reader(connection); });
    std::unique_ptr<ReaderThread> earlier;
    {
        std::lock_guard guard(_state_lock);
        _connection = connection;
        _events = connection->events;
        _pieces = connection->pieces;
        // The earlier reader is swapped out under the lock but finished outside it, so waiting up
        // to reader_join never holds _state_lock.
        earlier = std::exchange(_reader, std::move(thread));
    }
    // Only when a caller attached without shutting the last connection down first.
    if (earlier) earlier->finish(_options.reader_join);
}

void RealtimeServerBridge::_shutdown_connection() {
    std::shared_ptr<RealtimeConnection> connection;
    std::unique_ptr<ReaderThread> reader;
    {
        std::lock_guard guard(_state_lock);
        connection = std::exchange(_connection, nullptr);
        reader = std::exchange(_reader, nullptr);
    }
    if (connection) {
        // closing is set before the socket closes, so the reader sees its resulting receive
        // timeout or error as expected and reports no failure.
        connection->closing = true;
        if (connection->socket) connection->socket->close();  // also wakes the reader's pending receive
    }
    if (reader) reader->finish(_options.reader_join);
}

// Polls in slices of _options.poll, each clipped to the time left; for example, with 100 ms left
// and a longer poll, the last take waits 100 ms. With no timeout it waits indefinitely. Events
// that are neither accepted nor ERROR or CLOSED are dropped.
EngineEvent RealtimeServerBridge::_wait(const std::set<std::string>& accepted,
                                        std::optional<std::chrono::milliseconds> timeout) {
    using Clock = std::chrono::steady_clock;
    std::shared_ptr<EventQueue> events;
    {
        std::lock_guard guard(_state_lock);
        events = _events;
    }
    std::optional<Clock::time_point> deadline;
    if (timeout) deadline = Clock::now() + *timeout;
    while (!deadline || Clock::now() < *deadline) {
        Clock::duration slice = _options.poll;
        // Clamped at zero because the deadline may pass between the loop check and this line.
        if (deadline) slice = std::max(Clock::duration::zero(), std::min(slice, *deadline - Clock::now()));
        std::optional<EngineEvent> item = events->take(slice);
        if (!item) continue;
        if (accepted.count(item->event_type)) return std::move(*item);
        if (item->event_type == "ERROR") throw RuntimeError(item->message());
        if (item->event_type == "CLOSED") throw ConnectionError("Le serveur a fermé la connexion.");
    }
    throw TimeoutError("Le serveur de dictée n’a pas répondu à temps.");
}

void RealtimeServerBridge::_read_events(const std::shared_ptr<RealtimeConnection>& connection) {
    std::string failure;
    try {
        for (;;) {
            std::optional<std::string> message;
            try {
                message = connection->socket->receive_text();
            } catch (const TimeoutError&) {
                // A quiet server: receive again, unless the engine has let go of the connection.
                if (connection->closing) break;
                continue;
            }
            if (!message) break;  // the server's close frame
            // An exception from parsing leaves the loop like any other and ends the reader with
            // that failure.
            Json event = parse_json(*message);
            if (!event.is_object()) continue;
            std::string type = json_member_text(event, "type");
            if (type.ends_with(".delta")) {
                Delta delta = parse_delta(json_member_text(event, "delta"));
                // A delta with a closing marker is appended even when its text is empty, and
                // unmarked text only when it is non-empty. Draft and rejected-final deltas add
                // nothing.
                if (delta.closes_utterance()) {
                    connection->pieces->append(std::move(delta.text));
                } else if (delta.kind == DeltaKind::Unmarked && !delta.text.empty()) {
                    connection->pieces->append(std::move(delta.text));
                }
            } else if (type == "error") {
                connection->events->put(EngineEvent::error(server_error_text(event)));
            } else if (!type.empty()) {
                connection->events->put({type, std::move(event)});
            }
        }
    } catch (const std::exception& error) {
        failure = failure_text(error);
    } catch (...) {
        failure = "Error";
    }
    // A failure is recorded and queued only while the engine still holds the connection. CLOSED is
    // always queued last, so a waiter wakes whatever ended the loop.
    if (!failure.empty() && !connection->closing) {
        connection->fail(failure);
        connection->events->put(EngineEvent::error(failure));
    }
    connection->events->put(EngineEvent::closed());
}

// With a null server, a remote bridge takes the URL-and-key branch in ensure_loaded and _open.
IntegratedServerBridge::IntegratedServerBridge(std::shared_ptr<IntegratedServerProcess> server, bool final_correction,
                                               RealtimeOptions options)
    : RealtimeServerBridge(std::move(server), "", "", final_correction, std::move(options)) {}

RemoteServerBridge::RemoteServerBridge(std::string server_url, std::string server_token, bool final_correction,
                                       RealtimeOptions options)
    : RealtimeServerBridge(nullptr, std::move(server_url), std::move(server_token), final_correction,
                           std::move(options)) {}

}  // namespace parlomo
