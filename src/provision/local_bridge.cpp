/*
 * Runs an external transcription bridge as a child process in its own session and speaks a line
 * protocol with it: START, AUDIO (base64), STOP and QUIT go in on stdin, and prefixed replies come
 * back on stdout. BridgeProcess owns the child. Its writes are non-blocking and deadline-bound,
 * only one runs at a time, and it also handles signalling and reaping. NativeBridge keeps the
 * current process and its message queue under _state_lock. _adopt starts two detached reader
 * threads: one parses stdout lines into the queue, the other logs stderr, and both share one
 * throttled log. _wait and _finish take from that queue with deadlines and treat the child's exit
 * as a failure. The file also resolves the bridge and model paths from environment variables.
 */
#include "provision/local_bridge.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <thread>
#include <utility>

#include "core/base64.h"
#include "core/errors.h"
#include "core/log.h"
#include "core/paths.h"
#include "core/throttled_log.h"
#include "core/unicode.h"
#include "provision/local_bridge_p.h"

namespace parlomo {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

const char* const UNAVAILABLE = "Bridge Whisper indisponible.";
const char* const NO_ANSWER = "Le bridge Whisper n'a pas répondu à temps.";
const char* const FINALIZE_EXPIRED = "La finalisation Whisper a expiré.";
const char* const NOT_READING = "Le bridge Whisper ne lit plus ses commandes.";
const char* const BAD_COMMAND = "Commande invalide pour le bridge Whisper.";
const char* const UNREADABLE = "bridge: ligne de protocole illisible ignoree";

// TEXT, ERROR and FATAL payloads are base64 and must decode to UTF-8, while a READY payload is
// taken as raw text.
constexpr std::string_view READY_PREFIX = "SORELL READY ";
constexpr std::string_view TEXT_PREFIX = "SORELL TEXT ";
constexpr std::string_view ERROR_PREFIX = "SORELL ERROR ";
constexpr std::string_view FATAL_PREFIX = "SORELL FATAL ";

// Incremented and decremented by ReaderCount and read back through _running_readers.
std::atomic<int> running_readers{0};

// Counts a reader thread for as long as it runs.
struct ReaderCount {
    ReaderCount() { running_readers.fetch_add(1); }
    ~ReaderCount() { running_readers.fetch_sub(1); }
    ReaderCount(const ReaderCount&) = delete;
    ReaderCount& operator=(const ReaderCount&) = delete;
};

// Keeps SIGPIPE from ending the program while this thread writes to a pipe whose reader has
// gone, whatever the process's own disposition: the signal is blocked for the write, and one
// raised by it is taken back before the mask is restored. The write then fails with EPIPE.
class QuietPipe {
public:
    // Blocks SIGPIPE for this thread and saves the previous mask. It also records whether a
    // SIGPIPE was already pending, so the destructor will not swallow a signal this write did not
    // cause.
    QuietPipe() {
        sigemptyset(&_pipe);
        sigaddset(&_pipe, SIGPIPE);
        ::pthread_sigmask(SIG_BLOCK, &_pipe, &_previous);
        sigset_t pending;
        sigemptyset(&pending);
        ::sigpending(&pending);
        _was_pending = sigismember(&pending, SIGPIPE) == 1;
    }
    // Drains SIGPIPE with a zero wait only if none was pending before. A SIGPIPE that was pending
    // earlier stays pending and is handled under the restored mask.
    ~QuietPipe() {
        if (!_was_pending) {
            struct timespec zero {};
            while (::sigtimedwait(&_pipe, nullptr, &zero) == SIGPIPE) {
            }
        }
        ::pthread_sigmask(SIG_SETMASK, &_previous, nullptr);
    }
    QuietPipe(const QuietPipe&) = delete;
    QuietPipe& operator=(const QuietPipe&) = delete;

private:
    sigset_t _pipe;
    sigset_t _previous;
    bool _was_pending = false;
};

using LineSplitter = detail::BridgeLineSplitter;

// Reads `fd` to its end (or its first error), line by line, reporting the lines that `log`
// left out when they are due.
void read_lines(int fd, const LineSplitter::Sink& sink, ThrottledLog& log) {
    LineSplitter lines(sink);
    // Each read takes at most 64 KiB. The splitter joins the pieces into lines.
    std::string buffer(65536, '\0');
    for (;;) {
        wait_readable_reporting(fd, log);
        ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        // End of stream (0) and any error other than EINTR both end the reading.
        if (n <= 0) break;
        lines.feed(std::string_view(buffer.data(), static_cast<size_t>(n)));
    }
    // Hands on the last line even when it has no line break.
    lines.finish();
}

// A reader's log line: a log that cannot be written costs that line, never the reading, so
// the child can never block on a pipe that nobody drains.
void log_quietly(ThrottledLog& log, const std::string& message) {
    try {
        log.log(message);
    } catch (...) {
    }
}

// The end of a reader's stream: what its child's flood left out is reported now.
struct FlushAtEnd {
    ThrottledLog& log;
    ~FlushAtEnd() {
        try {
            log.flush();
        } catch (...) {
        }
    }
};

// Unset and blank variables both give an empty string, which the path functions treat as "use the
// default".
std::string environment_text(const char* name) {
    const char* value = std::getenv(name);
    return value ? unicode::trim(value) : std::string();
}

}  // namespace

