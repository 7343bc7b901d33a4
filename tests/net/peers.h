// Helpers shared by the WebSocket tests: a scripted raw peer and short stream time-outs.
#pragma once

#include <chrono>
#include <string>

#include "core/json.h"
#include "net/transport.h"
#include "support/fixture_process.h"

namespace parlomo::net::testing {

// raw_peer.py running `steps` (a JSON array, or text parsed as one) on one connection.
class RawPeer : public parlomo::testing::FixtureProcess {
public:
    explicit RawPeer(const Json& steps) : FixtureProcess("raw_peer.py", {json_compact(steps)}) {}
    explicit RawPeer(const char* steps) : RawPeer(Json::parse(steps)) {}
    std::string url(const std::string& path = "/") const {
        return "ws://127.0.0.1:" + std::to_string(port()) + path;
    }
};

// The steps `first` followed by those of `then`.
inline Json steps(Json first, const Json& then) {
    for (const auto& step : then) first.push_back(step);
    return first;
}

inline TransportOptions stream_timeout(std::chrono::milliseconds timeout) {
    TransportOptions options;
    options.stream_timeout = timeout;
    return options;
}

}  // namespace parlomo::net::testing
