// The local engine family's base: a TranscriptionEngine that drives one bridge child, the
// program "sorell-whisper-bridge", through a line protocol. Commands go to the child's
// standard input, one per line:
//   "START <language>"   answered by "SORELL STARTED"
//   "AUDIO <base64 pcm>" not answered
//   "STOP"               answered by any number of "SORELL TEXT <base64>", then "SORELL END"
//   "QUIT"               the child exits
// and the child announces itself with "SORELL READY <anything>" or "SORELL FATAL <base64>";
// "SORELL ERROR <base64>" may come at any time. Its standard error goes to the log, at a
// bounded rate for each child (ThrottledLog): a flood is counted, not written.
//
// Threads: the dictation thread calls start, send_audio and stop one after another; close may
// come from any thread, also while a dictation runs on another. Each child has two reader
// threads (its standard output and its standard error) that never keep the program alive and
// hold, through shared ownership, only what they use: their child's pipes, that child's own
// message queue and the log function. They end at the end of their streams, so they may
// outlive close() and the engine itself without touching freed memory.
//
// The engine keeps no lock across a wait: a small lock guards only the swap of the current
// child and queue, and each child serialises the lines written to it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/locked_queue.h"
#include "core/process.h"
#include "core/throttled_log.h"
#include "engines/transcription_engine.h"

namespace parlomo {

// One reply of the bridge: kind "READY" (payload: the rest of the line, unchanged),
// "STARTED" or "END" (empty), "TEXT", "ERROR" or "FATAL" (payload decoded).
struct BridgeMessage {
    std::string kind;
    std::string payload;
};

inline constexpr const char* BRIDGE_READY = "READY";
inline constexpr const char* BRIDGE_STARTED = "STARTED";
inline constexpr const char* BRIDGE_END = "END";
inline constexpr const char* BRIDGE_TEXT = "TEXT";
inline constexpr const char* BRIDGE_ERROR = "ERROR";
inline constexpr const char* BRIDGE_FATAL = "FATAL";

// Longest reply or error line kept from a child; the rest of a longer line is dropped.
inline constexpr size_t MAX_BRIDGE_LINE = 1 << 20;

using BridgeLog = std::function<void(const std::string& message)>;

// The source named in the log's line on the lines of a bridge child that were left out.
inline constexpr const char* BRIDGE_OUTPUT_SOURCE = "bridge output";

// The message of the RuntimeError raised when a wait finds the child ended.
inline constexpr const char* BRIDGE_STOPPED_MESSAGE = "Le bridge Whisper s'est arrêté.";

// One per child, filled only by that child's standard-output reader, which marks it finished
// once the child's output has ended: every message the child wrote is queued by then.
using BridgeMessageQueue = LockedQueue<BridgeMessage>;

// Every time limit of the local engines. The defaults are the product's; tests shorten them.
struct BridgeOptions {
    using ms = std::chrono::milliseconds;
    ms started{10000};    // start: "SORELL STARTED"
    ms finalize{120000};  // stop: "SORELL END"
    ms ready{180000};     // loading: "SORELL READY" or "SORELL FATAL", per target
    ms poll{250};         // longest single wait on the message queue
    ms quit{3000};        // close: room in the pipe for "QUIT", then again the child's exit
    ms terminate{2000};   // close: the child's exit after SIGTERM
    ms reap{1000};        // close: the child's end after SIGKILL, before it is left to its readers
    // Longest a command waits for room in the child's input pipe: a child that stops reading
    // fails the write instead of holding the dictation thread.
    ms write{30000};
    // The diagnostic log, also for the readers; empty: parlomo::log.
    BridgeLog log;
};

// One bridge child, shared by the engine, its two readers and whichever thread shuts it
// down. Its exit is only ever observed without reaping it, so its process group stays ours
// until reap() or the destructor (after the last signal) collects it.
class BridgeProcess {
public:
    // Starts `argv` without a shell, in a session of its own, with three pipes, the caller's
    // environment and working directory and no other open descriptor. The program's own
    // error (missing, not executable) is raised as IOError.
    static std::shared_ptr<BridgeProcess> spawn(const std::vector<std::string>& argv);
    explicit BridgeProcess(process::Child child);
    ~BridgeProcess();  // kills what is left of the group and reaps the child
    BridgeProcess(const BridgeProcess&) = delete;
    BridgeProcess& operator=(const BridgeProcess&) = delete;

    pid_t pid() const { return _pid; }
    int stdout_fd() const { return _out; }
    int stderr_fd() const { return _err; }

    // Writes `data` (whole lines) to the child's standard input, one line after another
    // across threads. Waits for room in the pipe until `deadline`: TimeoutError then. A line
    // cut short by a failure leaves the input unusable: every later write fails, so no line
    // is ever read out of order or spliced into another.
    void write(std::string_view data, std::chrono::steady_clock::time_point deadline);

