// The supervisor of the integrated transcription server "parlomo-server", which one machine
// can run for the others on its private network.
//
// This build carries no integrated server: the supervisor exists so the service can own one
// (constructed disabled, stopped at quit) and so the realtime server engine has something to
// connect through. It stays "stopped" and `ensure_started` refuses with a clear error. The
// fields the engine reads (`device`, `port`, `token`, `public_host`) are guarded by the
// supervisor's own lock; subclasses (test fakes, the full supervisor) set them through the
// protected members.
#pragma once

#include <functional>
#include <mutex>
#include <string>

namespace parlomo {

// Callback taking one preparation text of the server (a `StatusFn`).
using ServerStatusFn = std::function<void(const std::string&)>;

class IntegratedServerProcess {
public:
    // No input or output: "stopped", empty detail, disabled, device "SERVER", provider
    // "auto", no token, listening on "0.0.0.0". The port is stored unchecked.
    explicit IntegratedServerProcess(int port, ServerStatusFn on_status = {});
    virtual ~IntegratedServerProcess() = default;

    IntegratedServerProcess(const IntegratedServerProcess&) = delete;
    IntegratedServerProcess& operator=(const IntegratedServerProcess&) = delete;

    // Stores `enabled` and `port`; a port outside 1..65535 raises ValueError and changes
    // nothing. Disabling or moving the port leaves the supervisor "stopped". Never starts
    // the server.
    virtual void configure(bool enabled, int port);

    // Returns once the server runs and is ready. Raises RuntimeError: "Le mode Serveur n’est
    // plus actif." while disabled; otherwise, in this build, that no integrated server is
    // included (state "error" with that detail).
    virtual void ensure_started();

    // Disables the supervisor and stops the server if one runs; a second call does nothing.
    virtual void stop();

    // The address other machines use to reach the server. This build advertises none and
    // raises RuntimeError.
    virtual std::string endpoint() const;

    std::string state() const;        // "stopped", "preparing", "ready" or "error"
    std::string detail() const;       // the last failure while "error", else empty
    bool enabled() const;
    std::string device() const;       // device label of the running target, "SERVER" before
    std::string provider() const;     // execution provider of the running target, "auto" before
    int port() const;
    std::string token() const;        // access key of the running server, empty before a start
    std::string public_host() const;  // address the server listens on, "0.0.0.0" by default

protected:
    mutable std::mutex _lock;
    std::string _state = "stopped";
    std::string _detail;
    bool _enabled = false;
    std::string _device = "SERVER";
    std::string _provider = "auto";
    int _port;
    std::string _token;
    std::string _public_host = "0.0.0.0";
    ServerStatusFn _on_status;
};

}  // namespace parlomo
