/*
 * Runs the dictation service: serve() binds a private Unix control socket and answers one command
 * per connection ("toggle", "status", "reload-settings", "quit"), while each dictation runs on
 * detached background threads. A toggle launches a dictation thread, which starts a capture thread
 * feeding a CaptureQueue, then passes every block to the transcription engine and, when retention
 * is on, to a RetainedAudioSpool; at the end it types or copies the text and writes the history
 * row. Recording flags, status texts, settings, model state and the current engine are shared
 * between these threads and the socket loop under _lock. _finish_recording returns the service to
 * idle, applies a reload that was deferred during the dictation, and starts a restart that was
 * queued while finalizing.
 */
#include "service/dictation_daemon.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>
#include <thread>
#include <utility>

#include "core/errors.h"
#include "core/file_lock.h"
#include "core/interrupt.h"
#include "core/log.h"
#include "core/private_files.h"
#include "core/process.h"
#include "core/runtime_root.h"
#include "core/unicode.h"
#include "provision/server_targets.h"
#include "service/audio_spool.h"
#include "service/capture.h"
#include "service/capture_queue.h"
#include "service/desktop_programs.h"
#include "service/model_status.h"
#include "service/runtime_root.h"
#include "service/typing_gate.h"
#include "service/unix_socket.h"

namespace parlomo::service {
namespace {

// The most a command request may take; _serve_connection reads it in a single receive_once call.
constexpr size_t COMMAND_BYTES = 4096;
// The client reads a reply in one receive of 64 KiB. A failure's message can be as long as a
// server makes it, so each status detail is cut to this many characters: even written as
// six-byte escapes, both fit with room to spare.
constexpr size_t MAX_STATUS_DETAIL = 4000;
// Backlog of the control socket; serve handles connections one at a time, so extra clients wait in
// this queue.
constexpr int LISTEN_BACKLOG = 4;
// How long a start waits for another one to finish its probe and bind (a probe takes at
// most its 0.2 s time-out).
constexpr std::chrono::milliseconds START_LOCK_WAIT{5000};

// Last resort for an error that ends a background thread: its standard error stream.
void report_thread_error(const char* thread, std::exception_ptr error) noexcept {
    // The outer try keeps this noexcept function from terminating when building or printing the
    // text throws.
    try {
        std::string text = "unknown error";
        // Rethrowing recovers the exception's type: a std::exception gives its type name and
        // message, and anything else keeps "unknown error".
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            text = error_type_name(e) + ": " + e.what();
        } catch (...) {
        }
        std::fprintf(stderr, "Parlomo: %s thread ended: %s\n", thread, text.c_str());
        std::fflush(stderr);
    } catch (...) {
    }
}

// Names the process that keeps the start lock when the system's lock table tells it.
std::string start_lock_held_message(const std::filesystem::path& lock) {
    // Used when lock_holder cannot name the process, for example when the lock table has no entry
    // for it.
    std::string holder = "un autre processus";
    if (auto found = lock_holder(lock)) {
        holder = "le processus " + std::to_string(found->pid);
        if (!found->name.empty()) holder += " (" + found->name + ")";
    }
    return "Un autre démarrage du service Parlomo Linux est en cours : " + holder + " tient le verrou " +
           lock.string() + ".";
}

// The detail shown to clients: the trimmed message, or the type name when the message is blank (a
// RuntimeError("  ") gives its type name), or "Error" for an exception that is not a
// std::exception.
std::string failure_detail(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        std::string message = unicode::trim(e.what());
        return message.empty() ? error_type_name(e) : message;
    } catch (...) {
        return "Error";
    }
}

}  // namespace

// The constructor needs a Passkey, so this is the only way to build a daemon; it must live in a
// shared_ptr because threads and callbacks take shared_from_this and weak_from_this.
std::shared_ptr<DictationDaemon> DictationDaemon::create(ServiceOptions options) {
    return std::make_shared<DictationDaemon>(Passkey{}, std::move(options));
}

