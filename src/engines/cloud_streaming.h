// Streaming text for the cloud engine: the service's address, the append-only transcript
// that turns a recogniser's revised hypotheses into text that is only ever appended to, which
// is what lets the service type a dictation while the user is still speaking, and the cloud
// engine itself, CloudBridge, which keeps its connection ready between dictations.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "engines/realtime_server.h"
#include "parlomo/build_config.h"

namespace parlomo {

// The cloud realtime transcription service ("wss://<host>/v1/realtime"), fixed at build time.
inline constexpr const char* CLOUD_URL = build::CLOUD_URL;

struct TranscriptToken {
    std::string text;
    size_t end = 0;  // byte offset just after the token's last character
};

namespace transcript_detail {

struct Span {
    size_t start = 0;
    size_t end = 0;
};

// Numbers case-folded tokens: equal numbers for equal folded texts.
class KeyTable {
public:
    int add(std::string_view token);
    int find(std::string_view token);  // -1 when absent
    int size() const { return static_cast<int>(_ids.size()); }

private:
    const std::string& folded(std::string_view token);
    struct Hash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
    };
    std::unordered_map<std::string, int, Hash, std::equal_to<>> _ids;
    std::string _buffer;
};

// A text with its tokens and their keys. Kept between updates: a hypothesis restates the
// whole utterance, so only what follows the point where it departs from the last one needs
// tokenising again.
struct TokenizedText {
    std::string text;
    std::vector<Span> spans;
    std::vector<int> keys;
};

}  // namespace transcript_detail

// One dictation's transcript. Not thread-safe: the owner keeps calls apart.
class AppendOnlyTranscript {
public:
    // Words of `text`: runs of word characters (letters, numbers, combining marks, "_") joined
    // by single apostrophes (' or ’), so «aujourd’hui» and «rock'n'roll» are one token each.
    static std::vector<TranscriptToken> _tokens(std::string_view text);

    // `hypothesis` restates the whole open utterance; `final` closes it. Returns the piece to
    // append after everything handed out so far (often empty). Never fails.
    std::string update(std::string_view hypothesis, bool final = false);

    // Closes the open utterance, keeping its draft as committed text.
    void reject();

    // The committed utterances and the open draft, joined by single spaces, trimmed.
    std::string transcript() const;

    // Everything handed out so far.
    const std::string& visible() const { return _visible; }
    // The open utterance as far as it was handed out; empty while none is open.
    const std::string& draft() const { return _draft; }
    // Committed utterances in order.
    const std::vector<std::string>& finals() const { return _finals; }

private:
    void retokenize(transcript_detail::TokenizedText& cache, std::string_view text, size_t same);

    std::string _visible;
    std::string _draft;
    std::vector<std::string> _finals;
    // Matching state, reused from one revised hypothesis to the next.
    transcript_detail::KeyTable _keys;
    transcript_detail::TokenizedText _old;
    transcript_detail::TokenizedText _new;
};

// A run of equal keys: a[a_start + t] == b[b_start + t] for t < size.
struct MatchingRun {
    size_t a_start = 0;
    size_t b_start = 0;
    size_t size = 0;
    bool operator==(const MatchingRun&) const = default;
};

// The longest-matching-runs decomposition of two key lists: the longest run (earliest in a,
// then in b, on ties), then recursively the runs before and after it; sorted by position and
// with touching runs merged. Every key takes part; none is treated as noise however often it
// occurs.
std::vector<MatchingRun> matching_runs(const std::vector<int>& a, const std::vector<int>& b);

// ---------------------------------------------------------------------------------------
// The cloud engine

// The keep-alive message; the cloud service answers "session.pong", which the reader drops.
inline constexpr std::string_view SESSION_PING_MESSAGE = R"({"type":"session.ping"})";

// The time limits of the cloud engine. The defaults are the product's; tests shorten them.
struct CloudOptions : RealtimeOptions {
    // Between two maintenance steps.
    ms maintenance_period{10000};
    // Idle time after which maintenance closes the connection and opens none.
    ms idle_limit{900000};

    CloudOptions() {
        session_created = ms(15000);  // the greeting
        session_updated = ms(30000);
        // stop's two waits keep the server engines' 120 s: finalisation never hangs for ever.
    }
};

// Whether a "session.created" greeting marks the connection as reusable: its `session`
// object holds `persistent_sessions` equal to JSON true. A `session` that is present but not
// an object is an unreadable greeting (RuntimeError).
bool greeting_is_persistent(const Json& greeting);

