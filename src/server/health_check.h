// The integrated server child's health endpoint: one plain HTTP/1.1 GET of "/health" on a new
// loopback connection, always to 127.0.0.1 whatever address the child listens on; the Host
// header names that address. Every step has a deadline and at most 1 MiB of the reply body
// is read, so a child that misbehaves can neither hold the supervisor nor fill its memory.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/errors.h"
#include "core/json.h"

namespace parlomo {

inline constexpr size_t MAX_HEALTH_BODY_BYTES = 1048576;

// A reply that is not HTTP: an unreadable status line, an over-long header line, too many
// header lines. Of none of the families a health poll retries.
class HttpProtocolError : public Error {
public:
    using Error::Error;
    const char* type_name() const noexcept override { return "HttpProtocolError"; }
};

struct HealthRequest {
    int port = 0;
    std::string token;        // sent as "Authorization: Bearer <token>"
    std::string public_host;  // the child's bind host, named in the Host header
    // Bounds the connection and each wait for the peer; the whole request never takes more
    // than five times as long.
    std::chrono::milliseconds timeout{2000};
};

// The reply's JSON object. Raises IOError (refused, reset, timed out, closed without a
// reply: TimeoutError and ConnectionError among them), RuntimeError "santé HTTP <code>" for a
// status other than 200, ValueError for a body that is not UTF-8 or JSON (DecodeError for
// the first), RuntimeError "réponse de santé invalide" for JSON that is not an object, and
// HttpProtocolError for a reply that is not HTTP.
Json request_server_health(const HealthRequest& request);

// The reply's JSON object from its status and body, with the failures above.
Json _health_reply(long status, const std::string& body);

// What a health reply tells the readiness wait.
struct HealthState {
    // The text the child gave up with, trimmed, with `token` masked; empty when the "error"
    // member is absent, null, false, zero, empty or blank.
    std::string error;
    // "status" is "ok" and "model_loaded" is the literal true.
    bool ready = false;
};
HealthState _health_state(const Json& reply, std::string_view token);

}  // namespace parlomo