// Fills in the default log and thread starter, forces the cloud engine and the client role
// whatever the settings file holds, builds the integrated server with a status callback into
// _on_model_status, and creates the first engine.
DictationDaemon::DictationDaemon(Passkey, ServiceOptions options)
    : _options(std::move(options)),
      _settings(load_settings(_options.settings_file)),
      _history(_options.history_file.string()) {
    if (!_options.log) _options.log = [](const std::string& message) { parlomo::log(message); };
    // The default starter detaches each thread, so nothing joins it and none delays the exit.
    if (!_options.start_thread) {
        _options.start_thread = [](std::function<void()> body) { std::thread(std::move(body)).detach(); };
    }
    // The same two values are forced again at every reload, so the file's engine and role never
    // reach _settings.
    _settings.engine = "cloud";
    _settings.application_role = "client";
    _model_engine = _settings.engine;
    int port = _settings.server_port;
    IntegratedServerOptions server_options = _options.integrated_server;
    if (server_options.data_root.empty()) server_options.data_root = _options.data_root;
    if (!server_options.log) server_options.log = _options.log;
    // The default provisioning is used only when neither of the two provisioning callbacks was
    // given.
    if (!server_options.provisioning.premium_targets && !server_options.provisioning.ensure_premium) {
        server_options.provisioning = provision::server_provisioning();
    }
    // The callback holds a raw this; the server is owned by the daemon through _integrated_server.
    _integrated_server = std::make_unique<IntegratedServerProcess>(
        port, [this](const std::string& message) { _on_model_status(message); }, server_options);
    _integrated_server->configure(_settings.application_role == "server", port);
    _bridge = _new_bridge(_settings.engine);
}

void DictationDaemon::_log(const std::string& message) const { _options.log(message); }

// Background threads must not keep the process alive: nobody joins them. A failure to start
// one (std::system_error from std::thread) is a run-time error of the caller.
void DictationDaemon::_start_thread(std::function<void()> body, const char* what) {
    // Only std::system_error is translated; other exceptions from the starter pass through
    // unchanged.
    try {
        _options.start_thread(std::move(body));
    } catch (const std::system_error& error) {
        throw RuntimeError(std::string("Impossible de démarrer ") + what + " : " + error.what());
    }
}

// The engine name is ignored; premium_final_correction is the only setting passed to the factory.
std::shared_ptr<TranscriptionEngine> DictationDaemon::_new_bridge(const std::string&) {
    // Every engine name gives the cloud engine; only its output mode follows the settings.
    return _options.engine_factory(_settings.premium_final_correction);
}

// Returns a shared copy taken under the lock, so callers keep a usable engine even if it is
// replaced meanwhile.
std::shared_ptr<TranscriptionEngine> DictationDaemon::bridge() const {
    std::lock_guard guard(_lock);
    return _bridge;
}

Settings DictationDaemon::settings() const {
    std::lock_guard guard(_lock);
    return _settings;
}

// ---------------------------------------------------------------------------------------
// Control socket

