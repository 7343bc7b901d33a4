// The supervisor of the integrated transcription server "parlomo-server", which one machine
// can run for the others on its private network. It owns at most one server child: it
// provisions the best engine target, starts the child on it with a checked executable, a
// sanitised environment and the access key on its first input line, copies its output into
// the log, polls its health endpoint until the model is loaded, falls back to the next
// target when one fails, and stops the child step by step (closing its input, SIGTERM, then
// SIGKILL to its process group) when it is reconfigured or stopped.
//
// Threads: the service's main thread constructs it, calls `configure` and `stop`, and reads
// `state` and `endpoint`; the dictation thread, through the realtime server engine, calls
// `ensure_started` and then reads `device`, `port`, `token` and `public_host`; each child has
// two output readers that nobody joins and that touch only what they share with it.
//
// Locks, in this order: `_start_lock` (one start at a time, held for a whole start), then the
// owner's locks that its status callback takes, then `_operation_lock` (re-entrant; guards
// every field, held only for short sections that neither call out nor wait). The retained
// error lines' lock and `_control_write_lock` are leaf locks. `configure` and `stop` take only
// `_operation_lock`, so they never wait for a start: they invalidate its operation, which
// wakes its readiness wait at once and ends its provisioning at the next status text.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/errors.h"
#include "core/json.h"
#include "server/output_capture.h"
#include "server/private_network.h"
#include "server/server_child.h"
#include "server/server_provisioning.h"

namespace parlomo {

// Callback taking one preparation text of the server (a `StatusFn`).
using ServerStatusFn = std::function<void(const std::string&)>;

// A flag that, once set, stays set, and that threads can wait on. Operations hold it through
// shared ownership and compare it by identity.
class OperationEvent {
public:
    void set();
    bool is_set() const;
    // True when the flag is set, at once or within `timeout`.
    bool wait_for(std::chrono::milliseconds timeout) const;

private:
    mutable std::mutex _mutex;
    mutable std::condition_variable _changed;
    bool _set = false;
};

// A start that a reconfiguration or a stop has made stale; a run-time error, so whoever
// catches run-time errors catches it too.
class IntegratedServerOperationCancelled : public RuntimeError {
public:
    using RuntimeError::RuntimeError;
    const char* type_name() const noexcept override { return "IntegratedServerOperationCancelled"; }
};

// The escalation of a stop: how long the child may take after its input closes, after
// SIGTERM and after SIGKILL.
struct StopWaits {
    std::chrono::milliseconds after_close{3000};
    std::chrono::milliseconds after_term{2000};
    std::chrono::milliseconds after_kill{1000};
};

// Where the supervisor finds its files and helpers, and its time limits. The defaults are the
// product's; tests point them at a scratch profile, fake provisioning and short waits.
struct IntegratedServerOptions {
    std::filesystem::path data_root;  // empty: DATA_ROOT
    LogFn log;                        // empty: parlomo::log
    ServerProvisioning provisioning;  // no targets while premium_targets is empty
    HostProbes host_probes;           // how `endpoint` finds the advertised address
    std::chrono::milliseconds ready_timeout{180000};
    std::chrono::milliseconds poll_interval{200};
    std::chrono::milliseconds health_timeout{2000};
    StopWaits stop_waits;
};

// What a launch hands back: the running child, the key it was given, the host it listens on.
struct LaunchedServer {
    std::shared_ptr<ServerChild> process;
    std::string token;
    std::string public_host;
};

class IntegratedServerProcess {
public:
    // Sets the fields and starts nothing: "stopped", disabled, device "SERVER", provider
    // "auto", no key, listening on "0.0.0.0", no child. The port is stored unchecked.
    explicit IntegratedServerProcess(int port, ServerStatusFn on_status = {}, IntegratedServerOptions options = {});
    // Stops a child that is still owned.
    virtual ~IntegratedServerProcess();
    IntegratedServerProcess(const IntegratedServerProcess&) = delete;
    IntegratedServerProcess& operator=(const IntegratedServerProcess&) = delete;

    // Writes one control line and a line feed to the child's input, whole and at once.
    // RuntimeError "Canal privé du serveur Parlomo indisponible." when it has no input pipe;
    // a failed write (EPIPE once the child has closed it) passes unchanged.
    void _write_control_line(const std::shared_ptr<ServerChild>& process, const std::string& line);

    // The address other machines use: `integrated_server_endpoint` of the current port.
    std::string endpoint() const;

