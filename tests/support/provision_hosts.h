// Loopback stand-ins for the build's runtime download host and model repository, for tests
// of anything that provisions the local engine (provision::ensure_premium and its callers).
//
//   BuildHosts hosts;                                  // an ephemeral loopback port
//   RuntimeRelease release;
//   release.add("shared", "sorell-whisper-bridge", "#!/bin/sh\n...");
//   release.add("ctranslate2", "providers/ctranslate2/libct2.so", "...");
//   release.publish(hosts.host);                       // the manifest and its files
//   hosts.publish_model();                             // the build's model files
//   provision::ensure_premium(data_root, "ctranslate2");
//
// While a BuildHosts lives, this process's connections to the hosts of MODELS_BASE and
// WHISPER_MODEL_BASE go to its loopback port (the certificate is for those names), so tests
// run side by side, each with a host of its own. The model files published are the tiny
// stand-ins of tests/fixtures/provision/whisper-model, which the test build's
// PARLOMO_WHISPER_MODEL_FILES describes (scripts/test). Header-only: link parlomo_provision
// and parlomo_test_peers.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "core/json.h"
#include "core/sha256.h"
#include "provision/https_client.h"
#include "provision/provision.h"
#include "support/download_host.h"
#include "support/temp_dir.h"

namespace parlomo::testing {

// The host and port of an https address ("https://h:1/x" gives {"h", 1}; 443 by default).
inline std::pair<std::string, int> host_and_port(const std::string& url) {
    std::string rest = url.substr(url.find("://") + 3);
    rest = rest.substr(0, rest.find('/'));
    const size_t colon = rest.rfind(':');
    if (colon == std::string::npos) return {rest, 443};
    return {rest.substr(0, colon), std::stoi(rest.substr(colon + 1))};
}

// A download host on an ephemeral loopback port that stands for the build's runtime download
// host and model repository (provision::MODELS_BASE, provision::WHISPER_MODEL_BASE).
class BuildHosts {
public:
    BuildHosts()
        : host(0, {"DNS:" + host_and_port(provision::MODELS_BASE).first,
                   "DNS:" + host_and_port(provision::WHISPER_MODEL_BASE).first}) {
        std::vector<std::string> overrides;
        for (const auto& base : {provision::MODELS_BASE, provision::WHISPER_MODEL_BASE}) {
            const auto [name, port] = host_and_port(base);
            overrides.push_back(name + ":" + std::to_string(port) + ":127.0.0.1:" + std::to_string(host.port()));
        }
        provision::_set_connection_overrides(overrides);
    }
    ~BuildHosts() { provision::_set_connection_overrides({}); }
    BuildHosts(const BuildHosts&) = delete;
    BuildHosts& operator=(const BuildHosts&) = delete;

    // The path of an address of the build's hosts on the loopback host ("https://h/x/y" gives "/x/y").
    static std::string path_of(const std::string& url) {
        const std::string rest = url.substr(url.find("://") + 3);
        return rest.substr(rest.find('/'));
    }

    static std::string model_fixture(const std::string& name) {
        return std::string(PARLOMO_TEST_SOURCE_DIR) + "/fixtures/provision/whisper-model/" + name;
    }

    // Whether the build's model files are the stand-ins that publish_model() serves (the test
    // build's); tests that install the model skip otherwise.
    static bool build_has_test_model() {
        for (const auto& file : provision::WHISPER_MODEL_FILES) {
            if (!std::filesystem::exists(model_fixture(file.name)) ||
                sha256_hex(read_file(model_fixture(file.name))) != file.sha256) {
                return false;
            }
        }
        return true;
    }

    // Serves the test build's model files at the model repository's address.
    void publish_model() const { publish_test_model(host); }
    static void publish_test_model(const DownloadHost& on) {
        for (const auto& file : provision::WHISPER_MODEL_FILES) {
            on.put(path_of(provision::WHISPER_MODEL_BASE + file.name).substr(1), read_file(model_fixture(file.name)));
        }
    }

    DownloadHost host;
};

// A runtime release of the "whisper" runtime: a manifest that passes validation and the
// files it lists, published at the build's manifest address.
class RuntimeRelease {
public:
    RuntimeRelease() {
        manifest = Json{
            {"runtime", "whisper"},
            {"platform", "linux-x64"},
            {"runtime_version", "v1"},
            {"base_url", base_url()},
            {"source_commit", std::string(40, '0')},
            {"shared", Json::array()},
            {"targets", Json::object()},
        };
    }

    static std::string base_url() { return provision::RUNTIME_BASE + "/whisper-ctranslate2/linux-x64/v1"; }

    // Adds a file to "shared" or to a target's list; returns its entry.
    Json& add(const std::string& group, const std::string& path, const std::string& content) {
        files[path] = content;
        Json entry{{"path", path}, {"bytes", content.size()}, {"sha256", sha256_hex(content)}};
        Json& list = group == "shared" ? manifest["shared"] : manifest["targets"][group];
        list.push_back(entry);
        return list.back();
    }

    // Writes the manifest and every file to the host.
    void publish(const DownloadHost& host) const {
        const std::string base = BuildHosts::path_of(base_url()).substr(1);
        for (const auto& [path, content] : files) host.put(base + "/" + path, content);
        host.put(BuildHosts::path_of(provision::RUNTIME_MANIFEST_URLS.at("whisper")).substr(1), manifest.dump());
    }

    Json manifest;
    std::map<std::string, std::string> files;
};



}  // namespace parlomo::testing
