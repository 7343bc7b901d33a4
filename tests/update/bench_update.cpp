// What an update check costs before anything is downloaded, each beside its floor in the same
// run:
//   - verifying a signed notice token (2048-bit RS256: signature, header and payload read),
//     against a bare OpenSSL verification (EVP_DigestVerify) of the same signed text and
//     signature with the key already loaded;
//   - archiving a notice for the first time (its text and token written once with their syncs,
//     the token read back and verified again), against the bare file work of the same two
//     files: create, write, fsync, link, unlink.
// The files go to a scratch directory beside this program, on the disk the build lives on
// (a tmpfs would make the syncs free). Run through scripts/bench, or by hand:
//   tests/update/update_bench --benchmark_counters_tabular=true
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "core/base64.h"
#include "update/notice_archive.h"
#include "update/notice_text.h"
#include "update/update_test_support.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
using parlomo::testing::test_signer;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

void TokenVerification(benchmark::State& state) {
    constexpr int BATCH = 200;
    const auto& signer = test_signer();
    const parlomo::UpdateTrust trust = signer.trust();
    const std::string token = signer.token(parlomo::testing::notice_payload());
    const std::string signed_text = token.substr(0, token.rfind('.'));
    const std::string signature = parlomo::base64url_decode(token.substr(token.rfind('.') + 1));
    EVP_PKEY* key = signer.public_key();
    EVP_MD_CTX* context = EVP_MD_CTX_new();

    double ours = 0;
    double floor = 0;
    long count = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        for (int i = 0; i < BATCH; ++i) benchmark::DoNotOptimize(parlomo::verify_signed_token(token, trust));
        ours += seconds_since(start);
        start = Clock::now();
        for (int i = 0; i < BATCH; ++i) {
            EVP_DigestVerifyInit(context, nullptr, EVP_sha256(), nullptr, key);
            const int ok = EVP_DigestVerify(context, reinterpret_cast<const unsigned char*>(signature.data()),
                                            signature.size(), reinterpret_cast<const unsigned char*>(signed_text.data()),
                                            signed_text.size());
            if (ok != 1) state.SkipWithError("the floor refused the token");
        }
        floor += seconds_since(start);
        count += BATCH;
    }
    EVP_MD_CTX_free(context);
    state.counters["us"] = ours / static_cast<double>(count) * 1e6;
    state.counters["floor_us"] = floor / static_cast<double>(count) * 1e6;
    state.counters["ratio"] = ours / floor;
}
BENCHMARK(TokenVerification)->Iterations(25)->Unit(benchmark::kMillisecond);

// The floor's file work for one file: what a write-once file needs at the least.
void bare_write_once(const fs::path& path, const std::string& content) {
    const fs::path temporary = path.parent_path() / ("." + path.filename().string() + ".tmp");
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 || ::write(fd, content.data(), content.size()) != static_cast<ssize_t>(content.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || ::link(temporary.c_str(), path.c_str()) != 0 ||
        ::unlink(temporary.c_str()) != 0) {
        throw std::runtime_error("bare write failed: " + path.string());
    }
}

void NoticeArchiving(benchmark::State& state) {
    const auto& signer = test_signer();
    const parlomo::UpdateTrust trust = signer.trust();
    const parlomo::Json keys = parlomo::testing::necessary_policy_keys();
    const parlomo::UpdatePolicy policy = parlomo::parse_update_policy(keys, trust);
    const std::string token = signer.token(parlomo::testing::notice_payload(keys));
    const std::string text = parlomo::update_notice_text(policy, true) + std::string(parlomo::NOTICE_TEXT_SEPARATOR) +
                             parlomo::update_notice_text(policy, false);
    const fs::path scratch = fs::canonical("/proc/self/exe").parent_path() / "update-bench-scratch";
    fs::remove_all(scratch);
    fs::create_directories(scratch);

    double ours = 0;
    double floor = 0;
    long count = 0;
    for (auto _ : state) {
        const fs::path data = scratch / ("data-" + std::to_string(count));
        auto start = Clock::now();
        parlomo::persist_update_notice(policy, token, data, trust);
        ours += seconds_since(start);

        const fs::path bare = scratch / ("bare-" + std::to_string(count));
        start = Clock::now();
        ::mkdir(bare.c_str(), 0700);
        ::mkdir((bare / "notices").c_str(), 0700);
        bare_write_once(bare / "notices" / (policy.notice_id + ".txt"), text);
        bare_write_once(bare / "notices" / (policy.notice_id + ".jwt"), token);
        floor += seconds_since(start);
        ++count;
    }
    fs::remove_all(scratch);
    state.counters["ms"] = ours / static_cast<double>(count) * 1e3;
    state.counters["floor_ms"] = floor / static_cast<double>(count) * 1e3;
    state.counters["ratio"] = ours / floor;
}
BENCHMARK(NoticeArchiving)->Iterations(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