int DictationDaemon::serve() {
    // The data root and the runtime root must be private before the socket is bound inside them.
    ensure_private_directory(_options.data_root);
    prepare_runtime_root(_options.runtime_root);
    require_private_runtime_root(_options.runtime_root);

    const std::string socket_path = _options.socket_path.string();
    std::optional<UnixListener> listener;
    {
        // Two services starting at once would each find the other's socket bound but not yet
        // listening, take it for stale and replace it: the probe, the removal and the bind
        // are one step between the processes of the profile.
        std::optional<FileLock> starting;
        try {
            // Waits up to START_LOCK_WAIT for another start to release the lock; the lock is held
            // until the end of this block.
            starting.emplace(_start_lock_path(), START_LOCK_WAIT);
        } catch (const TimeoutError&) {
            // The holder is a start that hangs, not a service: the socket says whether one runs.
            throw RuntimeError(start_lock_held_message(_start_lock_path()));
        }
        struct stat st {};
        // lstat examines the socket path itself rather than a symbolic link's target; a file that
        // exists but does not answer the probe is taken as stale and removed.
        if (::lstat(socket_path.c_str(), &st) == 0) {
            if (probe_socket(socket_path, _options.probe_timeout) == ProbeResult::Listening) {
                throw RuntimeError("Un service Parlomo Linux est déjà démarré.");
            }
            // ENOENT is tolerated because the file may already be gone between the lstat and the
            // unlink.
            if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) throw_errno("unlink " + socket_path);
        }
        // The device and inode of the newly bound socket are recorded so that _remove_own_socket
        // can tell this file apart from a later replacement.
        listener.emplace(socket_path, LISTEN_BACKLOG);
        if (::lstat(socket_path.c_str(), &st) != 0) throw_errno("stat " + socket_path);
        _socket_identity = {st.st_dev, st.st_ino};
    }

    _log("linux daemon started");
    // Holding the socket, this is the only service of the profile: partial audio files in
    // the retention directory are leftovers of one that was killed, and so are finished ones
    // that no history row names (killed between the file and its row).
    const int partial = RetainedAudioSpool::remove_stale_files(_options.data_root / "history-audio",
                                                               [this](const std::string& message) { _log(message); });
    std::int64_t unnamed = 0;
    try {
        // A failure of the history store is only logged: the service starts anyway.
        unnamed = _history.discard_unnamed_recordings();
    } catch (const std::exception& error) {
        _log("audio retention cleanup failed: " + error_text(error));
    }
    // Recordings are the user's voice: what went, and that anything went, is worth a line.
    if (partial > 0 || unnamed > 0) {
        _log("audio retention cleanup removed partial=" + std::to_string(partial) +
             " unnamed=" + std::to_string(unnamed));
    }
    _start_model_prefetch();

    std::exception_ptr failure;
    try {
        // Interruption is checked before and after each wait; accept returns no client when _wake
        // or the interrupt descriptor fires, and the loop then re-reads _shutdown.
        while (!_shutdown.is_set()) {
            raise_if_interrupted();
            // Idle, the service sleeps here until a client, "quit" or SIGINT wakes it.
            std::optional<Descriptor> client = listener->accept({_wake.fd(), interrupt_wake_fd()});
            raise_if_interrupted();
            if (!client) continue;
            // Only IOError and DecodeError of one connection are survived; any other error ends
            // the loop and is raised after clean-up.
            try {
                _serve_connection(client->get());
            } catch (const IOError& error) {
                _log("daemon connection dropped: " + error_text(error));
            } catch (const DecodeError& error) {
                _log("daemon connection dropped: " + error_text(error));
            }
        }
    } catch (...) {
        failure = std::current_exception();
    }

    // The socket file goes while this service still listens: a start meanwhile finds it
    // answering and gives up, so none can replace it between the look and the removal, and
    // the exit needs no start lock (whose holder may hang).
    std::exception_ptr removal;
    // An error from removing the socket is kept so that the listener is still closed and _cleanup
    // still runs.
    try {
        _remove_own_socket();
    } catch (...) {
        removal = std::current_exception();
    }
    listener->close();
    _cleanup();
    // The loop's error takes precedence over the removal's.
    if (failure) std::rethrow_exception(failure);
    if (removal) std::rethrow_exception(removal);
    return 0;
}

void DictationDaemon::_serve_connection(int fd) {
    // One deadline covers both the receive and the reply, so a slow client holds the loop for at
    // most connection_timeout.
    const auto deadline = std::chrono::steady_clock::now() + _options.connection_timeout;
    std::string request = receive_once(fd, COMMAND_BYTES, deadline);
    // A request that is not valid UTF-8 is rejected before it is matched.
    unicode::require_utf8(request, "command");
    std::string name = unicode::trim(request);
    // A blank request gets no reply at all.
    if (name.empty()) return;
    // The whole trimmed request is the command name: "toggle\n" gives "toggle".
    Json reply = command(name);
    send_all(fd, json_line(reply) + "\n", deadline);
}

void DictationDaemon::_cleanup() {
    // A dictation still running is abandoned: its threads end with the process.
    bridge()->close();
    _integrated_server->stop();
    _log("linux daemon stopped");
}

std::filesystem::path DictationDaemon::_start_lock_path() const {
    // The lock file sits next to the socket: a socket path "S" gives "S.lock".
    std::filesystem::path lock = _options.socket_path;
    lock += ".lock";
    return lock;
}

void DictationDaemon::_remove_own_socket() {
    const std::string socket_path = _options.socket_path.string();
    struct stat st {};
    // A missing socket is fine; any other lstat error is raised.
    if (::lstat(socket_path.c_str(), &st) != 0) {
        if (errno == ENOENT) return;
        throw_errno("stat " + socket_path);
    }
    // Another service's socket (this one's was replaced) is that service's to remove.
    if (!_socket_identity || st.st_dev != _socket_identity->first || st.st_ino != _socket_identity->second) return;
    if (::unlink(socket_path.c_str()) != 0 && errno != ENOENT) throw_errno("unlink " + socket_path);
}