// One dictation's text: the transcript that its connection's reader builds from the deltas,
// and the callback that receives each appended piece. It takes deltas from its own connection
// only, and none once closed: by the reader when the completed event of its commit arrives
// (the server has sent all of its text by then), by stop, or by close. So text that comes
// late is neither typed nor carried into the next dictation.
struct CloudDictation {
    CloudDictation(std::shared_ptr<RealtimeConnection> connection, TextCallback on_text)
        : connection(std::move(connection)), on_text(std::move(on_text)) {}

    const std::shared_ptr<RealtimeConnection> connection;
    const TextCallback on_text;
    std::mutex lock;  // held while a delta is applied and its piece handed to on_text
    AppendOnlyTranscript text;
    std::atomic<bool> open{true};
    std::atomic<bool> committed{false};  // stop has sent the commit
};

// The cloud engine: the realtime engine that the dictation service uses. Its reader feeds
// every streamed hypothesis into the dictation's AppendOnlyTranscript and hands each newly
// appended piece to on_text while the user speaks. The connection is kept between dictations
// when the service greets it as persistent; preconnect starts a maintenance thread that opens
// it ahead of the first dictation, pings it, replaces it when lost, and closes it after a long
// idle spell. A message that the cloud does not take in time (start's session update,
// audio, stop's commit) fails with TimeoutError "Le service cloud ne répond plus.".
//
// Threads: the dictation thread runs start, send_audio and stop; close may come from any
// thread. Each connection has its reader thread; the engine has one maintenance thread from
// its first preconnect until it is closed or destroyed. Readers share only their connection
// and the engine's `Shared` block; the maintenance thread holds the engine only through a
// weak pointer while it waits, so the service may drop the engine at any time.
//
// Locks: `_gate` (re-entrant) is held by start for its whole run, by stop for its closing step
// only, by preconnect, close and every maintenance step; send_audio and the readers take no
// engine lock. Order: the service lock, `_gate`, the WebSocket send lock.
class CloudBridge : public RealtimeServerBridge, public std::enable_shared_from_this<CloudBridge> {
    struct Passkey {};

public:
    // An idle engine: no connection, no thread. Always shared: the maintenance thread must be
    // able to find out that the engine is gone.
    static std::shared_ptr<CloudBridge> create(bool final_correction = true, CloudOptions options = {});
    CloudBridge(Passkey, bool final_correction, CloudOptions options);
    ~CloudBridge() override;

    // The cloud engine needs nothing prepared.
    void ensure_loaded(const std::string& language = DEFAULT_DICTATION_LANGUAGE) override;
    // Keeps a reusable open connection or opens a new one (waiting for its greeting), begins a
    // new transcript and configures the session.
    void start(const std::string& language = DEFAULT_DICTATION_LANGUAGE) override;
    // Starts the maintenance thread the first time; returns at once.
    void preconnect() override;
    // Sends one block of audio; a send that runs out of time raises TimeoutError "Le service
    // cloud ne répond plus.".
    void send_audio(std::string_view audio) override;
    // Commits the audio, waits for the final events (each within `committed`/`completed`),
    // and returns the transcript. The connection stays open when it is reusable.
    std::string stop() override;
    // Ends the maintenance and shuts the connection down.
    void close() override;

    // Whether the open connection was greeted as persistent.
    bool reusable() const;

protected:
    // Takes `_gate` held: keeps a reusable open connection, otherwise opens a new one and
    // waits for its greeting.
    void _connect();
    // One maintenance step.
    void _maintenance_step();

private:
    // What readers and the maintenance thread share with the engine.
    struct Shared {
        std::mutex lock;
        std::shared_ptr<CloudDictation> dictation;  // the current or last dictation
        std::condition_variable disposed_changed;
        bool disposed = false;

        std::shared_ptr<CloudDictation> current();
        void dispose();
        bool is_disposed();
        // Waits until disposed, at most `limit`.
        void wait_disposed(std::chrono::milliseconds limit);
    };

    static void _read_events(const std::shared_ptr<Shared>& shared, const std::shared_ptr<RealtimeConnection>& connection);
    static void _apply_delta(const std::shared_ptr<Shared>& shared, const std::shared_ptr<RealtimeConnection>& connection,
                             const std::string& delta);
    static void _maintain(std::weak_ptr<CloudBridge> engine, std::shared_ptr<Shared> shared,
                          std::chrono::milliseconds period) noexcept;
    // Closes the current dictation's text without waiting for a piece being typed.
    void _abandon_dictation();

    const CloudOptions _cloud;
    const std::shared_ptr<Shared> _shared = std::make_shared<Shared>();
    mutable std::recursive_mutex _gate;
    // Under `_gate`.
    bool _reusable = false;
    std::chrono::steady_clock::time_point _last_use;
    bool _active = false;
    bool _maintenance_started = false;
};

}  // namespace parlomo
