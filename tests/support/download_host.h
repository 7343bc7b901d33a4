// A scripted HTTPS download host on loopback (tests/fixtures/download_host.py) with a
// certificate for "localhost" from a test CA made for it, which this process trusts while the
// host lives (SSL_CERT_FILE).
//
//   DownloadHost host;                               // an ephemeral port
//   host.put("files/model.bin", bytes);              // served at host.url("/files/model.bin")
//   host.script({{"/files/model.bin", {{{"short", 10}}}}});   // the next answer is 10 bytes short
//   ... download ...
//   auto requests = host.requests();                 // every request since the last call
//   EXPECT_EQ(requests[0]["range"], "bytes=10-");
//
// Tests that use the build's own download host port (47445, the test build's
// PARLOMO_MODELS_BASE) pass it as `port` and carry the ctest RESOURCE_LOCK download_port.
// Header-only: link parlomo_test_peers.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "core/json.h"
#include "support/fixture_process.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"

namespace parlomo::testing {

class DownloadHost {
public:
    // `names`: the certificate's subjectAltName entries.
    explicit DownloadHost(int port = 0, const std::vector<std::string>& names = {"DNS:localhost", "IP:127.0.0.1"})
        : _cert(_ca.issue("download-host", names)),
          _trust(_ca.trust()),
          _dir("parlomo-download-host"),
          _process(start(port)) {}

    int port() const { return _process->port(); }
    std::string base() const { return "https://localhost:" + std::to_string(port()); }
    // `path` starts with "/".
    std::string url(const std::string& path) const { return base() + path; }
    std::filesystem::path root() const { return _dir / "root"; }
    std::string ca_file() const { return _ca.ca_file(); }

    // Serves `content` at "/" + `path`.
    void put(const std::string& path, const std::string& content) const {
        const auto file = root() / path;
        std::filesystem::create_directories(file.parent_path());
        write_file(file, content);
    }
    void remove(const std::string& path) const { std::filesystem::remove(root() / path); }

    // Path -> list of answers, used one per request (see download_host.py); replaces the
    // previous script, and the answers are counted afresh.
    void script(const Json& answers) {
        write_file(_dir / "script.json", Json{{"generation", ++_generation}, {"answers", answers}}.dump());
    }

    // Every request since the last call, oldest first, as {"path", "range", "user_agent",
    // "headers"} objects.
    std::vector<Json> requests() {
        _process->send_line("MARK");
        std::vector<Json> out;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (;;) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            auto line = _process->read_line(std::max(left, std::chrono::milliseconds(0)));
            if (!line) throw std::runtime_error("download host did not answer its mark");
            if (*line == "MARK") return out;
            if (line->rfind("REQUEST ", 0) == 0) out.push_back(Json::parse(line->substr(8)));
        }
    }

    // The paths of requests(), in order.
    std::vector<std::string> requested_paths() {
        std::vector<std::string> paths;
        for (const Json& request : requests()) paths.push_back(request["path"].get<std::string>());
        return paths;
    }

private:
    // A fixed port may still be held by the host of another test run on this machine: wait.
    std::unique_ptr<FixtureProcess> start(int port) const {
        std::filesystem::create_directories(root());
        const std::vector<std::string> args{"--tls",  _cert.cert_file,          _cert.key_file,
                                            "--port", std::to_string(port),     "--root",
                                            root().string(), "--script", (_dir / "script.json").string()};
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(port ? 60 : 0);
        for (;;) {
            try {
                return std::make_unique<FixtureProcess>("download_host.py", args);
            } catch (const std::exception&) {
                if (std::chrono::steady_clock::now() >= until) throw;
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
        }
    }

    TestCA _ca;
    TestCA::Issued _cert;
    TestCA::TrustScope _trust;
    TempDir _dir;
    std::unique_ptr<FixtureProcess> _process;
    int _generation = 0;
};

}  // namespace parlomo::testing
