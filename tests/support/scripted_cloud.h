// A scripted cloud realtime service on loopback over wss://, with a certificate for the
// build's cloud host from a test CA made for it. Its handler is one of tests/fixtures/cloud
// (see cloud.py there: the dictation language picks each dictation's scenario).
//
//   ScriptedCloud cloud("persistent");         // an ephemeral port; trusted by this process
//   options.transport = cloud.transport();     // the cloud host resolves to that port
//
// Tests that run the real executable bind the build's own port instead (ScriptedCloud(
// "persistent", cloud_port())) and hand the child SSL_CERT_FILE=cloud.ca_file(); such tests
// are declared with OWN_NETWORK ${PARLOMO_CLOUD_PORT} (tests/CMakeLists.txt) so that each
// runs in a network of its own. Header-only: link the net library (through parlomo_engines)
// and parlomo_test_peers.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <stdexcept>
#include <vector>

#include "net/address.h"
#include "net/transport.h"
#include "parlomo/build_config.h"
#include "support/fixture_process.h"
#include "support/test_ca.h"

namespace parlomo::testing {

inline std::string cloud_host() { return net::_parse_server_websocket_url(build::CLOUD_URL).host; }
inline int cloud_port() { return net::_parse_server_websocket_url(build::CLOUD_URL).port; }

class ScriptedCloud {
public:
    explicit ScriptedCloud(const std::string& script, int port = 0)
        : _cert(_ca.issue("cloud", alt_names())), _trust(_ca.trust()), _process(start(script, port)), server(*_process) {}

    std::string ca_file() const { return _ca.ca_file(); }
    int port() const { return server.port(); }

    // Transport options under which the cloud host resolves to this server.
    net::TransportOptions transport(std::chrono::milliseconds stream_timeout = std::chrono::milliseconds(10000)) const {
        net::TransportOptions options;
        const int port = server.port();
        options.resolver = [port](const std::string&, int) {
            return std::vector<net::ResolvedAddress>{net::ResolvedAddress::numeric("127.0.0.1", port)};
        };
        options.stream_timeout = stream_timeout;
        return options;
    }

    // The text of the client's next message other than a ping.
    std::string next_message(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
        for (;;) {
            std::string message = server.expect_json("MESSAGE", timeout).get<std::string>();
            if (message != R"({"type":"session.ping"})") return message;
        }
    }

    // Reads lines for `span` and counts those that start with `prefix` and a blank (and, when
    // given, contain `part`).
    int count(const std::string& prefix, std::chrono::milliseconds span, const std::string& part = "") {
        int seen = 0;
        auto until = std::chrono::steady_clock::now() + span;
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return seen;
            auto line = server.read_line(left);
            if (!line) return seen;
            if (line->rfind(prefix + " ", 0) == 0 && line->find(part) != std::string::npos) ++seen;
        }
    }

private:
    // A fixed port that is taken fails at once, naming the port: tests that need one run in a
    // network of their own (see tests/support/own_network), so only a misdeclared test or
    // another program on an unprivileged run meets this.
    std::unique_ptr<FixtureProcess> start(const std::string& script, int port) const {
        const std::vector<std::string> args{"--tls",  _cert.cert_file, _cert.key_file,
                                            "--port", std::to_string(port), "--handler",
                                            fixture_path("cloud/" + script + ".py")};
        try {
            return std::make_unique<FixtureProcess>("ws_server.py", args);
        } catch (const std::exception& error) {
            if (!port) throw;
            throw std::runtime_error("the scripted cloud could not listen on loopback port " + std::to_string(port) +
                                     " (taken by another program?): " + error.what());
        }
    }

    static std::vector<std::string> alt_names() {
        const std::string host = cloud_host();
        const bool ip = net::parse_ip_address(host).has_value();
        return {(ip ? "IP:" : "DNS:") + host, "DNS:localhost", "IP:127.0.0.1"};
    }

    TestCA _ca;
    TestCA::Issued _cert;
    TestCA::TrustScope _trust;
    std::unique_ptr<FixtureProcess> _process;

public:
    FixtureProcess& server;
};

}  // namespace parlomo::testing
