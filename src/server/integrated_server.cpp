/*
 * Supervises the integrated-server child process. ensure_started, serialised by _start_lock,
 * either reuses a live child or tries each provisioning target in turn: provision it, spawn the
 * child with a filtered environment and its token on the control pipe, then poll /health until
 * ready. Every change to shared state happens under _operation_lock. Each start captures a
 * generation number and a cancellation event, and configure and stop replace both, so a start in
 * flight notices at its next check and gives up. Children are stopped outside the lock: stdin is
 * closed first, then SIGTERM, then SIGKILL to the process group.
 */
#include "server/integrated_server.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <system_error>
#include <thread>
#include <utility>

#include "core/log.h"
#include "core/paths.h"
#include "core/unicode.h"
#include "server/child_environment.h"
#include "server/health_check.h"
#include "server/server_access.h"

namespace fs = std::filesystem;

namespace parlomo {
namespace {

const char* const NOT_ACTIVE = "Le mode Serveur n’est plus actif.";
const char* const CHANGED = "La configuration du serveur a changé.";
const char* const NO_TARGET = "Aucune cible Premium compatible.";
const char* const PREPARING = "Préparation du serveur Premium…";
const char* const NO_CONTROL_PIPE = "Canal privé du serveur Parlomo indisponible.";
const char* const ABSENT = "Serveur Parlomo embarqué absent. Réinstallez l’application.";
const char* const NOT_EXECUTABLE = "Serveur Parlomo non exécutable : ";
const char* const REFUSED_HOST = "Le serveur intégré refuse une écoute ws:// hors réseau privé.";
const char* const LOAD_EXPIRED = "Le chargement du serveur Premium a expiré.";
const char* const STOPPED_WITH = "Le serveur intégré s’est arrêté (code ";

bool is_loopback_name(const std::string& host) { return host == "::1" || host == "localhost" || host == "127.0.0.1"; }

// All of these spellings mean every interface; such a host is passed on as given, with no
// private-network check.
bool is_wildcard_bind_host(const std::string& host) {
    return host == "*" || host == "::" || host == "+" || host == "0.0.0.0";
}

// An existing name keeps its position and gets the new value; an unknown name is appended, so each
// variable set here appears once.
void set_variable(EnvironmentEntries& environment, const std::string& name, const std::string& value) {
    for (auto& entry : environment) {
        if (entry.first == name) {
            entry.second = value;
            return;
        }
    }
    environment.emplace_back(name, value);
}

// The child's own output must never block it: each stream is drained by a thread of its
// own that owns the descriptor and what it shares.
void start_reader(int fd, std::string prefix, std::string secret, std::shared_ptr<RetainedLines> retained,
                  std::shared_ptr<ThrottledLog> log) {
    // Counted before the thread exists. It is balanced by reader_ended either at the end of the
    // thread or in the catch below when the thread cannot be created.
    if (retained) retained->reader_started();
    try {
        // std::thread throws std::system_error when it cannot start a thread. The catch then
        // closes the descriptor the thread would have owned and rethrows.
        std::thread([fd, prefix = std::move(prefix), secret = std::move(secret), retained,
                     log = std::move(log)] {
            capture_output(fd, prefix, secret, retained, log);
            if (retained) retained->reader_ended();
        }).detach();
    } catch (...) {
        if (retained) retained->reader_ended();
        ::close(fd);
        throw;
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------
// OperationEvent

void OperationEvent::set() {
    {
        // _set changes under the mutex but the notification comes after it is released. The
        // predicate in wait_for rechecks _set, so no wake-up is lost.
        std::lock_guard guard(_mutex);
        _set = true;
    }
    _changed.notify_all();
}

bool OperationEvent::is_set() const {
    std::lock_guard guard(_mutex);
    return _set;
}

bool OperationEvent::wait_for(std::chrono::milliseconds timeout) const {
    std::unique_lock guard(_mutex);
    // True as soon as the event is set. False when the timeout passes with the event still unset.
    // The predicate also absorbs spurious wake-ups.
    return _changed.wait_for(guard, timeout, [this] { return _set; });
}

// ---------------------------------------------------------------------------------------
// State and operation guard

IntegratedServerProcess::IntegratedServerProcess(int port, ServerStatusFn on_status, IntegratedServerOptions options)
    : _port(port), _on_status(std::move(on_status)), _options(std::move(options)) {
    if (_options.data_root.empty()) _options.data_root = DATA_ROOT;
    // Without provisioning no target qualifies, and a start ends in the usual "no target" error.
    if (!_options.provisioning.premium_targets || !_options.provisioning.ensure_premium) {
        // The replacement happens even when only ensure_premium is missing. With no targets the
        // start loop never runs, so an empty ensure_premium is never called.
        _options.provisioning.premium_targets = [] { return std::vector<PremiumTarget>{}; };
    }
}

IntegratedServerProcess::~IntegratedServerProcess() {
    // The child is taken under the lock but stopped outside it, because stopping may wait through
    // all of stop_waits.
    std::shared_ptr<ServerChild> child;
    {
        std::lock_guard guard(_operation_lock);
        child = std::move(_process);
    }
    _stop_process(child, _options.stop_waits);
}

// Swallows every failure, so logging can be used from catch handlers and cleanup paths without
// throwing.
void IntegratedServerProcess::_log(const std::string& message) const noexcept {
    try {
        if (_options.log) {
            _options.log(message);
        } else {
            parlomo::log(message);
        }
    } catch (...) {
        // A line the log refuses must not change what the server does.
    }
}

// This can throw; ensure_started catches that when it logs the endpoint.
std::string IntegratedServerProcess::endpoint() const { return integrated_server_endpoint(port(), _options.host_probes); }

// The old event is set first, which wakes any start sleeping on it; later starts get a new
// generation and a fresh, unset event. Callers hold _operation_lock.
void IntegratedServerProcess::_invalidate_operation_locked() {
    _operation_cancel->set();
    ++_operation_generation;
    _operation_cancel = std::make_shared<OperationEvent>();
}

bool IntegratedServerProcess::_operation_is_current_locked(std::uint64_t generation,
                                                           const std::shared_ptr<OperationEvent>& cancellation,
                                                           const ServerChild* process) const {
    // An operation is current only while the server is enabled, its generation and event have not
    // been replaced, the event is unset, and, when a child is given, that child is still the
    // installed one.
    return _enabled && generation == _operation_generation && cancellation == _operation_cancel &&
           !cancellation->is_set() && (process == nullptr || process == _process.get());
}

void IntegratedServerProcess::_require_current_operation(std::uint64_t generation,
                                                         const std::shared_ptr<OperationEvent>& cancellation,
                                                         const ServerChild* process) const {
    bool current;
    bool enabled;
    {
        std::lock_guard guard(_operation_lock);
        current = _operation_is_current_locked(generation, cancellation, process);
        enabled = _enabled;
    }
    // The message tells a reconfiguration (still enabled: CHANGED) apart from a shutdown
    // (NOT_ACTIVE).
    if (!current) throw IntegratedServerOperationCancelled(enabled ? CHANGED : NOT_ACTIVE);
}

void IntegratedServerProcess::_emit_for_operation(std::uint64_t generation,
                                                  const std::shared_ptr<OperationEvent>& cancellation,
                                                  const std::string& message) {
    // Checked before the message so a stale start says nothing. Checked again after it so that a
    // stop arriving during the callback ends the start at once.
    _require_current_operation(generation, cancellation);
    _emit(message);
    _require_current_operation(generation, cancellation);
}

void IntegratedServerProcess::_emit(const std::string& message) {
    if (_on_status) _on_status(message);
}

// ---------------------------------------------------------------------------------------
// Output and control pipe

void IntegratedServerProcess::_write_control_line(const std::shared_ptr<ServerChild>& process, const std::string& line) {
    if (!process || !process->has_stdin()) throw RuntimeError(NO_CONTROL_PIPE);
    // Serialises writers, so lines written from different threads never interleave on the child's
    // stdin.
    std::lock_guard guard(_control_write_lock);
    process->write_stdin(line + "\n");
}

std::string IntegratedServerProcess::_failure_detail(const std::string& fallback) const {
    // Waits up to one second for the stderr readers, so that lines written just before the child
    // exited can be included.
    _stderr_lines->wait_for_readers(std::chrono::seconds(1));
    // Keeps only the last FAILURE_DETAIL_LINES lines and joins them with " · ", so "a" and "b"
    // give "a · b". With no lines, the fallback text is used.
    const auto lines = _stderr_lines->last(FAILURE_DETAIL_LINES);
    if (lines.empty()) return fallback;
    std::string detail;
    for (const auto& line : lines) {
        if (!detail.empty()) detail += " · ";
        detail += line;
    }
    return detail;
}

// ---------------------------------------------------------------------------------------
// Launch

LaunchedServer IntegratedServerProcess::_spawn_process(const std::string& provider, int port) {
    const EnvLookup env = process_environment();
    fs::path executable = integrated_server_path(env, _options.data_root, application_executable());
    // The very file checked here is the one started: a relative path is anchored now, so
    // that the start never looks a bare name up on PATH.
    if (executable.is_relative()) executable = fs::current_path() / executable;
    struct stat st {};
    // stat follows symlinks. A missing file, a missing directory on the way, or a symlink loop all
    // mean the server is absent; other errors are raised with their errno.
    if (::stat(executable.c_str(), &st) != 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP) throw RuntimeError(ABSENT);
        throw_errno(executable.string());
    }
    // A directory or any other non-regular file at that path also counts as absent.
    if (!S_ISREG(st.st_mode)) throw RuntimeError(ABSENT);
    if (::access(executable.c_str(), X_OK) != 0) throw RuntimeError(NOT_EXECUTABLE + executable.string());

    // The token reaches the child through the SERVER-TOKEN control line below, and both output
    // readers are given it as the secret.
    const std::string token = load_or_create_integrated_server_token(env, _options.data_root);

    std::string host = unicode::trim(env("PARLOMO_SERVER_HOST").value_or(""));
    // An unset or blank PARLOMO_SERVER_HOST means listening on every IPv4 interface.
    if (host.empty()) host = "0.0.0.0";
    const bool loopback = is_loopback_name(host);
    // Loopback names and wildcard spellings pass unchanged. Any other host must be a private IPv4
    // address, or the start is refused.
    if (!is_wildcard_bind_host(host) && !loopback) {
        if (!is_integrated_private_ipv4(host)) throw RuntimeError(REFUSED_HOST);
        // An IPv4 address has no zone: a suffix would only reach the child and the Host line.
        host = unicode::trim(host.substr(0, host.find('%')));
    }

    // The parent's environment, minus the names is_sensitive_environment_name rejects; the
    // settings below then override or add to it.
    EnvironmentEntries environment = integrated_server_child_environment();
    set_variable(environment, "PARLOMO_SERVER_HOST", host);
    set_variable(environment, "PARLOMO_SERVER_PORT", std::to_string(port));
    set_variable(environment, "PARLOMO_WHISPER_RUNTIME", (_options.data_root / "runtime" / "whisper-ctranslate2").string());
    set_variable(environment, "PARLOMO_WHISPER_MODEL", (_options.data_root / "models" / "whisper-ctranslate2").string());
    set_variable(environment, "PARLOMO_WHISPER_PROVIDER", provider);
    set_variable(environment, "PARLOMO_SERVER_LOG_FILE", "off");
    set_variable(environment, "PARLOMO_PARENT_WATCHDOG_STDIN", "1");
    if (!loopback) set_variable(environment, "PARLOMO_ALLOW_PLAINTEXT_LAN", "1");

    // Cleared before the new child starts, so _failure_detail reports only this child's lines.
    _stderr_lines->clear();

    process::Options options;
    options.argv = {executable.string()};
    options.env = std::vector<std::string>();
    for (const auto& [name, value] : environment) options.env->push_back(name + "=" + value);
    // The child starts a session of its own, which is the group that _stop_process signals.
    options.new_session = true;
    options.in = process::Stdio::Pipe;
    options.out = process::Stdio::Pipe;
    options.err = process::Stdio::Pipe;
    std::shared_ptr<ServerChild> child = ServerChild::start(options);

    try {
        // The token is the first line on stdin. If writing it fails, the new child is stopped
        // here, since nothing else holds it yet.
        _write_control_line(child, "SERVER-TOKEN " + token);
    } catch (...) {
        _stop_process(child, _options.stop_waits);
        throw;
    }

    // One rate for the child's two streams together.
    auto log = std::make_shared<ThrottledLog>(
        _options.log ? _options.log : LogFn([](const std::string& line) { parlomo::log(line); }), SERVER_OUTPUT_SOURCE);
    // The descriptors are handed over; from here each reader thread owns and closes its own.
    const int out = child->take_stdout();
    const int err = child->take_stderr();
    try {
        start_reader(out, "integrated server: ", token, nullptr, log);
    } catch (const std::system_error& error) {
        // When the first reader cannot start, the stderr descriptor meant for the second reader is
        // closed here.
        if (err >= 0) ::close(err);
        _stop_process(child, _options.stop_waits);
        throw RuntimeError(std::string("Impossible de lire la sortie du serveur intégré : ") + error.what());
    }
    try {
        start_reader(err, "integrated server error: ", token, _stderr_lines, log);
    } catch (const std::system_error& error) {
        _stop_process(child, _options.stop_waits);
        throw RuntimeError(std::string("Impossible de lire la sortie du serveur intégré : ") + error.what());
    }
    // ensure_started installs the child, token and host together under _operation_lock, and only
    // if its start is still current.
    return {child, token, host};
}

// ---------------------------------------------------------------------------------------
// Health and readiness

Json IntegratedServerProcess::_health_at(int port, const std::string& token, const std::string& public_host) const {
    HealthRequest request;
    request.port = port;
    request.token = token;
    request.public_host = public_host;
    // health_timeout bounds each single poll, not the whole readiness wait, which ready_timeout
    // bounds.
    request.timeout = _options.health_timeout;
    return request_server_health(request);
}

void IntegratedServerProcess::_wait_until_ready(std::chrono::milliseconds timeout, std::uint64_t generation,
                                                const std::shared_ptr<OperationEvent>& cancellation,
                                                const std::shared_ptr<ServerChild>& process, int port,
                                                const std::string& token, const std::string& public_host) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // Sleeps for one poll interval, cut short when the event is set. The check then raises the
    // cancellation at once instead of at the next loop.
    auto pause = [&] {
        if (cancellation->wait_for(_options.poll_interval)) {
            _require_current_operation(generation, cancellation, process.get());
        }
    };
    while (std::chrono::steady_clock::now() < deadline) {
        _require_current_operation(generation, cancellation, process.get());
        // poll yields an exit status once the child has ended. The attempt then fails with the
        // child's last stderr lines, or with "stopped (code N)" when it wrote none.
        if (auto status = process->poll()) {
            throw RuntimeError(_failure_detail(STOPPED_WITH + std::to_string(*status) + ")."));
        }
        Json reply;
        // Refused or timed-out connections, unreadable bodies and non-200 statuses all mean "not
        // up yet" and are retried until the deadline.
        try {
            reply = _health_at(port, token, public_host);
        } catch (const IOError&) {
            pause();
            continue;
        } catch (const ValueError&) {
            pause();
            continue;
        } catch (const RuntimeError&) {
            pause();
            continue;
        }
        // Checked again after the request, which may take up to five health timeouts, so a stale
        // reply is never acted on.
        _require_current_operation(generation, cancellation, process.get());
        const HealthState state = _health_state(reply, token);
        // A child that reports an error fails the attempt at once instead of at the deadline.
        if (!state.error.empty()) throw RuntimeError(state.error);
        if (state.ready) return;
        pause();
    }
    throw TimeoutError(LOAD_EXPIRED, ETIMEDOUT);
}

// ---------------------------------------------------------------------------------------
// Start with target fallback

void IntegratedServerProcess::ensure_started() {
    // Concurrent starts run one after another. The second finds the first's child ready and
    // returns at once.
    std::lock_guard start(_start_lock);

    std::uint64_t generation;
    std::shared_ptr<OperationEvent> cancellation;
    int port;
    std::shared_ptr<ServerChild> owned;
    std::shared_ptr<ServerChild> ended;
    std::string token;
    std::string host;
    bool ready = false;
    {
        std::lock_guard guard(_operation_lock);
        if (!_enabled) throw RuntimeError(NOT_ACTIVE);
        generation = _operation_generation;
        cancellation = _operation_cancel;
        port = _port;
        owned = _process;
        token = _token;
        host = _public_host;
        // A child that poll reports as still running is kept. One that has ended is detached, and
        // the state returns to "preparing".
        if (owned && !owned->poll()) {
            ready = _state == "ready";
        } else {
            ended = std::move(owned);
            owned.reset();
            _process.reset();
            _state = "preparing";
            _detail.clear();
        }
    }
    // A child that ended by itself may have left processes in its group.
    _stop_process(ended, _options.stop_waits);
    if (ready) return;

    // owned is non-empty only for a live child that is not yet "ready".
    if (owned) {
        // A child that is still starting: wait for it rather than start another.
        try {
            _wait_until_ready(_options.ready_timeout, generation, cancellation, owned, port, token, host);
            std::lock_guard guard(_operation_lock);
            if (!_operation_is_current_locked(generation, cancellation, owned.get())) {
                throw IntegratedServerOperationCancelled(CHANGED);
            }
            _state = "ready";
            return;
        } catch (const IntegratedServerOperationCancelled& cancelled) {
            // Callers receive a RuntimeError carrying the cancellation as its nested exception.
            std::throw_with_nested(RuntimeError(cancelled.what()));
        }
    }

    _require_current_operation(generation, cancellation);
    std::vector<PremiumTarget> targets;
    try {
        targets = _options.provisioning.premium_targets();
    } catch (const std::exception& error) {
        // The start is over: its state says so rather than "preparing" for ever.
        std::lock_guard guard(_operation_lock);
        if (_operation_is_current_locked(generation, cancellation)) {
            _state = "error";
            _detail = error_text(error);
        }
        throw;
    }
    _require_current_operation(generation, cancellation);
    // With no target, the state becomes "error" with NO_TARGET, unless configure or stop has taken
    // over in the meantime.
    if (targets.empty()) {
        {
            std::lock_guard guard(_operation_lock);
            if (_operation_is_current_locked(generation, cancellation)) {
                _state = "error";
                _detail = NO_TARGET;
            }
        }
        throw RuntimeError(NO_TARGET);
    }

    std::vector<std::string> failures;
    const PremiumTarget* winner = nullptr;
    // Targets are tried in the order provisioning returns them; the first one that becomes ready
    // ends the loop.
    for (const auto& target : targets) {
        std::shared_ptr<ServerChild> candidate;
        std::shared_ptr<ServerChild> installed;
        try {
            _emit_for_operation(generation, cancellation, PREPARING);
            // Each provisioning message passes through _emit_for_operation, so a cancellation
            // during provisioning surfaces as an exception from inside this callback.
            _options.provisioning.ensure_premium(_options.data_root, target.target, [&](const std::string& message) {
                _emit_for_operation(generation, cancellation, message);
            });
            _require_current_operation(generation, cancellation);
            LaunchedServer launched = _spawn_process(target.provider, port);
            candidate = launched.process;
            {
                // Provider, device, child, token and host are published under one lock, and only
                // while the start is current; from here the child belongs to the object.
                std::lock_guard guard(_operation_lock);
                if (!_operation_is_current_locked(generation, cancellation)) {
                    throw IntegratedServerOperationCancelled(CHANGED);
                }
                _provider = target.provider;
                _device = target.device;
                _process = candidate;
                _token = launched.token;
                _public_host = launched.public_host;
                installed = std::move(candidate);
                // Emptying candidate keeps the catch below from stopping the installed child
                // directly; that child is stopped only if it is still _process.
                candidate.reset();
            }
            _wait_until_ready(_options.ready_timeout, generation, cancellation, installed, port, launched.token,
                              launched.public_host);
            {
                std::lock_guard guard(_operation_lock);
                if (!_operation_is_current_locked(generation, cancellation, installed.get())) {
                    throw IntegratedServerOperationCancelled(CHANGED);
                }
                _state = "ready";
                _detail.clear();
            }
            winner = &target;
        } catch (const std::exception& error) {
            // candidate is non-empty only when the spawn succeeded but installation was refused.
            _stop_process(candidate, _options.stop_waits);
            std::shared_ptr<ServerChild> detached;
            if (installed) {
                std::lock_guard guard(_operation_lock);
                // Detached only if it is still the installed child, since configure or stop may
                // already have taken it. Passing false leaves state and detail as they are.
                if (_process == installed) detached = _detach_process_locked(false);
            }
            _stop_process(detached, _options.stop_waits);

            // A cancellation ends the whole start instead of moving on to the next target.
            if (const auto* cancelled = dynamic_cast<const IntegratedServerOperationCancelled*>(&error)) {
                std::throw_with_nested(RuntimeError(cancelled->what()));
            }
            try {
                // Any other failure also ends the start when the operation has become stale in the
                // meantime.
                _require_current_operation(generation, cancellation);
            } catch (const IntegratedServerOperationCancelled& guard) {
                std::throw_with_nested(RuntimeError(guard.what()));
            }
            // The message as it is, also an empty one: the provider alone names the failure.
            const std::string message = error.what();
            failures.push_back(target.provider + ": " + message);
            _log("integrated server provider fallback from=" + target.provider +
                 " error=" + unicode::without_controls(message));
            continue;
        }
        // Reached only once a target is ready.
        break;
    }

    if (winner) {
        std::string address;
        try {
            // When endpoint() throws, the log names the address "(unavailable)" and the start
            // still succeeds.
            address = endpoint();
        } catch (const std::exception&) {
            address = "(unavailable)";
        }
        _log("integrated server ready endpoint=" + address + " provider=" + winner->provider);
        return;
    }

    std::string detail;
    for (const auto& failure : failures) {
        // Two failures are joined as "p1: m1 ; p2: m2".
        if (!detail.empty()) detail += " ; ";
        detail += failure;
    }
    {
        std::lock_guard guard(_operation_lock);
        // The state becomes "error" only while the start is current; otherwise configure or stop
        // owns the state.
        if (_operation_is_current_locked(generation, cancellation)) {
            _state = "error";
            _detail = detail;
        }
    }
    throw RuntimeError(detail);
}

// ---------------------------------------------------------------------------------------
// Stopping and reconfiguration

void IntegratedServerProcess::configure(bool enabled, int port) {
    // An invalid port raises before anything changes.
    require_server_port(port);
    std::shared_ptr<ServerChild> detached;
    {
        std::lock_guard guard(_operation_lock);
        // Enabling again on the same port keeps a running child. Disabling, or changing the port,
        // cancels the start in flight and stops the child.
        const bool moved = port != _port;
        _enabled = enabled;
        _port = port;
        if (!enabled || moved) {
            _invalidate_operation_locked();
            detached = _detach_process_locked(true);
        }
    }
    _stop_process(detached, _options.stop_waits);
}

std::shared_ptr<ServerChild> IntegratedServerProcess::_detach_process_locked(bool reset_state) {
    std::shared_ptr<ServerChild> child = std::move(_process);
    _process.reset();
    // configure and stop pass true and set "stopped". The failure path in ensure_started passes
    // false, so an "error" it writes later is kept.
    if (reset_state) {
        _state = "stopped";
        _detail.clear();
    }
    return child;
}

void IntegratedServerProcess::_stop_process(const std::shared_ptr<ServerChild>& process, const StopWaits& waits) {
    if (!process) return;
    // Once the child has ended, whatever it left in its group (its own helpers) goes too; the
    // child is reaped only after that, so the group's id is still its own when signalled.
    auto clear_group = [&] {
        // The group is killed before the reap, while the ended child's id still names its group.
        process->signal_group(SIGKILL);
        process->reap();
    };
    // Escalation: an ended child is cleaned up at once. Otherwise stdin is closed first, then
    // SIGTERM, then SIGKILL, each followed by its own wait from waits.
    if (process->poll()) {
        clear_group();
        return;
    }
    process->close_stdin();
    if (process->wait_for(waits.after_close)) {
        clear_group();
        return;
    }
    // When the group cannot be signalled, the child alone is.
    if (!process->signal_group(SIGTERM)) process->signal_child(SIGTERM);
    if (process->wait_for(waits.after_term)) {
        clear_group();
        return;
    }
    if (!process->signal_group(SIGKILL)) process->signal_child(SIGKILL);
    // If the child has not exited within after_kill even after SIGKILL, it is not reaped here.
    if (process->wait_for(waits.after_kill)) process->reap();
}

void IntegratedServerProcess::stop() {
    std::shared_ptr<ServerChild> detached;
    {
        std::lock_guard guard(_operation_lock);
        // Unlike configure, stop always disables the server, cancels the current operation and
        // drops the child.
        _enabled = false;
        _invalidate_operation_locked();
        detached = _detach_process_locked(true);
    }
    _stop_process(detached, _options.stop_waits);
}

// ---------------------------------------------------------------------------------------
// Fields

std::string IntegratedServerProcess::state() const {
    // Every accessor takes _operation_lock and returns a copy, so readers never see a value that a
    // start is changing at that moment.
    std::lock_guard guard(_operation_lock);
    return _state;
}

std::string IntegratedServerProcess::detail() const {
    std::lock_guard guard(_operation_lock);
    return _detail;
}

bool IntegratedServerProcess::enabled() const {
    std::lock_guard guard(_operation_lock);
    return _enabled;
}

std::string IntegratedServerProcess::device() const {
    std::lock_guard guard(_operation_lock);
    return _device;
}

std::string IntegratedServerProcess::provider() const {
    std::lock_guard guard(_operation_lock);
    return _provider;
}

int IntegratedServerProcess::port() const {
    std::lock_guard guard(_operation_lock);
    return _port;
}

std::string IntegratedServerProcess::token() const {
    std::lock_guard guard(_operation_lock);
    return _token;
}

std::string IntegratedServerProcess::public_host() const {
    std::lock_guard guard(_operation_lock);
    return _public_host;
}

std::shared_ptr<ServerChild> IntegratedServerProcess::process() const {
    std::lock_guard guard(_operation_lock);
    return _process;
}

std::uint64_t IntegratedServerProcess::_operation_generation_value() const {
    std::lock_guard guard(_operation_lock);
    return _operation_generation;
}

std::shared_ptr<OperationEvent> IntegratedServerProcess::_operation_cancel_event() const {
    std::lock_guard guard(_operation_lock);
    return _operation_cancel;
}

}  // namespace parlomo