// ---------------------------------------------------------------------------------------
// Commands

Json DictationDaemon::command(const std::string& name) {
    // Names must match exactly; an unknown one gets ok=false and "unknown-command" without a
    // status.
    if (name == "toggle") return _toggle();
    if (name == "status") return _status();
    if (name == "reload-settings") return _reload_command();
    if (name == "quit") return _quit();
    Json reply = Json::object();
    reply["ok"] = false;
    reply["error_code"] = "unknown-command";
    return reply;
}

// Three states: idle starts a dictation, recording moves to finalizing and sets _stop_recording
// for the capture thread, and finalizing queues a restart for _finish_recording.
Json DictationDaemon::_toggle() {
    std::lock_guard guard(_lock);
    if (_finalizing) {
        _restart_after_finalization = true;
        _status_text = "restart-pending";
    } else if (_recording) {
        _finalizing = true;
        _status_text = "finalizing";
        _stop_recording.set();
    } else {
        _recording = true;
        _status_text = "starting";
        _status_detail.clear();
        _started_at = std::chrono::steady_clock::now();
        // Cleared before the launch, so the new capture thread does not see the previous
        // dictation's stop.
        _stop_recording.clear();
        // Runs under _lock; the new thread first takes _lock in _record, so it waits until this
        // reply has been built.
        _launch_dictation();
    }
    Json reply = Json::object();
    reply["ok"] = true;
    reply["status"] = _status_text;
    reply["status_code"] = _status_text;
    return reply;
}

Json DictationDaemon::_status() {
    std::lock_guard guard(_lock);
    long long elapsed_ms = 0;
    // _finish_recording resets _started_at, so elapsed_ms is counted only while a dictation runs;
    // a non-positive difference stays 0.
    if (_recording || _finalizing) {
        auto elapsed = std::chrono::steady_clock::now() - _started_at;
        if (elapsed.count() > 0) elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
    }
    bool server_role = _settings.application_role == "server";
    Json reply = Json::object();
    reply["ok"] = true;
    reply["recording"] = _recording;
    reply["finalizing"] = _finalizing;
    reply["status"] = _status_text;
    reply["status_code"] = _status_text;
    // Cut to MAX_STATUS_DETAIL characters so the reply fits the client's single receive.
    reply["status_detail"] = unicode::cut(_status_detail, MAX_STATUS_DETAIL);
    reply["model_status"] = _model_status;
    reply["model_progress"] = _model_progress;
    reply["model_status_detail"] = unicode::cut(_model_status_detail, MAX_STATUS_DETAIL);
    reply["model_engine"] = _model_engine;
    // _bridge is read directly because _lock is already held here.
    reply["device"] = _bridge->device();
    reply["engine"] = _settings.engine;
    reply["application_role"] = _settings.application_role;
    reply["server_state"] = _integrated_server->state();
    reply["server_endpoint"] = server_role ? _integrated_server->endpoint() : std::string();
    reply["language"] = _settings.dictation_language;
    reply["elapsed_ms"] = elapsed_ms;
    return reply;
}

Json DictationDaemon::_reload_command() {
    {
        // While a dictation runs the reload is only flagged; _finish_recording applies it once the
        // dictation is over.
        std::lock_guard guard(_lock);
        if (_recording || _finalizing) {
            _pending_settings_reload = true;
        } else {
            _reload_settings();
        }
    }
    std::string status;
    {
        // The status is read in a second locked section, after any reload has run.
        std::lock_guard guard(_lock);
        status = _status_text;
    }
    Json reply = Json::object();
    reply["ok"] = true;
    reply["status"] = status;
    reply["status_code"] = status;
    return reply;
}

// Takes no lock: _shutdown is set before _wake is raised, so a loop woken by it sees the flag and
// ends after this reply has been sent.
Json DictationDaemon::_quit() {
    _shutdown.set();
    _wake.raise();
    _integrated_server->stop();
    Json reply = Json::object();
    reply["ok"] = true;
    reply["status_code"] = "stopped";
    return reply;
}

// ---------------------------------------------------------------------------------------
// Engine preparation and settings reload

