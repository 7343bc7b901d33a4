#include "engines/cloud_streaming.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "core/errors.h"
#include "core/unicode.h"
#include "net/websocket.h"

namespace parlomo {

using transcript_detail::KeyTable;
using transcript_detail::Span;
using transcript_detail::TokenizedText;

namespace {

// Letters, anything with a numeric value, and the underscore make words. Combining marks do
// too: decomposed accents and the vowel signs of Indic scripts belong to their word, so a
// revised hypothesis never re-appends a mark that was already typed.
bool is_word_char(UChar32 c) {
    if (c < 0) return false;
    if (c < 0x80) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    }
    if (U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK | U_GC_M_MASK)) return true;
    return u_getNumericValue(c) != U_NO_NUMERIC_VALUE;
}

bool is_apostrophe(UChar32 c) { return c == 0x27 || c == 0x2019; }

// Decodes the code point at `i` (a negative value for a malformed sequence) and advances.
UChar32 next_code_point(std::string_view text, size_t& i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
        ++i;
        return c;
    }
    int32_t at = static_cast<int32_t>(i);
    UChar32 cp;
    U8_NEXT(reinterpret_cast<const uint8_t*>(text.data()), at, static_cast<int32_t>(text.size()), cp);
    i = static_cast<size_t>(at);
    return cp;
}

// Scanning starts at `from`, which must be 0 or the end of a token.
std::vector<Span> token_spans(std::string_view text, size_t from = 0) {
    std::vector<Span> out;
    size_t i = from;
    while (i < text.size()) {
        size_t start = i;
        if (!is_word_char(next_code_point(text, i))) continue;
        size_t end = i;
        while (end < text.size()) {
            size_t probe = end;
            UChar32 c = next_code_point(text, probe);
            if (is_word_char(c)) {
                end = probe;
                continue;
            }
            // An apostrophe belongs to the word only when a word character follows it.
            if (is_apostrophe(c) && probe < text.size()) {
                size_t after = probe;
                if (is_word_char(next_code_point(text, after))) {
                    end = after;
                    continue;
                }
            }
            break;
        }
        out.push_back({start, end});
        i = end;
    }
    return out;
}