// ---------------------------------------------------------------------------------------------

// ---------------------------------------------------------------------------------------------

std::shared_ptr<BridgeProcess> BridgeProcess::spawn(const std::vector<std::string>& argv) {
    process::Options options;
    options.argv = argv;
    // The child leads its own group, so signal_group reaches everything the bridge starts too.
    options.new_session = true;
    options.in = options.out = options.err = process::Stdio::Pipe;
    return std::make_shared<BridgeProcess>(process::Child::spawn(options));
}

BridgeProcess::BridgeProcess(process::Child child)
    : _child(std::move(child)),
      _pid(_child.pid()),
      _in(_child.stdin_fd()),
      _out(_child.stdout_fd()),
      _err(_child.stderr_fd()) {
    // Writes wait in poll() with a deadline rather than in write() for ever.
    if (_in >= 0) {
        int flags = ::fcntl(_in, F_GETFL);
        // If fcntl fails, the pipe stays blocking, and a full pipe could then hold write() past
        // its deadline.
        if (flags >= 0) ::fcntl(_in, F_SETFL, flags | O_NONBLOCK);
    }
}

BridgeProcess::~BridgeProcess() = default;  // the Child kills and reaps what is left

void BridgeProcess::write(std::string_view data, Clock::time_point deadline) {
    {
        std::unique_lock guard(_write_lock);
        // Only one writer at a time, so two commands never interleave on the pipe. A writer that
        // cannot get its turn before the deadline fails as if the child had stopped reading.
        if (!_write_free.wait_until(guard, deadline, [this] { return !_writing; })) {
            throw TimeoutError(NOT_READING, ETIMEDOUT);
        }
        _writing = true;
    }
    // Clears the flag and wakes one waiting writer on every exit path, including the throws below.
    struct Release {
        BridgeProcess* self;
        ~Release() {
            {
                std::lock_guard guard(self->_write_lock);
                self->_writing = false;
            }
            self->_write_free.notify_one();
        }
    } release{this};
    if (_in < 0) throw RuntimeError(UNAVAILABLE);
    if (_input_broken) throw IOError(NOT_READING, EPIPE);
    QuietPipe quiet;
    size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(_in, data.data() + done, data.size() - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // Rounded up, so a remainder under a millisecond still polls for 1 ms rather than
            // failing early.
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) {
                // Half a command has reached the child, so any later line would be read as its
                // continuation. The input is marked broken for good and every later write fails
                // with EPIPE.
                if (done > 0) _input_broken = true;
                throw TimeoutError(NOT_READING, ETIMEDOUT);
            }
            pollfd ready{_in, POLLOUT, 0};
            ::poll(&ready, 1, static_cast<int>(std::min<long long>(left.count(), 60000)));
            continue;
        }
        // A write() that returns 0 without an error is reported as EIO.
        const int code = n < 0 ? errno : EIO;
        if (done > 0) _input_broken = true;
        throw_errno("Bridge Whisper", code);
    }
}