bool DictationDaemon::_start_model_prefetch() {
    {
        // The check and the set happen under one lock, so at most one preparation worker runs at a
        // time.
        std::lock_guard guard(_lock);
        if (_model_prefetch_inflight) return false;
        _model_prefetch_inflight = true;
    }
    try {
        _launch_prefetch_worker();
    } catch (...) {
        // No worker runs to clear the flag: clear it here, or no preparation could ever
        // start again.
        std::lock_guard guard(_lock);
        _model_prefetch_inflight = false;
        throw;
    }
    return true;
}

// The same as _start_model_prefetch for callers that already hold _lock; _lock is a std::mutex,
// which cannot be taken twice, so the other version would deadlock.
bool DictationDaemon::_start_model_prefetch_locked() {
    if (_model_prefetch_inflight) return false;
    _model_prefetch_inflight = true;
    try {
        _launch_prefetch_worker();
    } catch (...) {
        _model_prefetch_inflight = false;
        throw;
    }
    return true;
}

void DictationDaemon::_launch_prefetch_worker() {
    // The worker holds a shared_ptr so that the daemon outlives it.
    _start_thread([self = shared_from_this()] { self->_prefetch_worker(); }, "la préparation du moteur");
}

// The flag is cleared whether preparation fails or succeeds; the first failure is reported on
// standard error.
void DictationDaemon::_prefetch_worker() noexcept {
    std::exception_ptr failure;
    try {
        _prefetch_models();
    } catch (...) {
        failure = std::current_exception();
    }
    try {
        std::lock_guard guard(_lock);
        _model_prefetch_inflight = false;
    } catch (...) {
        if (!failure) failure = std::current_exception();
    }
    if (failure) report_thread_error("engine preparation", failure);
}

void DictationDaemon::_prefetch_models() {
    std::shared_ptr<TranscriptionEngine> engine;
    {
        std::lock_guard guard(_lock);
        // The cloud engine is marked ready before preconnect; a failed preconnect is logged by
        // type name only and does not change that state.
        _model_engine = "cloud";
        _model_status = "ready";
        _model_progress = 100;
        _model_status_detail.clear();
        engine = _bridge;
    }
    try {
        engine->preconnect();
    } catch (const std::exception& error) {
        _log("cloud preconnect deferred: " + error_type_name(error));
    }
}

void DictationDaemon::_on_model_status(const std::string& message) {
    _log(message);
    std::lock_guard guard(_lock);
    // apply_preparation_text folds the server's message into the current model state, which is
    // then copied back field by field.
    ModelState state{_model_status, _model_progress, _model_status_detail, _model_engine};
    state = apply_preparation_text(std::move(state), message);
    _model_status = state.status;
    _model_progress = state.progress;
    _model_status_detail = state.detail;
    _model_engine = state.engine;
}

// Runs with _lock held, from _reload_command and _finish_recording. Since engine and role are
// forced, a change can come only from the port, the final-correction mode, the server URL or the
// token.
void DictationDaemon::_reload_settings() {
    Settings loaded = load_settings(_options.settings_file);
    loaded.engine = "cloud";
    loaded.application_role = "client";

    const Settings previous = _settings;
    _settings = loaded;
    const bool engine_changed = previous.engine != loaded.engine ||
                                previous.application_role != loaded.application_role ||
                                previous.server_port != loaded.server_port ||
                                previous.premium_final_correction != loaded.premium_final_correction ||
                                previous.server_url != loaded.server_url ||
                                previous.server_token != loaded.server_token;

    const bool server_role = _settings.application_role == "server";
    _integrated_server->configure(server_role, _settings.server_port);

    // The new engine is installed before the old one is closed; a dictation that already took a
    // copy keeps the old one.
    if (engine_changed && !_recording) {
        std::shared_ptr<TranscriptionEngine> retired = _bridge;
        _bridge = _new_bridge(_settings.engine);
        retired->close();
    }

    // The server role prepares a local model on a worker; the locked variant is required because
    // _lock is held.
    if (server_role) {
        _model_engine = "local";
        _model_status = "preparing";
        _model_progress = -1;
        _start_model_prefetch_locked();
    } else if (_settings.engine == "server") {
        _model_engine = "server";
        _model_status = "ready";
        _model_progress = 100;
        _model_status_detail.clear();
    }
}

// ---------------------------------------------------------------------------------------
// Dictation

void DictationDaemon::_launch_dictation() {
    _start_thread([self = shared_from_this()] { self->_dictation_thread(); }, "la dictée");
}

