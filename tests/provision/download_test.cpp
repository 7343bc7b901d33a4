// Verified, resumable downloads against a scripted loopback HTTPS host.
#include "provision/download.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include "core/errors.h"
#include "provision_test_support.h"
#include "support/download_host.h"
#include "support/temp_dir.h"

namespace parlomo::provision {
namespace {

namespace fs = std::filesystem;
using parlomo::testing::DownloadHost;
using parlomo::testing::read_file;
using parlomo::testing::TempDir;
using parlomo::testing::write_file;
using testing::bytes_of;
using testing::digest_of;
using testing::ProgressLog;

// Progress steps are at most one MiB; tests below expect first progress calls at multiples of it.
constexpr std::int64_t MIB = 1048576;

// The file is 2,621,440 bytes served at /files/model.bin; partial is the name the download writes
// to before it is moved onto dest.
class Download : public ::testing::Test {
protected:
    DownloadHost host;
    TempDir dir{"parlomo-download"};
    // 2.5 MiB: several blocks, and a last one shorter than the others.
    const std::string content = bytes_of(5 * MIB / 2);
    const fs::path dest = dir / "model.bin";
    const fs::path partial = dir / "model.bin.partial";

    void SetUp() override { host.put("files/model.bin", content); }
    std::string url() const { return host.url("/files/model.bin"); }
    // Passes the content's size, and its true digest unless a non-empty sha is given; an empty
    // digest therefore has to go through _download directly.
    void fetch(const ProgressFn& progress = {}, const std::string& sha = "") {
        _download(url(), dest, static_cast<std::int64_t>(content.size()), sha.empty() ? digest_of(content) : sha,
                  progress);
    }
    std::string error_of(const std::function<void()>& call) {
        try {
            call();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "(no error)";
    }
};

// One request, with no Range, User-Agent "Parlomo", and no header other than Host and User-Agent.
TEST_F(Download, fetches_the_whole_file_in_blocks_with_only_the_product_user_agent) {
    ProgressLog progress;
    fetch(progress.fn());
    EXPECT_EQ(read_file(dest), content);
    EXPECT_FALSE(fs::exists(partial));

    const auto requests = host.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_TRUE(requests[0]["range"].is_null());
    EXPECT_EQ(requests[0]["user_agent"], "Parlomo");
    for (const auto& header : requests[0]["headers"]) {
        const std::string name = header[0];
        EXPECT_TRUE(name == "Host" || name == "User-Agent") << "unexpected header " << name;
    }

    ASSERT_FALSE(progress.calls.empty());
    std::int64_t previous = 0;
    // Progress rises strictly with steps of at most one MiB, e.g. 1,048,576, 2,097,152, then
    // 2,621,440, and always reports the full size as expected.
    for (const auto& [done, expected] : progress.calls) {
        EXPECT_GT(done, previous);
        EXPECT_LE(done - previous, MIB);
        EXPECT_EQ(expected, static_cast<std::int64_t>(content.size()));
        previous = done;
    }
    EXPECT_EQ(previous, static_cast<std::int64_t>(content.size()));
}

TEST_F(Download, continues_the_partial_file_when_the_host_answers_from_the_bytes_held) {
    write_file(partial, content.substr(0, 10));
    ProgressLog progress;
    fetch(progress.fn());
    EXPECT_EQ(read_file(dest), content);
    const auto requests = host.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["range"], "bytes=10-");
    ASSERT_FALSE(progress.calls.empty());
    // Bytes already held count toward progress: 10 held plus a first block of one MiB.
    EXPECT_EQ(progress.calls.front().first, 10 + MIB);
}

TEST_F(Download, starts_over_when_the_host_ignores_the_range) {
    // The partial file is junk; when the host answers in full, the download restarts at zero, so
    // the first progress is MIB rather than 10 + MIB.
    write_file(partial, "0123456789");  // not even the file's first bytes
    host.script({{"/files/model.bin", {{{"ignore_range", true}}}}});
    ProgressLog progress;
    fetch(progress.fn());
    EXPECT_EQ(read_file(dest), content);
    ASSERT_FALSE(progress.calls.empty());
    EXPECT_EQ(progress.calls.front().first, MIB);
}

TEST_F(Download, starts_over_when_a_partial_answer_does_not_start_at_the_bytes_held) {
    write_file(partial, content.substr(0, 10));
    // The host answers the range with bytes from offset 0 instead of 10; the downloader discards
    // that answer and makes a second request with no Range.
    host.script({{"/files/model.bin", {{{"range_from", 0}}}}});
    fetch();
    EXPECT_EQ(read_file(dest), content);
    const auto requests = host.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["range"], "bytes=10-");
    EXPECT_TRUE(requests[1]["range"].is_null());
}

TEST_F(Download, fetches_again_a_partial_file_that_already_holds_the_whole_size) {
    // A partial file already as large as the whole file is not resumed; the first request has no
    // Range.
    write_file(partial, bytes_of(content.size(), 7));
    fetch();
    EXPECT_EQ(read_file(dest), content);
    EXPECT_TRUE(host.requests()[0]["range"].is_null());
}

TEST_F(Download, a_short_file_keeps_its_bytes_and_the_next_call_asks_for_the_rest) {
    // With one byte missing the call fails on size, yet keeps the 2,621,439 bytes, and the next
    // call asks for bytes=2621439-.
    host.put("files/model.bin", content.substr(0, content.size() - 1));
    EXPECT_EQ(error_of([&] { fetch(); }), "Taille inattendue: model.bin");
    EXPECT_EQ(read_file(partial), content.substr(0, content.size() - 1));
    EXPECT_FALSE(fs::exists(dest));

    host.put("files/model.bin", content);
    host.requests();
    fetch();
    EXPECT_EQ(read_file(dest), content);
    EXPECT_EQ(host.requests()[0]["range"], "bytes=" + std::to_string(content.size() - 1) + "-");
}

TEST_F(Download, a_body_cut_short_of_its_announced_length_is_resumed_next_time) {
    // The body ends 1000 bytes before its announced length, which raises NetworkError.
    host.script({{"/files/model.bin", {{{"short", 1000}}}}});
    EXPECT_THROW(fetch(), NetworkError);
    // What did arrive was kept, whole blocks and the rest alike.
    EXPECT_EQ(read_file(partial), content.substr(0, content.size() - 1000));
    host.requests();
    fetch();
    EXPECT_EQ(read_file(dest), content);
    EXPECT_EQ(host.requests()[0]["range"], "bytes=" + std::to_string(content.size() - 1000) + "-");
}

TEST_F(Download, a_body_longer_than_the_file_is_refused_and_fetched_again_next_time) {
    // The host sends 3 MiB beyond the file; reading stops within one block past the expected size.
    host.script({{"/files/model.bin", {{{"extra", 3 * MIB}}}}});
    EXPECT_EQ(error_of([&] { fetch(); }), "Taille inattendue: model.bin");
    // The host is not followed for long: at most one block beyond the file's size.
    EXPECT_GT(static_cast<std::int64_t>(fs::file_size(partial)), static_cast<std::int64_t>(content.size()));
    EXPECT_LE(static_cast<std::int64_t>(fs::file_size(partial)), static_cast<std::int64_t>(content.size()) + MIB);
    host.requests();
    fetch();
    EXPECT_EQ(read_file(dest), content);
    // A partial file larger than the expected size cannot be resumed, so the next request has no
    // Range.
    EXPECT_TRUE(host.requests()[0]["range"].is_null());
}

TEST_F(Download, bytes_beyond_the_announced_length_are_not_part_of_the_body) {
    // Bytes sent after the announced length are ignored, and the file still matches its digest.
    host.script({{"/files/model.bin", {{{"overrun", 100}}}}});
    fetch();
    EXPECT_EQ(read_file(dest), content);
}

TEST_F(Download, a_wrong_digest_leaves_no_partial_file_and_the_older_file_in_place) {
    write_file(dest, "older");
    // A 64-character digest that does not match fails after the body arrives.
    EXPECT_EQ(error_of([&] { fetch({}, std::string(64, 'a')); }), "Empreinte SHA-256 invalide: model.bin");
    // The failed content is deleted rather than kept for resuming.
    EXPECT_FALSE(fs::exists(partial));
    EXPECT_EQ(read_file(dest), "older");
}

TEST_F(Download, an_empty_digest_accepts_any_content_of_the_size) {
    // An empty digest skips the content check; only the size is enforced.
    _download(url(), dest, static_cast<std::int64_t>(content.size()), "");
    EXPECT_EQ(read_file(dest), content);
}

TEST_F(Download, error_answers_raise_and_leave_the_partial_file_as_it_was) {
    // Each case gives a failing answer and what the partial file held beforehand; held must be
    // unchanged afterwards, or absent if it was empty.
    struct Case {
        const char* name;
        Json answer;
        std::string held;
    } cases[] = {
        {"416 to a range", Json{{"status", 416}}, content.substr(0, 10)},
        {"server error", Json{{"status", 500}}, content.substr(0, 10)},
        {"not found", Json{{"status", 404}}, ""},
        {"redirect to plain http", Json{{"redirect", "http://localhost:" + std::to_string(host.port()) + "/files/model.bin"}}, ""},
        {"redirect without end", Json{{"redirect", "https://localhost:" + std::to_string(host.port()) + "/loop"}}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Reset per case, so one case's partial file cannot affect the next.
        fs::remove(partial);
        if (!c.held.empty()) write_file(partial, c.held);
        // /loop answers twelve times with a redirect to itself, so the "without end" case never
        // reaches a body.
        host.script({{"/files/model.bin", {c.answer}}, {"/loop", Json::array({c.answer, c.answer, c.answer, c.answer, c.answer, c.answer, c.answer, c.answer, c.answer, c.answer, c.answer, c.answer})}});
        EXPECT_THROW(fetch(), NetworkError);
        EXPECT_FALSE(fs::exists(dest));
        if (c.held.empty()) {
            EXPECT_FALSE(fs::exists(partial));
        } else {
            EXPECT_EQ(read_file(partial), c.held);
        }
    }
}

// A 301 to another HTTPS path is followed, and the resume Range goes with it.
TEST_F(Download, follows_a_redirect_to_https_with_the_range) {
    host.put("moved/model.bin", content);
    write_file(partial, content.substr(0, 10));
    host.script({{"/files/model.bin", {{{"redirect", host.url("/moved/model.bin")}, {"code", 301}}}}});
    fetch();
    EXPECT_EQ(read_file(dest), content);
    const auto requests = host.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[1]["path"], "/moved/model.bin");
    EXPECT_EQ(requests[1]["range"], "bytes=10-");
}

// A success answer with an empty body still creates the partial file, at zero bytes, before
// failing on size.
TEST_F(Download, an_empty_success_answer_leaves_an_empty_partial_file) {
    host.script({{"/files/model.bin", {{{"body", ""}}}}});
    EXPECT_EQ(error_of([&] { fetch(); }), "Taille inattendue: model.bin");
    ASSERT_TRUE(fs::exists(partial));
    EXPECT_EQ(fs::file_size(partial), 0u);
}

TEST_F(Download, a_stalled_host_times_out_and_the_next_call_resumes_from_what_came) {
    // The host stalls after 100 bytes; a three second timeout raises TimeoutError and the 100
    // bytes stay for the next call to resume from.
    host.script({{"/files/model.bin", {{{"stall_after", 100}}}}});
    // Short, yet long enough for a TLS handshake on a loaded machine under the sanitizers.
    HttpsOptions quick;
    quick.timeout = std::chrono::seconds(3);
    EXPECT_THROW(_download(url(), dest, static_cast<std::int64_t>(content.size()), digest_of(content), {}, quick),
                 TimeoutError);

    EXPECT_EQ(read_file(partial), content.substr(0, 100));
    host.requests();
    fetch();
    EXPECT_EQ(read_file(dest), content);
    EXPECT_EQ(host.requests()[0]["range"], "bytes=100-");
}

// The callback throws after the first block; its own exception type comes through, and exactly
// that block stays in the partial file.
TEST_F(Download, an_error_raised_by_the_progress_callback_passes_unchanged_after_its_block) {
    struct Stop {};
    EXPECT_THROW(fetch([](std::int64_t, std::int64_t) { throw Stop{}; }), Stop);
    EXPECT_EQ(fs::file_size(partial), static_cast<std::uintmax_t>(MIB));
    EXPECT_FALSE(fs::exists(dest));
}

// A symlink at the partial name is replaced with a fresh file, so its target keeps its bytes.
TEST_F(Download, a_link_at_the_partial_name_is_replaced_not_written_through) {
    write_file(dir / "elsewhere", "untouched");
    fs::create_symlink(dir / "elsewhere", partial);
    fetch();
    EXPECT_EQ(read_file(dest), content);
    EXPECT_EQ(read_file(dir / "elsewhere"), "untouched");
}

TEST(DownloadTrust, refuses_a_host_whose_certificate_is_untrusted_or_for_another_name) {
    TempDir dir;
    {
        // A certificate whose only name is other.example does not match localhost, so the download
        // is refused.
        DownloadHost wrong_name(0, {"DNS:other.example"});
        wrong_name.put("f", "x");
        EXPECT_THROW(_download(wrong_name.url("/f"), dir / "f", 1, ""), NetworkError);
    }
    DownloadHost host;
    host.put("f", "x");
    const std::string trusted = getenv("SSL_CERT_FILE");
    // Without SSL_CERT_FILE the loopback CA is not trusted and the download fails.
    unsetenv("SSL_CERT_FILE");
    EXPECT_THROW(_download(host.url("/f"), dir / "f", 1, ""), NetworkError);
    // SSL_CERT_DIR is honoured as well.
    TempDir certs;
    fs::copy_file(trusted, certs / "ca.pem");
    // openssl rehash creates the hash-named links that a certificate directory lookup needs.
    ASSERT_EQ(system(("openssl rehash " + certs.path().string() + " >/dev/null 2>&1").c_str()), 0);
    setenv("SSL_CERT_DIR", certs.path().c_str(), 1);
    _download(host.url("/f"), dir / "f", 1, "");
    EXPECT_EQ(read_file(dir / "f"), "x");
    // Restores the environment so later tests still trust the loopback host.
    unsetenv("SSL_CERT_DIR");
    setenv("SSL_CERT_FILE", trusted.c_str(), 1);
}

TEST(HashMatches, compares_trimmed_and_case_blind_and_reads_only_when_asked) {
    TempDir dir;
    write_file(dir / "f", "abc");
    const std::string digest = digest_of("abc");
    std::string upper = digest;
    for (char& c : upper) c = static_cast<char>(toupper(c));
    // Leading and trailing whitespace is trimmed and case is ignored when comparing digests.
    EXPECT_TRUE(_hash_matches(dir / "f", "  " + upper + "\n"));
    // A digest of only whitespace does not match.
    EXPECT_FALSE(_hash_matches(dir / "f", "   "));
    EXPECT_FALSE(_hash_matches(dir / "f", digest_of("abd")));
    // An empty digest matches without reading, even for a missing file; a non-empty one raises
    // IOError instead.
    EXPECT_TRUE(_hash_matches(dir / "missing", ""));
    EXPECT_THROW(_hash_matches(dir / "missing", digest), IOError);
    EXPECT_EQ(_sha256(dir / "f"), digest);
}

}  // namespace
}  // namespace parlomo::provision
