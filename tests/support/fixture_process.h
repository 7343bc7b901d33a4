// Loopback peers written in Python (tests/fixtures/*.py), run with /usr/bin/python3 so that
// Debian's python3-websockets is importable.
//
// A fixture binds 127.0.0.1 (or the host it is given) on an ephemeral port, prints "PORT <n>"
// as its first line, then one line per event it wants the test to see. It exits when its
// standard input closes, so a crashed test leaves no server behind.
//
//   FixtureProcess server("ws_server.py", {"--tls", cert.cert_file, cert.key_file});
//   auto ws = RawWebSocket::connect_url("wss://localhost:" + std::to_string(server.port()) + "/", "k");
//   auto line = server.read_line();   // e.g. "CONNECT {...}"
//
// Fixtures available:
// - ws_server.py: a conformant WebSocket server (python3-websockets) over ws:// or wss://;
//   echoes text messages unless --handler FILE names a module with
//   `async def handle(websocket, emit)`. Prints "CONNECT <json>" per connection (path,
//   headers), "SNI <name>" on TLS connections ("SNI -" without server name indication),
//   and whatever the handler emits.
// - raw_peer.py: a scripted TCP (or TLS) peer for what conformant servers never send; the
//   script is a JSON list of steps, see the file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "core/process.h"

namespace parlomo::testing {

// The full path of a fixture file in tests/fixtures.
std::string fixture_path(const std::string& name);

// The value of the header `name` (in lower case) of a fixture's "CONNECT <json>" event, or
// "<absent>" when the client sent none.
std::string connect_header(const Json& connect, const std::string& name);

class FixtureProcess {
public:
    // Starts the fixture script with `args` and waits (up to `startup`) for its port line.
    FixtureProcess(const std::string& script, const std::vector<std::string>& args = {},
                   std::chrono::milliseconds startup = std::chrono::milliseconds(15000));
    ~FixtureProcess();
    FixtureProcess(const FixtureProcess&) = delete;
    FixtureProcess& operator=(const FixtureProcess&) = delete;

    int port() const { return _port; }

    // The fixture's next output line, without its line feed; no value when none came within
    // `timeout` or the fixture has ended. Output is collected as it comes, whether or not the
    // test reads it.
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

    // The next line that starts with `prefix` and a blank, its rest parsed as JSON; other lines
    // are skipped. Throws when none comes in time.
    Json expect_json(const std::string& prefix,
                     std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

    // Writes one line (a line feed is added) to the fixture's standard input.
    void send_line(const std::string& line);

    // Waits for the fixture to end (it usually ends when its script is done); its exit status.
    std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::milliseconds(5000));

private:
    void drain();  // the output thread: a fixture never blocks on a full pipe

    process::Child _child;
    std::mutex _lock;
    std::condition_variable _changed;
    std::deque<std::string> _lines;
    bool _ended = false;
    std::thread _reader;
    int _port = 0;
};

}  // namespace parlomo::testing