size_t common_prefix(std::string_view a, std::string_view b) {
    // Block-wise first: utterances run to several kilobytes and differ near their end.
    constexpr size_t BLOCK = 64;
    size_t n = std::min(a.size(), b.size());
    size_t i = 0;
    while (i + BLOCK <= n && std::memcmp(a.data() + i, b.data() + i, BLOCK) == 0) i += BLOCK;
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// Hypotheses arrive ten times a second and restate the whole utterance: skip the scan of a
// text that plainly has no white space to trim (printable ASCII at both ends).
std::string trimmed(std::string_view text) {
    auto plain = [](char c) { return c > 0x20 && c < 0x7F; };
    if (!text.empty() && plain(text.front()) && plain(text.back())) return std::string(text);
    return unicode::trim(text);
}

bool ends_with_space(std::string_view text) {
    if (text.empty()) return false;
    int32_t end = static_cast<int32_t>(text.size());
    UChar32 c;
    U8_PREV(reinterpret_cast<const uint8_t*>(text.data()), 0, end, c);
    return c >= 0 && unicode::is_space(static_cast<char32_t>(c));
}

// Longest common runs of two key lists, window by window, ties going to the earliest start
// in `a`, then in `b`.
//
// Rather than extending a table of run lengths over every occurrence of every key (quadratic
// in the occurrences of frequent words, which long dictations are full of), it samples the
// rows of `a`: once a run of length L is known, only runs of length L or more can still win,
// and each of them covers one of the rows taken L apart. For each sampled row it follows the
// diagonal of every occurrence of that key in `b` to the full run in the window. A revision
// leaves most of an utterance alike, so L soon spans nearly all of it and few rows are looked
// at. The result is the table's: of the maximal runs of the greatest length, the one that
// starts first in `a`, then in `b`.
class RunFinder {
public:
    // Every key of `b` is below `key_count`; keys of `a` that `b` lacks have no positions.
    RunFinder(const std::vector<int>& a, const std::vector<int>& b, int key_count)
        : _a(a), _b(b), _first(static_cast<size_t>(std::max(key_count, 0)) + 1, 0), _where(b.size()),
          _covered(a.size() + b.size() + 1, Cover{0, 0}) {
        // Positions of each key in b, ascending, as one array cut by key.
        for (int key : b) ++_first[static_cast<size_t>(key) + 1];
        for (size_t k = 1; k < _first.size(); ++k) _first[k] += _first[k - 1];
        std::vector<size_t> next(_first.begin(), _first.end() - 1);
        for (size_t j = 0; j < b.size(); ++j) _where[next[static_cast<size_t>(b[j])]++] = j;
    }

    // The longest run within a[a0, a1) x b[b0, b1); length 0 when there is none.
    MatchingRun longest(size_t a0, size_t a1, size_t b0, size_t b1) {
        ++_window;
        MatchingRun best{a0, b0, 0};
        for (size_t i = a0; i < a1; i += std::max<size_t>(best.size, 1)) {
            auto key = static_cast<size_t>(_a[i]);
            if (_a[i] < 0 || key + 1 >= _first.size()) continue;
            auto last = _where.begin() + static_cast<long>(_first[key + 1]);
            for (auto it = std::lower_bound(_where.begin() + static_cast<long>(_first[key]), last, b0); it != last && *it < b1; ++it) {
                size_t j = *it;
                // The run through (i, j) was already followed from an earlier row.
                Cover& cover = _covered[j + _a.size() - i];
                if (cover.window == _window && cover.until > i) continue;
                size_t back = 0;
                while (i - back > a0 && j - back > b0 && _a[i - back - 1] == _b[j - back - 1]) ++back;
                size_t ahead = 1;
                while (i + ahead < a1 && j + ahead < b1 && _a[i + ahead] == _b[j + ahead]) ++ahead;
                cover = {_window, i + ahead};
                MatchingRun run{i - back, j - back, back + ahead};
                if (run.size > best.size ||
                    (run.size == best.size &&
                     (run.a_start < best.a_start || (run.a_start == best.a_start && run.b_start < best.b_start)))) {
                    best = run;
                }
            }
        }
        return best;
    }

private:
    struct Cover {
        size_t window;
        size_t until;  // one past the last row of the run followed on this diagonal
    };
    const std::vector<int>& _a;
    const std::vector<int>& _b;
    std::vector<size_t> _first;  // where each key's positions start in _where
    std::vector<size_t> _where;  // positions in b, grouped by key, ascending within a key
    std::vector<Cover> _covered;                   // by diagonal j - i + len(a)
    size_t _window = 0;
};

std::vector<MatchingRun> runs_of(const std::vector<int>& a, const std::vector<int>& b, int key_count) {
    RunFinder finder(a, b, key_count);
    struct Window { size_t a0, a1, b0, b1; };
    std::vector<Window> pending{{0, a.size(), 0, b.size()}};
    std::vector<MatchingRun> found;
    while (!pending.empty()) {
        Window w = pending.back();
        pending.pop_back();
        MatchingRun run = finder.longest(w.a0, w.a1, w.b0, w.b1);
        if (run.size == 0) continue;
        found.push_back(run);
        if (w.a0 < run.a_start && w.b0 < run.b_start) pending.push_back({w.a0, run.a_start, w.b0, run.b_start});
        if (run.a_start + run.size < w.a1 && run.b_start + run.size < w.b1) {
            pending.push_back({run.a_start + run.size, w.a1, run.b_start + run.size, w.b1});
        }
    }
    std::sort(found.begin(), found.end(), [](const MatchingRun& x, const MatchingRun& y) { return x.a_start < y.a_start; });
    std::vector<MatchingRun> merged;
    for (const MatchingRun& run : found) {
        if (!merged.empty()) {
            MatchingRun& last = merged.back();
            if (last.a_start + last.size == run.a_start && last.b_start + last.size == run.b_start) {
                last.size += run.size;
                continue;
            }
        }
        merged.push_back(run);
    }
    return merged;
}

// The position in `b` of the key matched with the last key of `a`, when a run reaches the end
// of `a`. Runs never overlap and a window before a run lies wholly before it in `a`, so only
// the chain of windows after each run can hold such a run; the others need no search.
std::optional<size_t> anchor_of(const std::vector<int>& a, const std::vector<int>& b, int key_count) {
    RunFinder finder(a, b, key_count);
    size_t a0 = 0, b0 = 0;
    while (a0 < a.size() && b0 < b.size()) {
        MatchingRun run = finder.longest(a0, a.size(), b0, b.size());
        if (run.size == 0) return std::nullopt;
        if (run.a_start + run.size == a.size()) return run.b_start + run.size - 1;
        a0 = run.a_start + run.size;
        b0 = run.b_start + run.size;
    }
    return std::nullopt;
}

}  // namespace