// Anything escaping _record, including a failed restart in _finish_recording, ends up on standard
// error.
void DictationDaemon::_dictation_thread() noexcept {
    try {
        _record();
    } catch (...) {
        report_thread_error("dictation", std::current_exception());
    }
}

void DictationDaemon::_record() {
    // A snapshot of the settings and the engine, so a reload in the middle of the dictation
    // changes neither.
    Settings session;
    std::shared_ptr<TranscriptionEngine> engine;
    {
        std::lock_guard guard(_lock);
        session = _settings;
        engine = _bridge;
    }
    const auto started = std::chrono::steady_clock::now();
    std::string completion_status = "ready";
    std::string completion_detail;
    std::shared_ptr<AudioSource> source;
    bool source_finished = false;
    std::unique_ptr<RetainedAudioSpool> audio_spool;
    // Closed when the dictation ends, whichever way: pieces that the engine hands over later
    // are typed nowhere.
    auto typing = std::make_shared<TypingGate>();

    try {
        const std::string language = session.dictation_language;
        // With streaming, the engine hands over pieces through the gate; the weak pointer keeps
        // the callback from holding the daemon alive, and the gate drops pieces once it is closed.
        const bool streaming_insertion = streaming_insertion_wanted(_desktop_environment());
        if (streaming_insertion) {
            std::weak_ptr<DictationDaemon> weak = weak_from_this();
            engine->set_on_text(typing->callback([weak](const std::string& piece) {
                if (auto self = weak.lock()) self->_insert_text(piece);
            }));
        } else {
            engine->set_on_text(nullptr);
        }

        // Audio is retained only when history is also kept; if the spool cannot be created, the
        // dictation goes on without it.
        if (session.keep_audio && session.history_enabled) {
            try {
                audio_spool = std::make_unique<RetainedAudioSpool>(
                    _options.data_root / "history-audio", RetainedAudioSpool::default_max_bytes, _options.log);
            } catch (const IOError& error) {
                _log("audio retention unavailable: " + error_text(error));
            }
        }

        source = _options.audio_source(session);
        auto captured = std::make_shared<CaptureQueue>();
        // The source and the queue are shared with the capture thread, so they stay valid even if
        // this function returns first; the thread stops on the daemon's _stop_recording.
        _start_thread(
            [self = shared_from_this(), source, captured, timeout = session.silence_timeout_ms] {
                capture_audio(*source, *captured, self->_stop_recording, timeout);
            },
            "la capture audio");

        // The capture thread already queues audio while the engine starts.
        engine->start(language);
        engine->preconnect();
        {
            std::lock_guard guard(_lock);
            _status_text = "dictating";
        }

        for (;;) {
            // The End marker finishes the loop; an Error item is rethrown into the failure path,
            // and blocks queued after it are ignored.
            CaptureItem item = captured->take();
            if (item.kind == CaptureItem::Kind::End) break;
            if (item.kind == CaptureItem::Kind::Error) std::rethrow_exception(item.error);
            if (audio_spool) {
                std::string stopped;
                try {
                    audio_spool->write(item.audio);
                } catch (const IOError& error) {
                    stopped = error_text(error);
                } catch (const ValueError& error) {
                    stopped = error_text(error);
                }
                // A spool that fails or reaches its limit is cancelled and dropped, but the
                // dictation goes on.
                if (!stopped.empty()) {
                    _log("audio retention stopped: " + stopped);
                    audio_spool->cancel();
                    audio_spool.reset();
                }
            }
            // Each block reaches the engine whether or not the spool took it.
            engine->send_audio(item.audio);
        }

        {
            // Set here as well because a silence time-out stops the recording without any toggle.
            std::lock_guard guard(_lock);
            _finalizing = true;
            _status_text = "finalizing";
        }
        source->finish();
        // Marked so that clean-up does not abort a source that has already finished.
        source_finished = true;

        const std::string text = engine->stop();
        // Closed right after stop, so any piece handed over later is not typed.
        typing->close();
        // "stream" when the pieces were typed live; otherwise the whole text is inserted now.
        const std::string method = streaming_insertion ? "stream" : _insert_text(text);
        const auto duration_ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();

        // Blank text and disabled history write no row; the spool is then left for clean-up to
        // cancel.
        if (!unicode::trim(text).empty() && session.history_enabled) {
            std::string audio_path;
            if (audio_spool) {
                try {
                    audio_path = audio_spool->finalize();
                    audio_spool.reset();
                } catch (const IOError& error) {
                    _log("audio retention finalization failed: " + error_text(error));
                    audio_path.clear();
                }
            }
            try {
                _history.add(text, language, duration_ms, audio_path);
            } catch (...) {
                // A row that could not be written would leave its audio file unnamed, so the file
                // is discarded before the store's error is rethrown.
                if (!audio_path.empty()) {
                    // The dictation fails with the store's error, not with this one.
                    try {
                        _history.discard_audio(audio_path);
                    } catch (...) {
                        report_thread_error("dictation", std::current_exception());
                    }
                }
                throw;
            }
        }
        _log("dictation complete chars=" + std::to_string(unicode::length(text)) + " insertion=" + method);
    } catch (...) {
        std::exception_ptr failure = std::current_exception();
        // Each step of the failure path runs even when an earlier one fails, so that the
        // dictation always ends as failed and with a usable engine.
        typing->close();
        // Setting the stop ends the capture thread if it is still reading.
        _stop_recording.set();
        try {
            engine->close();
        } catch (...) {
        }
        try {
            // A fresh engine replaces the closed one, so the next dictation does not get the
            // closed engine.
            auto fresh = _new_bridge("cloud");
            std::lock_guard guard(_lock);
            _bridge = std::move(fresh);
        } catch (...) {
            report_thread_error("dictation", std::current_exception());
        }
        // Both role and engine are forced, so in practice this gives "error".
        completion_status =
            (session.application_role == "server" || session.engine == "server") ? "server-error" : "error";
        completion_detail = failure_detail(failure);
        _log("dictation failed: " + completion_detail);
    }

    // Clean-up, after success and failure alike.
    typing->close();
    // The callback is removed whatever happened, so the engine holds no typing callback between
    // dictations.
    engine->set_on_text(nullptr);
    if (audio_spool) {
        try {
            // Does nothing after a successful finalize; otherwise it removes the partial file.
            audio_spool->cancel();
        } catch (...) {
            report_thread_error("dictation", std::current_exception());
        }
        audio_spool.reset();
    }
    // Killed and reaped: a recorder never outlives its dictation, nor becomes a zombie.
    if (source && !source_finished) source->abort();
    // Called on success and failure alike; it returns the service to idle and may queue the next
    // dictation.
    _finish_recording(completion_status, completion_detail);
}