bool BridgeProcess::exited() const {
    std::lock_guard guard(_lock);
    return _child.exited();
}

// Polls with a doubling sleep of 1, 2, 4, 8, 16 and 32 ms, then 32 ms each time, never past the
// deadline. A zero timeout checks exactly once.
bool BridgeProcess::wait_exit(std::chrono::milliseconds timeout) const {
    const auto deadline = Clock::now() + timeout;
    auto step = std::chrono::milliseconds(1);
    for (;;) {
        if (exited()) return true;
        const auto now = Clock::now();
        if (now >= deadline) return false;
        std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
        if (step < std::chrono::milliseconds(20)) step *= 2;
    }
}

bool BridgeProcess::signal_group(int sig) {
    std::lock_guard guard(_lock);
    if (_pid <= 0 || _child.returncode()) return false;
    // A negative pid signals the whole process group. This refuses once returncode() holds a
    // value, since the group id then no longer names this child.
    return ::kill(-_pid, sig) == 0;
}

bool BridgeProcess::signal_leader(int sig) {
    std::lock_guard guard(_lock);
    // This also refuses once the leader has exited.
    if (_pid <= 0 || _child.returncode() || _child.exited()) return false;
    return ::kill(_pid, sig) == 0;
}

void BridgeProcess::reap(std::chrono::milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    auto step = std::chrono::milliseconds(1);
    for (;;) {
        {
            std::lock_guard guard(_lock);
            // Stops as soon as poll() reports the child gone, or at the deadline. A child still
            // unreaped then is left to the Child's destructor.
            if (_pid <= 0 || _child.poll()) return;
        }
        const auto now = Clock::now();
        if (now >= deadline) return;
        std::this_thread::sleep_for(std::min<Clock::duration>(step, deadline - now));
        if (step < std::chrono::milliseconds(20)) step *= 2;
    }
}

// ---------------------------------------------------------------------------------------------

NativeBridge::NativeBridge(BridgeOptions options) : TranscriptionEngine("CPU", "cpu"), _options(std::move(options)) {}

NativeBridge::~NativeBridge() {
    try {
        NativeBridge::close();
    } catch (...) {
        // Closing raises nothing of its own; nothing else could be done here anyway.
    }
}

void NativeBridge::ensure_loaded(const std::string&) { throw NotImplementedError(); }

void NativeBridge::start(const std::string& language) {
    ensure_loaded(language);
    // Any ERROR or FATAL reply before STARTED is raised by _wait as a RuntimeError.
    _write("START " + language);
    _wait({BRIDGE_STARTED}, _options.started);
}

void NativeBridge::send_audio(std::string_view audio) {
    auto child = process();
    if (!child) throw RuntimeError(UNAVAILABLE);
    std::string line;
    // The 7 bytes are "AUDIO " plus the newline, and base64 takes 4 bytes per 3 started. For
    // example, 1000 bytes of audio reserve 7 + 334 × 4 = 1343 bytes.
    line.reserve(7 + (audio.size() + 2) / 3 * 4);
    line = "AUDIO ";
    line += base64_encode(audio);
    line += '\n';
    child->write(line, Clock::now() + _options.write);
}

std::string NativeBridge::stop() {
    // TEXT payloads are joined with no separator, and _finish trims the result.
    return _finish([](std::string& pieces, const std::string& payload) { pieces += payload; });
}

