#include "server/integrated_server.h"

#include <utility>

#include "core/errors.h"

namespace parlomo {

namespace {
const char* const NOT_INCLUDED = "Le serveur intégré n’est pas inclus dans cette version de Parlomo.";
}

IntegratedServerProcess::IntegratedServerProcess(int port, ServerStatusFn on_status)
    : _port(port), _on_status(std::move(on_status)) {}

void IntegratedServerProcess::configure(bool enabled, int port) {
    if (port < 1 || port > 65535) {
        throw ValueError("Le port du serveur doit être compris entre 1 et 65535.");
    }
    std::lock_guard guard(_lock);
    bool moved = port != _port;
    _enabled = enabled;
    _port = port;
    if (!enabled || moved) {
        _state = "stopped";
        _detail.clear();
    }
}

void IntegratedServerProcess::ensure_started() {
    std::lock_guard guard(_lock);
    if (!_enabled) throw RuntimeError("Le mode Serveur n’est plus actif.");
    _state = "error";
    _detail = NOT_INCLUDED;
    throw RuntimeError(NOT_INCLUDED);
}

void IntegratedServerProcess::stop() {
    std::lock_guard guard(_lock);
    _enabled = false;
    _state = "stopped";
    _detail.clear();
}

std::string IntegratedServerProcess::endpoint() const {
    throw RuntimeError(NOT_INCLUDED);
}

std::string IntegratedServerProcess::state() const {
    std::lock_guard guard(_lock);
    return _state;
}

std::string IntegratedServerProcess::detail() const {
    std::lock_guard guard(_lock);
    return _detail;
}

bool IntegratedServerProcess::enabled() const {
    std::lock_guard guard(_lock);
    return _enabled;
}

std::string IntegratedServerProcess::device() const {
    std::lock_guard guard(_lock);
    return _device;
}

std::string IntegratedServerProcess::provider() const {
    std::lock_guard guard(_lock);
    return _provider;
}

int IntegratedServerProcess::port() const {
    std::lock_guard guard(_lock);
    return _port;
}

std::string IntegratedServerProcess::token() const {
    std::lock_guard guard(_lock);
    return _token;
}

std::string IntegratedServerProcess::public_host() const {
    std::lock_guard guard(_lock);
    return _public_host;
}

}  // namespace parlomo