std::vector<MatchingRun> matching_runs(const std::vector<int>& a, const std::vector<int>& b) {
    // Renumber the caller's keys densely so the position index can be a plain vector.
    std::unordered_map<int, int> dense;
    std::vector<int> bb;
    bb.reserve(b.size());
    for (int key : b) bb.push_back(dense.try_emplace(key, static_cast<int>(dense.size())).first->second);
    std::vector<int> aa;
    aa.reserve(a.size());
    for (int key : a) {
        auto it = dense.find(key);
        aa.push_back(it == dense.end() ? -1 : it->second);
    }
    return runs_of(aa, bb, static_cast<int>(dense.size()));
}

namespace transcript_detail {

int KeyTable::add(std::string_view token) {
    const std::string& key = folded(token);
    auto it = _ids.find(std::string_view(key));
    if (it != _ids.end()) return it->second;
    int id = size();
    _ids.emplace(key, id);
    return id;
}

int KeyTable::find(std::string_view token) {
    auto it = _ids.find(std::string_view(folded(token)));
    return it == _ids.end() ? -1 : it->second;
}

const std::string& KeyTable::folded(std::string_view token) {
    bool ascii = std::all_of(token.begin(), token.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
    if (!ascii) {
        _buffer = unicode::casefold(token);
        return _buffer;
    }
    _buffer.assign(token);
    for (char& ch : _buffer) {
        if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    return _buffer;
}

}  // namespace transcript_detail

std::vector<TranscriptToken> AppendOnlyTranscript::_tokens(std::string_view text) {
    std::vector<TranscriptToken> out;
    for (const Span& span : token_spans(text)) {
        out.push_back({std::string(text.substr(span.start, span.end - span.start)), span.end});
    }
    return out;
}

void AppendOnlyTranscript::retokenize(TokenizedText& cache, std::string_view text, size_t same) {
    // `same` is the length of the common prefix of the cached text and `text`. A cached token
    // stands in `text` too when the 7 bytes after it agree as well: where a token ends depends
    // on the code point that follows it and, after an apostrophe, on one more.
    constexpr size_t LOOK_AHEAD = 7;
    auto reusable = std::partition_point(cache.spans.begin(), cache.spans.end(),
                                         [&](const Span& span) { return span.end + LOOK_AHEAD <= same; });
    auto kept = static_cast<size_t>(reusable - cache.spans.begin());
    cache.spans.resize(kept);
    cache.keys.resize(kept);
    for (const Span& span : token_spans(text, kept ? cache.spans.back().end : 0)) {
        cache.spans.push_back(span);
        cache.keys.push_back(_keys.add(text.substr(span.start, span.end - span.start)));
    }
    cache.text.assign(text);
}

std::string AppendOnlyTranscript::update(std::string_view hypothesis, bool final) {
    std::string text = trimmed(hypothesis);
    if (text.empty()) return {};
    const std::string previous = _draft;
    std::string suffix;
    if (previous.empty()) {
        suffix = text;
    } else if (std::string_view(text).starts_with(previous)) {
        suffix = text.substr(previous.size());
    } else {
        // The recogniser revised what was handed out: go on after the new word matched with the
        // last word handed out, when the matching still ends with that word.
        retokenize(_old, previous, common_prefix(_old.text, previous));
        // The first revision of an utterance finds the draft a far better start than whatever
        // hypothesis was tokenised last; otherwise copying would cost more than it saves.
        size_t from_new = common_prefix(_new.text, text);
        size_t from_old = common_prefix(_old.text, text);
        if (from_old > from_new + text.size() / 2) {
            _new = _old;
            from_new = from_old;
        }
        retokenize(_new, text, from_new);
        if (auto anchor = anchor_of(_old.keys, _new.keys, _keys.size())) {
            suffix = text.substr(_new.spans[*anchor].end);
        }
    }
    std::string piece;
    if (!suffix.empty()) {
        if (previous.empty() && !_visible.empty() && !ends_with_space(_visible)) piece.push_back(' ');
        if (previous.empty()) {
            _draft = unicode::trim_left(suffix);
        } else {
            _draft += suffix;
        }
        piece += suffix;
        _visible += piece;
    }
    if (final) {
        _finals.push_back(text);
        _draft.clear();
    }
    return piece;
}

void AppendOnlyTranscript::reject() {
    if (_draft.empty()) return;
    _finals.push_back(std::move(_draft));
    _draft.clear();
}

std::string AppendOnlyTranscript::transcript() const {
    std::string joined;
    for (const std::string& final_text : _finals) {
        joined += final_text;
        joined += ' ';
    }
    joined += _draft;
    return unicode::trim(joined);
}

// ---------------------------------------------------------------------------------------
// The cloud engine

namespace {

const char* const NO_CONNECTION = "Connexion au serveur indisponible.";
const char* const CLOUD_CLOSED = "La connexion cloud a été fermée.";
const char* const CLOUD_SILENT = "Le service cloud ne répond plus.";
const char* const UNREADABLE_EVENT = "Événement du serveur cloud illisible.";
const char* const UNREADABLE_GREETING = "Accueil du serveur cloud illisible.";

// Sends one message on the cloud connection. A send that runs out of time means that the
// cloud took nothing more (a stalled network, a service that stopped reading): that is
// said as such, not as the stream's own wording nor as a close that never happened.
void send_to_cloud(RealtimeConnection& connection, std::string_view text) {
    try {
        connection.send(text);
    } catch (const TimeoutError&) {
        throw TimeoutError(CLOUD_SILENT, ETIMEDOUT);
    }
}

std::string reader_failure_text(const std::exception& error) {
    std::string text = unicode::trim(error.what());
    return text.empty() ? error_type_name(error) : text;
}

}  // namespace

bool greeting_is_persistent(const Json& greeting) {
    if (!greeting.is_object()) return false;
    auto session = greeting.find("session");
    if (session == greeting.end()) return false;
    if (!session->is_object()) throw RuntimeError(UNREADABLE_GREETING);
    auto flag = session->find("persistent_sessions");
    return flag != session->end() && flag->is_boolean() && flag->get<bool>();
}

std::shared_ptr<CloudDictation> CloudBridge::Shared::current() {
    std::lock_guard guard(lock);
    return dictation;
}

void CloudBridge::Shared::dispose() {
    {
        std::lock_guard guard(lock);
        disposed = true;
    }
    disposed_changed.notify_all();
}

bool CloudBridge::Shared::is_disposed() {
    std::lock_guard guard(lock);
    return disposed;
}

void CloudBridge::Shared::wait_disposed(std::chrono::milliseconds limit) {
    std::unique_lock guard(lock);
    disposed_changed.wait_for(guard, limit, [this] { return disposed; });
}

std::shared_ptr<CloudBridge> CloudBridge::create(bool final_correction, CloudOptions options) {
    return std::make_shared<CloudBridge>(Passkey{}, final_correction, std::move(options));
}

CloudBridge::CloudBridge(Passkey, bool final_correction, CloudOptions options)
    : RealtimeServerBridge(nullptr, CLOUD_URL, "", final_correction, options),
      _cloud(std::move(options)),
      _last_use(std::chrono::steady_clock::now()) {
    set_device("CLOUD");
    set_provider("cloud");
}

CloudBridge::~CloudBridge() {
    // Nobody else holds the engine any more, so no operation runs; the maintenance thread, if
    // it is the one destroying it, has finished its step.
    try {
        _shared->dispose();
        _abandon_dictation();
        _shutdown_connection();
    } catch (...) {
    }
}

void CloudBridge::ensure_loaded(const std::string&) {}

bool CloudBridge::reusable() const {
    std::lock_guard gate(_gate);
    return _reusable;
}

void CloudBridge::_abandon_dictation() {
    if (auto dictation = _shared->current()) dictation->open = false;
}

void CloudBridge::_connect() {
    auto current = _current();
    if (current && !current->socket->closed && _reusable) return;
    // Until a greeting says otherwise, the connection is not to be kept: one whose greeting
    // never came must not serve the next dictation.
    _reusable = false;
    _shutdown_connection();
    auto connection = std::make_shared<RealtimeConnection>();
    connection->socket = net::RawWebSocket::connect_url(CLOUD_URL, "", _options.connect_timeout, std::nullopt,
                                                        "parlomo-linux", _options.transport);
    _attach(connection, [shared = _shared](const std::shared_ptr<RealtimeConnection>& c) { _read_events(shared, c); });
    EngineEvent greeting = _wait({SESSION_CREATED}, _options.session_created);
    _reusable = greeting_is_persistent(greeting.payload);
}

void CloudBridge::preconnect() {
    std::lock_guard gate(_gate);
    if (_maintenance_started) return;
    try {
        std::thread(_maintain, weak_from_this(), _shared, _cloud.maintenance_period).detach();
    } catch (const std::system_error& error) {
        throw RuntimeError(std::string("Impossible de démarrer l’entretien de la connexion cloud : ") + error.what());
    }
    _maintenance_started = true;
}

void CloudBridge::_maintain(std::weak_ptr<CloudBridge> engine, std::shared_ptr<Shared> shared,
                            std::chrono::milliseconds period) noexcept {
    try {
        while (!shared->is_disposed()) {
            {
                std::shared_ptr<CloudBridge> self = engine.lock();
                if (!self) return;
                self->_maintenance_step();
            }  // the engine is not held while waiting: the service may drop it meanwhile
            shared->wait_disposed(period);
        }
    } catch (...) {
        // Maintenance is best effort; nothing may escape the thread.
    }
}

void CloudBridge::_maintenance_step() {
    std::lock_guard gate(_gate);
    // A step that was waiting for the gate while close ran must not open a connection that
    // nothing would ever close.
    if (_shared->is_disposed()) return;
    try {
        if (!_active) {
            if (std::chrono::steady_clock::now() - _last_use >= _cloud.idle_limit) {
                _shutdown_connection();
            } else {
                _connect();
            }
        }
        auto connection = _current();
        if (connection && !connection->socket->closed) connection->socket->send_text(SESSION_PING_MESSAGE);
    } catch (...) {
        // Failures are ignored: the next step tries again.
    }
}

void CloudBridge::start(const std::string& language) {
    std::lock_guard gate(_gate);
    _connect();
    _active = true;
    _last_use = std::chrono::steady_clock::now();
    auto connection = _current();
    auto dictation = std::make_shared<CloudDictation>(connection, on_text());
    std::shared_ptr<CloudDictation> previous;
    {
        std::lock_guard guard(_shared->lock);
        previous = std::exchange(_shared->dictation, dictation);
    }
    if (previous) previous->open = false;
    send_to_cloud(*connection, session_update_message(language, final_correction, true));
    _wait({SESSION_UPDATED}, _options.session_updated);
}

std::string CloudBridge::stop() {
    auto connection = _current();
    if (!connection) throw RuntimeError(NO_CONNECTION);
    if (auto dictation = _shared->current(); dictation && dictation->connection == connection) {
        dictation->committed = true;
    }
    send_to_cloud(*connection, COMMIT_MESSAGE);
    _wait({AUDIO_COMMITTED}, _options.committed);
    _wait({TRANSCRIPTION_COMPLETED}, _options.completed);

    // Every delta sent before the completed event has been applied: the reader handles a
    // connection's messages in order, and closed the text when it met that event.
    std::string text;
    std::shared_ptr<CloudDictation> dictation;
    {
        std::lock_guard guard(_shared->lock);
        if (_shared->dictation && _shared->dictation->connection == connection) {
            dictation = std::exchange(_shared->dictation, nullptr);
        }
    }
    if (dictation) {
        std::lock_guard guard(dictation->lock);  // a piece being typed finishes first
        dictation->open = false;
        text = dictation->text.transcript();
    }

    std::lock_guard gate(_gate);
    _active = false;
    _last_use = std::chrono::steady_clock::now();
    // After close nothing maintains the connection, so it is not kept either.
    if (!_reusable || _shared->is_disposed()) _shutdown_connection();
    return text;
}

void CloudBridge::send_audio(std::string_view audio) {
    auto connection = _current();
    if (!connection) throw RuntimeError(NO_CONNECTION);
    send_to_cloud(*connection, audio_append_message(audio));
}

void CloudBridge::close() {
    _shared->dispose();
    std::lock_guard gate(_gate);
    _abandon_dictation();
    _shutdown_connection();
}

void CloudBridge::_read_events(const std::shared_ptr<Shared>& shared,
                               const std::shared_ptr<RealtimeConnection>& connection) {
    std::string failure;
    try {
        while (!connection->closing) {
            std::optional<std::string> message;
            try {
                message = connection->socket->receive_text();
            } catch (const TimeoutError&) {
                continue;  // a quiet period: an idle kept connection lives on these
            }
            if (!message) throw ConnectionError(CLOUD_CLOSED);
            Json event = parse_json(*message);
            if (!event.is_object()) throw RuntimeError(UNREADABLE_EVENT);
            std::string type;
            if (auto member = event.find("type"); member != event.end()) {
                if (!member->is_string()) throw RuntimeError(UNREADABLE_EVENT);
                type = member->get<std::string>();
            }
            if (type.ends_with(".delta")) {
                _apply_delta(shared, connection, json_member_text(event, "delta"));
            } else if (type == TRANSCRIPTION_COMPLETED) {
                // The dictation's text is complete: what follows belongs to no dictation.
                if (auto dictation = shared->current(); dictation && dictation->connection == connection &&
                                                        dictation->committed) {
                    std::lock_guard guard(dictation->lock);
                    dictation->open = false;
                }
                connection->events->put({type, std::move(event)});
            } else if (type == "error") {
                connection->events->put(EngineEvent::error(server_error_text(event)));
            } else if (type != "session.pong") {
                connection->events->put({type, std::move(event)});
            }
        }
    } catch (const std::exception& error) {
        failure = reader_failure_text(error);
    } catch (...) {
        failure = "Error";
    }
    if (!failure.empty() && !connection->closing) connection->fail(failure);
    // Closed before the failure is reported, so that nobody who learns of it can still find
    // the connection open and reuse it.
    try {
        connection->socket->close();
    } catch (...) {
    }
    if (!failure.empty() && !connection->closing) connection->events->put(EngineEvent::error(failure));
    connection->events->put(EngineEvent::closed());
}

void CloudBridge::_apply_delta(const std::shared_ptr<Shared>& shared,
                               const std::shared_ptr<RealtimeConnection>& connection, const std::string& text) {
    std::shared_ptr<CloudDictation> dictation = shared->current();
    // Text with no dictation of this connection open is typed nowhere.
    if (!dictation || dictation->connection != connection) return;
    std::lock_guard guard(dictation->lock);
    if (!dictation->open) return;
    Delta delta = parse_delta(text);
    std::string piece;
    if (delta.kind == DeltaKind::RejectedFinal) {
        dictation->text.reject();
        return;
    }
    if (delta.kind == DeltaKind::Draft) {
        piece = dictation->text.update(delta.text, false);
    } else {
        // Final markers close the utterance; an unmarked delta counts as final text too.
        piece = dictation->text.update(delta.text, true);
    }
    // What on_text raises ends the reader, and with it the connection.
    if (!piece.empty() && dictation->on_text) dictation->on_text(piece);
}

}  // namespace parlomo