void NativeBridge::close() {
    std::shared_ptr<BridgeProcess> child;
    {
        std::lock_guard guard(_state_lock);
        // Taking the process out under the lock means concurrent or repeated close() calls shut
        // the child down only once, and later writes find no process.
        child = std::exchange(_process, nullptr);
    }
    if (!child) return;
    bool ended = false;
    try {
        child->write("QUIT\n", Clock::now() + _options.quit);
        ended = child->wait_exit(_options.quit);
    } catch (const IOError&) {
        // Gone already, or not reading: the signals follow.
    }
    // The shutdown escalates in steps. If QUIT fails or the child does not exit within
    // _options.quit, SIGTERM goes to the group. If that cannot be sent or the child still outlives
    // _options.terminate, SIGKILL goes to the group, and to the leader alone if the group cannot
    // be signalled.
    if (!ended && (!child->signal_group(SIGTERM) || !child->wait_exit(_options.terminate))) {
        if (!child->signal_group(SIGKILL) && !child->exited()) child->signal_leader(SIGKILL);
    }
    // Whatever the bridge started in its group goes with it: the group id is still ours, its
    // leader not being reaped yet.
    child->signal_group(SIGKILL);
    child->reap(_options.reap);
}

std::shared_ptr<BridgeProcess> NativeBridge::process() const {
    std::lock_guard guard(_state_lock);
    // Returns a copy of the pointer, so a caller keeps the process alive across a close() that
    // runs meanwhile.
    return _process;
}

std::shared_ptr<BridgeMessageQueue> NativeBridge::messages() const {
    std::lock_guard guard(_state_lock);
    return _messages;
}

std::optional<std::string> NativeBridge::_decode_payload(std::string_view encoded) {
    std::string bytes;
    try {
        bytes = decode_base64_lenient(encoded);
    } catch (const ValueError&) {
        return std::nullopt;
    }
    // Bytes that decode but are not UTF-8 are rejected exactly like bad base64.
    if (!unicode::is_valid_utf8(bytes)) return std::nullopt;
    return bytes;
}

// STARTED and END must match exactly. A line with no known prefix is dropped silently, while a
// known prefix with an unreadable payload is logged once.
std::optional<BridgeMessage> NativeBridge::_parse_reply(std::string_view line, const BridgeLog& log) {
    if (line.starts_with(READY_PREFIX)) return BridgeMessage{BRIDGE_READY, std::string(line.substr(READY_PREFIX.size()))};
    if (line == "SORELL STARTED") return BridgeMessage{BRIDGE_STARTED, ""};
    if (line == "SORELL END") return BridgeMessage{BRIDGE_END, ""};
    for (auto [prefix, kind] : {std::pair{TEXT_PREFIX, BRIDGE_TEXT}, std::pair{ERROR_PREFIX, BRIDGE_ERROR},
                                std::pair{FATAL_PREFIX, BRIDGE_FATAL}}) {
        if (!line.starts_with(prefix)) continue;
        auto payload = _decode_payload(line.substr(prefix.size()));
        if (!payload) {
            log(UNREADABLE);
            return std::nullopt;
        }
        return BridgeMessage{kind, std::move(*payload)};
    }
    return std::nullopt;
}

std::optional<BridgeMessage> NativeBridge::_reply_message(std::string_view line, bool cut, const BridgeLog& log) {
    if (!cut) return _parse_reply(line, log);
    // Only READY carries a payload that nobody reads; any other cut line is unusable.
    if (line.starts_with(READY_PREFIX)) return BridgeMessage{BRIDGE_READY, std::string(line.substr(READY_PREFIX.size()))};
    if (line.starts_with(TEXT_PREFIX) || line.starts_with(ERROR_PREFIX) || line.starts_with(FATAL_PREFIX)) {
        log(UNREADABLE);
    }
    return std::nullopt;
}

int NativeBridge::_running_readers() { return running_readers.load(); }

