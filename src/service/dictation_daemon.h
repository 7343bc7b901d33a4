// The per-user dictation service: one object that owns the settings, the history store,
// the integrated-server supervisor and the transcription engine, answers the control
// commands on its socket, and runs one dictation at a time.
//
// Threads: the caller's thread (the process's main thread) runs `serve`, the accept loop,
// and every command; a short-lived thread prepares the engine at start; each dictation has
// a dictation thread and a capture thread. Those threads are detached and keep the object
// alive through shared ownership, so the object is only ever made by `create`.
//
// Locks: `_lock` is the service lock, a plain mutex that no thread takes twice. It guards
// every field below that the threads share. "toggle" and "status" hold it for their whole
// work; the settings reload always runs with it held by its caller, so nothing the reload
// calls takes it again. The engine's own lock and the supervisor's lock come after it.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <exception>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/linux_contract.h"
#include "engines/transcription_engine.h"
#include "history/linux_history.h"
#include "server/integrated_server.h"
#include "service/audio_source.h"
#include "service/desktop_programs.h"
#include "service/engine_factory.h"
#include "service/event.h"
#include "service/unix_socket.h"

namespace parlomo::service {

class CaptureQueue;

// Where the service keeps its files and what it is built with. The defaults are those of
// the running process; tests point them at a scratch profile and a scripted engine.
struct ServiceOptions {
    std::filesystem::path data_root = DATA_ROOT;
    std::filesystem::path runtime_root = RUNTIME_ROOT;
    std::filesystem::path socket_path = SOCKET_PATH;
    std::filesystem::path settings_file = SETTINGS_FILE;
    std::filesystem::path history_file = HISTORY_FILE;
    EngineFactory engine_factory = new_cloud_engine;
    AudioSourceFactory audio_source = open_recorder;
    // The environment ("NAME=value" entries) whose PATH, session type, display and
    // SORELL_TEXT_COMMAND decide how a dictation types its text, handed to the typing tools.
    // nullopt: this process's own, read afresh at each use.
    std::optional<std::vector<std::string>> desktop_environment;
    // How long each run of a typing or clipboard program may take.
    TypingLimit typing_limit;
    // The diagnostic log; like `parlomo::log`, it never raises (a line that cannot be written
    // is dropped). Empty: `parlomo::log`.
    std::function<void(const std::string&)> log;
    // Runs a body on a new background thread that nobody joins; raises when no thread can
    // be started. Empty: a detached std::thread.
    std::function<void(std::function<void()>)> start_thread;
    // How long one client may take to send its command and to take the reply, together.
    std::chrono::milliseconds connection_timeout{2000};
    // How long the probe of an existing socket file waits for a connection.
    std::chrono::milliseconds probe_timeout{200};
    // The integrated-server supervisor's own options; its data directory and log default to
    // the service's.
    IntegratedServerOptions integrated_server;
};

class DictationDaemon : public std::enable_shared_from_this<DictationDaemon> {
    struct Passkey {};

public:
    // Loads the settings (forcing the engine "cloud" and the role "client" in memory only)
    // and builds the history store, the supervisor (disabled) and the engine. Starts no
    // thread, opens no socket, connection or database.
    static std::shared_ptr<DictationDaemon> create(ServiceOptions options = {});
    DictationDaemon(Passkey, ServiceOptions options);
    DictationDaemon(const DictationDaemon&) = delete;
    DictationDaemon& operator=(const DictationDaemon&) = delete;

    // The accept loop, on the calling thread: secures the data and runtime directories,
    // refuses to start beside a running service, binds the socket, starts the engine
    // preparation and answers one command per connection until "quit". Returns 0 after
    // "quit"; any error that ends the loop (an interrupt included) propagates after the
    // clean-up has closed the engine and removed the socket file.
    int serve();

    // Executes one control command (already stripped of surrounding white space) and
    // returns its reply; an unknown word gets `ok` false and "unknown-command".
    Json command(const std::string& name);

    // Starts the engine preparation on a thread of its own unless one is running; false
    // when one was in flight. Takes the service lock: the caller must not hold it.
    bool _start_model_prefetch();
    // Declares the cloud engine ready and asks it to pre-connect.
    void _prefetch_models();
    // The supervisor's status callback: one preparation text becomes the model state.
    void _on_model_status(const std::string& message);
    // Adopts the settings file; the caller holds the service lock.
    void _reload_settings();
    // A new engine for the current settings; neither closes nor replaces `bridge`.
    std::shared_ptr<TranscriptionEngine> _new_bridge(const std::string& engine);

    // The engine of the next dictation (for tests and the clean-up).
    std::shared_ptr<TranscriptionEngine> bridge() const;
    Settings settings() const;
    IntegratedServerProcess& integrated_server() { return *_integrated_server; }
    const history::HistoryStore& history() const { return _history; }

private:
    Json _toggle();
    Json _status();
    Json _reload_command();
    Json _quit();

    void _serve_connection(int fd);
    void _cleanup();
    // The lock file beside the socket that serialises starts ("parlomo.sock.lock").
    std::filesystem::path _start_lock_path() const;
    // Removes the socket file when it is still the one this service bound.
    void _remove_own_socket();

    // Starts the preparation worker with the service lock already held by the caller.
    bool _start_model_prefetch_locked();
    void _launch_prefetch_worker();
    void _prefetch_worker() noexcept;

    // The dictation thread and its end.
    void _launch_dictation();
    void _dictation_thread() noexcept;
    void _record();
    std::vector<std::string> _desktop_environment() const;
    std::string _insert_text(const std::string& value) const;
    void _finish_recording(const std::string& completion_status, const std::string& completion_detail = "");

    void _log(const std::string& message) const;
    void _start_thread(std::function<void()> body, const char* what);

    ServiceOptions _options;

    // Fields in the order the constructor sets them.
    Settings _settings;
    history::HistoryStore _history;
    mutable std::mutex _lock;
    Event _stop_recording;
    bool _recording = false;
    bool _finalizing = false;
    bool _restart_after_finalization = false;
    bool _pending_settings_reload = false;
    std::string _status_text = "ready";
    std::string _status_detail;
    std::string _model_status = "preparing";
    int _model_progress = -1;
    std::string _model_status_detail;
    std::string _model_engine;
    std::chrono::steady_clock::time_point _started_at{};
    Event _shutdown;
    // Raised with `_shutdown`: ends the accept loop's wait, which otherwise lasts until a
    // client comes.
    WakeUp _wake;
    bool _model_prefetch_inflight = false;
    std::unique_ptr<IntegratedServerProcess> _integrated_server;
    std::shared_ptr<TranscriptionEngine> _bridge;
    // Device and inode of the socket file this service bound; set once it listens.
    std::optional<std::pair<dev_t, ino_t>> _socket_identity;
};

// The `daemon` command: builds the service for this process's profile and runs its accept
// loop on the calling thread; the result of `serve`.
int run_daemon();

}  // namespace parlomo::service