    bool exited() const;
    // Whether the child exits within `timeout` (without reaping it).
    bool wait_exit(std::chrono::milliseconds timeout) const;
    // The signal to the child's process group, or to the child alone; false when it could not
    // be sent (no such process or group, refused, or already reaped).
    bool signal_group(int sig);
    bool signal_leader(int sig);
    // Reaps the child when it ends within `timeout`. Signals are never sent after this.
    void reap(std::chrono::milliseconds timeout);

private:
    mutable std::mutex _lock;  // the child's state: exit checks, signals, reaping
    process::Child _child;
    pid_t _pid;
    int _in, _out, _err;
    // One writer at a time, waited for with a deadline.
    std::mutex _write_lock;
    std::condition_variable _write_free;
    bool _writing = false;       // guarded by _write_lock
    bool _input_broken = false;  // only touched by the one writer
};

class NativeBridge : public TranscriptionEngine {
public:
    explicit NativeBridge(BridgeOptions options = {});
    // Closes the child as close() does.
    ~NativeBridge() override;

    // Derived engines provision and start the child here; the base raises NotImplementedError.
    void ensure_loaded(const std::string& language = DEFAULT_DICTATION_LANGUAGE) override;
    // ensure_loaded, then "START <language>" and up to `started` for "SORELL STARTED".
    void start(const std::string& language = DEFAULT_DICTATION_LANGUAGE) override;
    // "AUDIO " and the Base64 of the block, one line, no reply awaited.
    void send_audio(std::string_view audio) override;
    // "STOP", then every TEXT payload up to "SORELL END", joined and trimmed.
    std::string stop() override;
    // "QUIT" and up to `quit` for the child's exit, then SIGTERM to its group and up to
    // `terminate`, then SIGKILL; whatever the child left in its group is killed too. Nothing
    // to do without a child. The message queue is kept.
    void close() override;

    // The current child (null: none) and its message queue.
    std::shared_ptr<BridgeProcess> process() const;
    std::shared_ptr<BridgeMessageQueue> messages() const;

    // Base64 (lenient: ASCII outside the alphabet skipped) then UTF-8; nullopt when the text
    // holds non-ASCII, lacks its padding or the bytes are not UTF-8.
    static std::optional<std::string> _decode_payload(std::string_view encoded);
    // The message that one reply line (line end removed) puts on the queue, if any. An
    // unreadable payload is reported through `log`.
    static std::optional<BridgeMessage> _parse_reply(std::string_view line, const BridgeLog& log);
    // The same for a line of the child's output as the reader takes it: a line `cut` at
    // MAX_BRIDGE_LINE is kept only as READY, and reported when it was a TEXT, ERROR or FATAL.
    static std::optional<BridgeMessage> _reply_message(std::string_view line, bool cut, const BridgeLog& log);

    // Reader threads still running, in this process: they end at the end of their streams.
    static int _running_readers();

protected:
    // One command line, without its line end; "Bridge Whisper indisponible." without a child.
    void _write(const std::string& command);
    // The first message of an accepted kind from the current queue, dropping others; "ERROR"
    // and "FATAL" (unless accepted) raise RuntimeError with their text, an exited child
    // BRIDGE_STOPPED_MESSAGE (once what it wrote before is queued, or one more poll
    // has passed), the deadline TimeoutError.
    BridgeMessage _wait(const std::set<std::string>& accepted, std::chrono::milliseconds timeout);
    // "STOP", then collects TEXT payloads through `add` until "SORELL END"; returns the pieces
    // joined and trimmed.
    std::string _finish(const std::function<void(std::string& pieces, const std::string& payload)>& add);

    // Makes `process` the engine's child, with a new queue of its own, and starts its two
    // readers (standard output first). The child that it replaces is not closed.
    void _adopt(std::shared_ptr<BridgeProcess> process);
    // Replaces the message queue by a new, empty one.
    void _renew_messages();

    // Bodies of the two reader threads of one child; they share `log`, which keeps the
    // child's lines to the log's bounded rate.
    static void _read_stdout(std::shared_ptr<BridgeProcess> process, std::shared_ptr<BridgeMessageQueue> messages,
                             std::shared_ptr<ThrottledLog> log);
    static void _read_stderr(std::shared_ptr<BridgeProcess> process, std::shared_ptr<ThrottledLog> log);

    void _log(const std::string& message) const;

    const BridgeOptions _options;

private:
    // Whether a poll that found `queue` empty may conclude that `child` has ended: it has
    // exited, and its output was read to the end or a further poll has passed since the
    // exit was first seen (`exit_seen`, kept by the caller).
    bool _child_ended(const std::shared_ptr<BridgeProcess>& child, const BridgeMessageQueue& queue,
                      std::optional<std::chrono::steady_clock::time_point>& exit_seen) const;

private:
    // Guards the two pointers, only while they are read or swapped.
    mutable std::mutex _state_lock;
    std::shared_ptr<BridgeProcess> _process;
    std::shared_ptr<BridgeMessageQueue> _messages = std::make_shared<BridgeMessageQueue>();
};

// The bridge executable: PARLOMO_WHISPER_RUNTIME (trimmed, "~" expanded; "sorell-whisper-bridge"
// inside it when it names a directory) or DATA_ROOT/runtime/whisper-ctranslate2/
// sorell-whisper-bridge. Read again at every call; nothing checks that it exists.
std::filesystem::path whisper_bridge_path();
// The model directory: PARLOMO_WHISPER_MODEL (trimmed, "~" expanded) or
// DATA_ROOT/models/whisper-ctranslate2.
std::filesystem::path whisper_model_root();
// The same under another data directory.
std::filesystem::path whisper_bridge_path(const std::filesystem::path& data_root);
std::filesystem::path whisper_model_root(const std::filesystem::path& data_root);

}  // namespace parlomo