void NativeBridge::_write(const std::string& command) {
    // A line break would end the command early and start another one of the caller's making.
    if (command.find_first_of("\r\n") != std::string::npos) throw ValueError(BAD_COMMAND);
    auto child = process();
    if (!child) throw RuntimeError(UNAVAILABLE);
    child->write(command + "\n", Clock::now() + _options.write);
}

// Accepted kinds are returned. ERROR and FATAL are raised, and any other message, such as a stray
// TEXT, is discarded while waiting.
BridgeMessage NativeBridge::_wait(const std::set<std::string>& accepted, std::chrono::milliseconds timeout) {
    // Both bound to the child of this wait: a close() meanwhile ends it as that child's exit.
    std::shared_ptr<BridgeProcess> child;
    std::shared_ptr<BridgeMessageQueue> queue;
    {
        std::lock_guard guard(_state_lock);
        child = _process;
        queue = _messages;
    }
    const auto deadline = Clock::now() + timeout;
    std::optional<Clock::time_point> exit_seen;
    while (Clock::now() < deadline) {
        // Each take waits at most one poll interval, so the child's exit is noticed between
        // messages. The interval is clamped at zero once the deadline has passed.
        auto slice = std::max(Clock::duration::zero(), std::min<Clock::duration>(_options.poll, deadline - Clock::now()));
        std::optional<BridgeMessage> message = queue->take(slice);
        if (!message) {
            if (_child_ended(child, *queue, exit_seen)) throw RuntimeError(BRIDGE_STOPPED_MESSAGE);
            continue;
        }
        if (accepted.count(message->kind)) return std::move(*message);
        if (message->kind == BRIDGE_FATAL || message->kind == BRIDGE_ERROR) throw RuntimeError(message->payload);
    }
    throw TimeoutError(NO_ANSWER, ETIMEDOUT);
}

std::string NativeBridge::_finish(const std::function<void(std::string& pieces, const std::string& payload)>& add) {
    _write("STOP");
    std::shared_ptr<BridgeProcess> child;
    std::shared_ptr<BridgeMessageQueue> queue;
    {
        std::lock_guard guard(_state_lock);
        child = _process;
        queue = _messages;
    }
    std::string pieces;
    const auto deadline = Clock::now() + _options.finalize;
    std::optional<Clock::time_point> exit_seen;
    while (Clock::now() < deadline) {
        // Unlike _wait, each take here waits a full poll interval even near the deadline.
        std::optional<BridgeMessage> message = queue->take(_options.poll);
        if (!message) {
            if (_child_ended(child, *queue, exit_seen)) throw RuntimeError(BRIDGE_STOPPED_MESSAGE);
            continue;
        }
        if (message->kind == BRIDGE_TEXT) {
            add(pieces, message->payload);
        } else if (message->kind == BRIDGE_END) {
            // Messages that are not TEXT, END, ERROR or FATAL are ignored here.
            return unicode::trim(pieces);
        } else if (message->kind == BRIDGE_ERROR || message->kind == BRIDGE_FATAL) {
            throw RuntimeError(message->payload);
        }
    }
    throw TimeoutError(FINALIZE_EXPIRED, ETIMEDOUT);
}

// exit_seen records the first time the exit was noticed. For example, with a 100 ms poll and the
// output still open, the first check only stamps the time and every check from 100 ms later on
// reports the child ended.
bool NativeBridge::_child_ended(const std::shared_ptr<BridgeProcess>& child, const BridgeMessageQueue& queue,
                                std::optional<Clock::time_point>& exit_seen) const {
    if (!child || !child->exited()) return false;
    // The reader may not have queued the child's last lines yet; once its output has ended
    // (or a helper that keeps it open has had a poll's time), nothing more is coming.
    if (queue.finished()) return true;
    const auto now = Clock::now();
    if (!exit_seen) exit_seen = now;
    return now - *exit_seen >= _options.poll;
}