std::vector<std::string> DictationDaemon::_desktop_environment() const {
    // An environment given in the options takes precedence over the process's own.
    return _options.desktop_environment ? *_options.desktop_environment : process::current_environment();
}

std::string DictationDaemon::_insert_text(const std::string& value) const {
    return insert_text(value, _desktop_environment(), _options.typing_limit);
}

void DictationDaemon::_finish_recording(const std::string& completion_status, const std::string& completion_detail) {
    bool restart = false;
    {
        std::lock_guard guard(_lock);
        _recording = false;
        _finalizing = false;
        // A restart queued before "quit" is dropped.
        restart = _restart_after_finalization && !_shutdown.is_set();
        _restart_after_finalization = false;
        bool reload = _pending_settings_reload;
        _pending_settings_reload = false;
        _status_text = completion_status;
        _status_detail = completion_detail;
        _started_at = {};
        // The deferred reload runs after _recording is cleared, so a changed engine is replaced
        // now.
        if (reload) _reload_settings();
        // The restart enters the recording state within the same locked section, so no toggle or
        // status ever sees idle in between.
        if (restart) {
            _recording = true;
            _status_text = "starting";
            _status_detail.clear();
            _started_at = std::chrono::steady_clock::now();
            _stop_recording.clear();
        }
    }
    if (!restart) return;
    _log("restart queued during finalization");
    try {
        // Launched outside the lock, unlike in _toggle; the new thread may take _lock at once.
        _launch_dictation();
    } catch (const std::exception& error) {
        // Nobody else would ever end this dictation: go back to idle with the failure.
        std::lock_guard guard(_lock);
        _recording = false;
        _status_text = "error";
        _status_detail = error_text(error);
        _started_at = {};
        // Rethrown to _dictation_thread, which reports it on standard error.
        throw;
    }
}

// The daemon lives in a shared_ptr, as shared_from_this requires, for the whole of serve().
int run_daemon() { return DictationDaemon::create()->serve(); }

}  // namespace parlomo::service
