// From outside: a separate process provisions from the test build's own download host
// (PARLOMO_MODELS_BASE and PARLOMO_WHISPER_MODEL_BASE point at https://localhost:47445), and
// is killed half-way through a download. These tests share that port (RESOURCE_LOCK).
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "core/process.h"
#include "provision/provision.h"
#include "provision_test_support.h"
#include "support/provision_hosts.h"
#include "support/temp_dir.h"

namespace parlomo::provision {
namespace {

namespace fs = std::filesystem;
using parlomo::testing::BuildHosts;
using parlomo::testing::DownloadHost;
using parlomo::testing::host_and_port;
using parlomo::testing::read_file;
using parlomo::testing::RuntimeRelease;
using parlomo::testing::TempDir;
using parlomo::testing::write_file;

// The port that SetUp requires both download bases to name; the DownloadHost is bound to it, so
// these tests cannot run side by side with others using it.
constexpr int BUILD_PORT = 47445;
// Prefix of every runtime path on the host; the manifest and the provider library are requested
// under it.
const std::string RUNTIME_PATH = "/runtimes/whisper-ctranslate2/linux-x64/v1/";

class BuildHost : public ::testing::Test {
protected:
    // Skips unless MODELS_BASE and WHISPER_MODEL_BASE both resolve to localhost on BUILD_PORT and
    // the build carries the test model, because the probe child reads those bases and would
    // otherwise ask hosts this fixture does not serve.
    void SetUp() override {
        const auto runtime_host = host_and_port(MODELS_BASE);
        const auto model_host = host_and_port(WHISPER_MODEL_BASE);
        if (runtime_host != std::pair<std::string, int>{"localhost", BUILD_PORT} || model_host != runtime_host ||
            !BuildHosts::build_has_test_model()) {
            GTEST_SKIP() << "not the test build's download settings (scripts/test)";
        }
        host = std::make_unique<DownloadHost>(BUILD_PORT);
        release.add("shared", "sorell-whisper-bridge", "#!/bin/sh\necho ready\n");
        // The library is 6 MiB plus 300 bytes so that the stall at 4.5 MiB in the kill test falls
        // well inside it, with bytes still missing.
        release.add("ctranslate2", "providers/ctranslate2/libct2.so", testing::bytes_of(6 * 1048576 + 300, 2));
        release.publish(*host);
        BuildHosts::publish_test_model(*host);
    }

    // Builds the options for one probe child run as "premium <data dir> <target>"; SSL_CERT_FILE
    // is set to the host's CA so the child accepts the loopback certificate, and stdout and stderr
    // are piped so tests can check them.
    process::Options probe(const std::string& target = "ctranslate2") const {
        process::Options options;
        options.argv = {PARLOMO_PROBE, "premium", data.path().string(), target};
        options.env = process::environment_with({{"SSL_CERT_FILE", host->ca_file()}});
        options.in = process::Stdio::Null;
        options.out = process::Stdio::Pipe;
        options.err = process::Stdio::Pipe;
        return options;
    }
    // Runs the probe to completion with a 120 second limit and returns its status and output.
    process::Result run_probe() const { return process::run(probe(), {}, std::chrono::seconds(120)); }

    std::unique_ptr<DownloadHost> host;
    RuntimeRelease release;
    TempDir data{"parlomo-data"};
};

TEST_F(BuildHost, installs_runtime_and_model_then_fetches_nothing_then_only_the_damaged_file) {
    auto first = run_probe();
    ASSERT_EQ(first.status, 0) << first.err;
    const fs::path model = data / "models/whisper-ctranslate2";
    for (const auto& file : WHISPER_MODEL_FILES) {
        EXPECT_EQ(read_file(model / file.name), read_file(BuildHosts::model_fixture(file.name)));
    }
    // The first run fetches everything: the count is one request beyond the two published release
    // files, plus one per model file.
    EXPECT_EQ(host->requests().size(), 1u + 2u + WHISPER_MODEL_FILES.size());

    auto second = run_probe();
    ASSERT_EQ(second.status, 0) << second.err;
    // A run with nothing to do prints nothing on stdout.
    EXPECT_EQ(second.out, "");
    // The published manifest is always asked for; nothing else is.
    EXPECT_EQ(host->requested_paths(), (std::vector<std::string>{RUNTIME_PATH + "manifest.json"}));

    // Flipping the lowest bit of the first byte keeps the size while breaking the digest, so only
    // this file should be refetched.
    std::string damaged = read_file(model / "tokenizer.json");
    damaged[0] ^= 1;
    write_file(model / "tokenizer.json", damaged);
    auto third = run_probe();
    ASSERT_EQ(third.status, 0) << third.err;
    EXPECT_EQ(host->requested_paths(),
              (std::vector<std::string>{RUNTIME_PATH + "manifest.json",
                                        BuildHosts::path_of(WHISPER_MODEL_BASE + "tokenizer.json")}));
    EXPECT_EQ(read_file(model / "tokenizer.json"), read_file(BuildHosts::model_fixture("tokenizer.json")));
}

TEST_F(BuildHost, a_download_killed_half_way_resumes_with_a_range_for_exactly_the_missing_bytes) {
    const std::string library = RUNTIME_PATH + "providers/ctranslate2/libct2.so";
    // The host stops sending the library after 4.5 MiB, which leaves the child waiting
    // mid-download.
    host->script({{library, {{{"stall_after", 4 * 1048576 + 524288}}}}});
    const fs::path partial = data / "runtime/whisper-ctranslate2/providers/ctranslate2/libct2.so.partial";

    auto child = process::Child::spawn(probe());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // Polls every 20 ms until the partial file holds at least 4 MiB, giving up after 60 s; SIGKILL
    // then ends the child without any chance to tidy up.
    while (!(fs::exists(partial) && fs::file_size(partial) >= 4 * 1048576u)) {
        ASSERT_LT(std::chrono::steady_clock::now(), until) << "the download never got half-way";
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    child.send_signal(SIGKILL);
    child.wait();
    // Whatever size the partial file has after the kill is what the next run must ask to continue
    // from.
    const auto held = fs::file_size(partial);
    EXPECT_GT(held, 0u);
    EXPECT_LT(held, release.files["providers/ctranslate2/libct2.so"].size());
    // Drains the host's request log so the scan below sees only the second run's requests.
    host->requests();

    auto again = run_probe();
    ASSERT_EQ(again.status, 0) << again.err;
    std::optional<Json> resumed;
    // Keeps the last request for the library path, which is the resumed one.
    for (const auto& request : host->requests()) {
        if (request["path"] == library) resumed = request;
    }
    ASSERT_TRUE(resumed);
    EXPECT_EQ((*resumed)["range"], "bytes=" + std::to_string(held) + "-");
    EXPECT_EQ(read_file(data / "runtime/whisper-ctranslate2/providers/ctranslate2/libct2.so"),
              release.files["providers/ctranslate2/libct2.so"]);
    EXPECT_FALSE(fs::exists(partial));
}

}  // namespace
}  // namespace parlomo::provision