void NativeBridge::_adopt(std::shared_ptr<BridgeProcess> child) {
    // Each child gets a fresh queue, so replies from a previous child can never reach a wait on
    // this one.
    auto queue = std::make_shared<BridgeMessageQueue>();
    {
        std::lock_guard guard(_state_lock);
        _process = child;
        _messages = queue;
    }
    // One rate for the child's two streams together.
    auto log = std::make_shared<ThrottledLog>(
        _options.log ? _options.log : BridgeLog([](const std::string& message) { parlomo::log(message); }),
        BRIDGE_OUTPUT_SOURCE);
    // Detached: a reader never keeps the program alive and owns everything it touches.
    std::thread(&NativeBridge::_read_stdout, child, queue, log).detach();
    std::thread(&NativeBridge::_read_stderr, child, log).detach();
}

void NativeBridge::_renew_messages() {
    // Replaces the queue that _wait and _finish read with an empty one, so earlier unread messages
    // are dropped.
    auto queue = std::make_shared<BridgeMessageQueue>();
    std::lock_guard guard(_state_lock);
    _messages = std::move(queue);
}

void NativeBridge::_read_stdout(std::shared_ptr<BridgeProcess> child, std::shared_ptr<BridgeMessageQueue> messages,
                                std::shared_ptr<ThrottledLog> log) {
    ReaderCount count;
    // On this early return the queue is never marked finished, so _child_ended falls back to its
    // one-poll grace.
    if (!child || child->stdout_fd() < 0 || !messages || !log) return;
    struct Finish {
        BridgeMessageQueue& queue;
        // Marks the queue finished once the output ends, which lets _child_ended conclude at once
        // after the child has exited.
        ~Finish() { queue.mark_finished(); }
    } finish{*messages};
    FlushAtEnd flush{*log};
    const BridgeLog limited = [&log](const std::string& message) { log->log(message); };
    read_lines(
        child->stdout_fd(),
        [&](std::string_view line, bool cut) {
            try {
                if (auto message = _reply_message(line, cut, limited)) messages->put(std::move(*message));
            } catch (...) {
                // A failed log line; the reading goes on.
            }
        },
        *log);
}

void NativeBridge::_read_stderr(std::shared_ptr<BridgeProcess> child, std::shared_ptr<ThrottledLog> log) {
    ReaderCount count;
    if (!child || child->stderr_fd() < 0 || !log) return;
    FlushAtEnd flush{*log};
    read_lines(
        child->stderr_fd(),
        [&](std::string_view line, bool) {
            // Trailing whitespace and control characters are removed before logging, and the cut
            // flag does not matter here.
            log_quietly(*log, "bridge: " + unicode::without_controls(unicode::trim_right(line)));
        },
        *log);
}

void NativeBridge::_log(const std::string& message) const {
    if (_options.log) {
        _options.log(message);
    } else {
        parlomo::log(message);
    }
}

// ---------------------------------------------------------------------------------------------

fs::path whisper_bridge_path(const fs::path& data_root) {
    const std::string configured = environment_text("PARLOMO_WHISPER_RUNTIME");
    // With no override, the bridge executable sits under data_root.
    if (configured.empty()) return data_root / "runtime" / "whisper-ctranslate2" / "sorell-whisper-bridge";
    fs::path path = expand_user(configured);
    std::error_code ignored;
    // A directory gets the executable's name appended, while any other path, including one that
    // does not exist yet, is taken as the file itself. An error from the check counts as "not a
    // directory".
    if (fs::is_directory(path, ignored)) path /= "sorell-whisper-bridge";
    return path;
}

fs::path whisper_model_root(const fs::path& data_root) {
    const std::string configured = environment_text("PARLOMO_WHISPER_MODEL");
    if (configured.empty()) return data_root / "models" / "whisper-ctranslate2";
    return expand_user(configured);
}

// These overloads use DATA_ROOT as the data root.
fs::path whisper_bridge_path() { return whisper_bridge_path(DATA_ROOT); }
fs::path whisper_model_root() { return whisper_model_root(DATA_ROOT); }

}  // namespace parlomo