    // Stores `enabled` and `port` (ValueError for a port outside 1..65535, nothing changed);
    // disabling or moving the port cancels any start, forgets the child ("stopped") and then,
    // without any lock, stops it. Never starts a child.
    void configure(bool enabled, int port);

    // The operation guard. An operation is the (generation, cancellation) pair that a start
    // reads when it begins; it stays current until the next invalidation.
    void _invalidate_operation_locked();
    bool _operation_is_current_locked(std::uint64_t generation, const std::shared_ptr<OperationEvent>& cancellation,
                                      const ServerChild* process = nullptr) const;
    // Raises IntegratedServerOperationCancelled ("La configuration du serveur a changé."
    // while enabled, "Le mode Serveur n’est plus actif." otherwise) for a stale operation.
    void _require_current_operation(std::uint64_t generation, const std::shared_ptr<OperationEvent>& cancellation,
                                    const ServerChild* process = nullptr) const;
    // Reports a status text for a current operation, and notices a change made meanwhile.
    void _emit_for_operation(std::uint64_t generation, const std::shared_ptr<OperationEvent>& cancellation,
                             const std::string& message);
    void _emit(const std::string& message);

    // The last retained error lines (at most three) joined by " · ", or `fallback`.
    std::string _failure_detail(const std::string& fallback) const;

    // Starts one server child for `provider` on `port`: checked executable, access key, bind
    // host, sanitised environment, new session, key line, output readers. Records nothing.
    LaunchedServer _spawn_process(const std::string& provider, int port);

    // One health request to the child on 127.0.0.1 at `port`.
    Json _health_at(int port, const std::string& token, const std::string& public_host) const;
    // Polls the child's health until it is ready; fails when it ends, reports an error, does
    // not answer HTTP, outlasts `timeout` or when the operation goes stale.
    void _wait_until_ready(std::chrono::milliseconds timeout, std::uint64_t generation,
                           const std::shared_ptr<OperationEvent>& cancellation,
                           const std::shared_ptr<ServerChild>& process, int port, const std::string& token,
                           const std::string& public_host);

    // Returns once the owned child runs and has answered ready (virtual so that tests of the
    // engines can stand in a supervisor of their own). RuntimeError otherwise: "Le mode
    // Serveur n’est plus actif.", "La configuration du serveur a changé.", "Aucune cible
    // Premium compatible.", or every target's failure joined by " ; ".
    virtual void ensure_started();

    // Takes the owned child out of the supervisor (the caller holds `_operation_lock`).
    std::shared_ptr<ServerChild> _detach_process_locked(bool reset_state = true);
    // Stops one child: its input closed, then SIGTERM and SIGKILL to its process group, each
    // after its wait; whatever is left of the group once the child has ended is killed. Takes
    // no lock, reports nothing, returns within the three waits.
    static void _stop_process(const std::shared_ptr<ServerChild>& process, const StopWaits& waits = {});
    // Disables the supervisor, cancels any start, forgets and stops the child.
    void stop();

    // The fields, each read whole under `_operation_lock`.
    std::string state() const;        // "stopped", "preparing", "ready" or "error"
    std::string detail() const;       // the failure while "error", else empty
    bool enabled() const;
    std::string device() const;       // device label of the target last recorded, "SERVER" before
    std::string provider() const;     // execution provider of that target, "auto" before
    int port() const;
    std::string token() const;        // access key of the owned child, empty before a start
    std::string public_host() const;  // host the owned child listens on, "0.0.0.0" before
    std::shared_ptr<ServerChild> process() const;
    std::uint64_t _operation_generation_value() const;
    std::shared_ptr<OperationEvent> _operation_cancel_event() const;

protected:
    // Fields in the order the constructor sets them.
    int _port;
    const ServerStatusFn _on_status;
    std::shared_ptr<ServerChild> _process;
    std::string _token;
    std::string _provider = "auto";
    std::string _device = "SERVER";
    std::string _state = "stopped";
    std::string _detail;
    bool _enabled = false;
    std::string _public_host = "0.0.0.0";
    mutable std::recursive_mutex _operation_lock;
    std::mutex _start_lock;
    std::uint64_t _operation_generation = 0;
    std::shared_ptr<OperationEvent> _operation_cancel = std::make_shared<OperationEvent>();
    // `_stderr_lines` with `_stderr_lock`: shared with the error readers, which may outlive
    // the supervisor.
    const std::shared_ptr<RetainedLines> _stderr_lines = std::make_shared<RetainedLines>();
    std::mutex _control_write_lock;

private:
    void _log(const std::string& message) const noexcept;

    IntegratedServerOptions _options;
};

}  // namespace parlomo
