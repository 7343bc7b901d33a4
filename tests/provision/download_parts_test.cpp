// Files published in parts: fetched part by part, joined, verified whole.
#include <gtest/gtest.h>

#include "core/errors.h"
#include "provision/download.h"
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

// Three parts of 1,500,000, 700,000 and 300 bytes are served under /base/p0 to /base/p2; whole is
// their concatenation, 2,200,300 bytes.
class DownloadParts : public ::testing::Test {
protected:
    DownloadHost host;
    TempDir dir{"parlomo-parts"};
    const std::vector<std::string> parts{bytes_of(1500000, 1), bytes_of(700000, 2), bytes_of(300, 3)};
    const std::string whole = parts[0] + parts[1] + parts[2];
    const fs::path dest = dir / "lib" / "libengine.so";

    void SetUp() override {
        for (size_t i = 0; i < parts.size(); ++i) host.put("base/p" + std::to_string(i), parts[i]);
    }
    // The entry, with or without digests on the parts and on the whole file.
    Json entry(bool part_digests = true, bool whole_digest = true) const {
        Json list = Json::array();
        for (size_t i = 0; i < parts.size(); ++i) {
            // Each part record names its path relative to the base URL and its declared size.
            Json part{{"path", "p" + std::to_string(i)}, {"bytes", parts[i].size()}};
            if (part_digests) part["sha256"] = digest_of(parts[i]);
            list.push_back(part);
        }
        // The entry's own "bytes" is the joined size that the parts must add up to.
        Json out{{"path", "lib/libengine.so"}, {"bytes", whole.size()}, {"parts", list}};
        if (whole_digest) out["sha256"] = digest_of(whole);
        return out;
    }
    // Name of a kept part beside the destination: index 0 gives libengine.so.part000, index 2
    // gives libengine.so.part002.
    fs::path part_file(int index) const { return fs::path(dest.string() + ".part00" + std::to_string(index)); }
    // Returns the exception message, or "(no error)", so tests can compare the exact text.
    std::string error_of(const Json& e) {
        try {
            _download_parts(host.url("/base"), e, dest);
        } catch (const std::exception& error) {
            return error.what();
        }
        return "(no error)";
    }
};

TEST_F(DownloadParts, fetches_each_part_in_order_joins_them_and_leaves_no_piece) {
    ProgressLog progress;
    _download_parts(host.url("/base"), entry(), dest, progress.fn());
    EXPECT_EQ(read_file(dest), whole);
    // Exactly one request per part, in their listed order.
    EXPECT_EQ(host.requested_paths(), (std::vector<std::string>{"/base/p0", "/base/p1", "/base/p2"}));
    // Only the joined file is left in the directory: no kept parts or partial files remain.
    for (const auto& item : fs::directory_iterator(dest.parent_path())) {
        EXPECT_EQ(item.path().filename(), "libengine.so");
    }
    // Progress rises over the whole file: after each part, the declared sizes so far.
    std::int64_t previous = 0;
    for (const auto& [done, expected] : progress.calls) {
        EXPECT_GE(done, previous);
        EXPECT_EQ(expected, static_cast<std::int64_t>(whole.size()));
        previous = done;
    }
    EXPECT_EQ(previous, static_cast<std::int64_t>(whole.size()));
    // A call reporting exactly parts[0].size() out of the whole size shows progress is reported
    // once the first part is done.
    EXPECT_NE(std::find(progress.calls.begin(), progress.calls.end(),
                        std::make_pair(static_cast<std::int64_t>(parts[0].size()), static_cast<std::int64_t>(whole.size()))),
              progress.calls.end());
}

TEST_F(DownloadParts, keeps_verified_parts_and_resumes_the_interrupted_one) {
    fs::create_directories(dest.parent_path());
    // Part 0 is fully on disk and part 1 has its first 1000 bytes as a partial file, as after an
    // interrupted run.
    write_file(part_file(0), parts[0]);
    write_file(fs::path(part_file(1).string() + ".partial"), parts[1].substr(0, 1000));
    ProgressLog progress;
    _download_parts(host.url("/base"), entry(), dest, progress.fn());
    EXPECT_EQ(read_file(dest), whole);
    const auto requests = host.requests();
    // Part 0 is reused without a request; part 1 is resumed from byte 1000 and part 2 is fetched
    // whole.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0]["path"], "/base/p1");
    EXPECT_EQ(requests[0]["range"], "bytes=1000-");
    ASSERT_FALSE(progress.calls.empty());
    EXPECT_EQ(progress.calls[0].first, static_cast<std::int64_t>(parts[0].size()));  // the kept part's call
}

TEST_F(DownloadParts, a_part_on_disk_with_a_wrong_digest_is_fetched_again) {
    fs::create_directories(dest.parent_path());
    // A part of the right size with other bytes fails its own digest check, so all three parts are
    // requested.
    write_file(part_file(0), bytes_of(parts[0].size(), 9));
    _download_parts(host.url("/base"), entry(), dest);
    EXPECT_EQ(read_file(dest), whole);
    EXPECT_EQ(host.requested_paths().size(), 3u);
}

TEST_F(DownloadParts, parts_and_files_without_digest_are_accepted_on_their_size) {
    _download_parts(host.url("/base"), entry(false, false), dest);
    EXPECT_EQ(read_file(dest), whole);
}

// The declared total is one byte more than the parts' sum; the parts are fetched and kept, and the
// join fails on size.
TEST_F(DownloadParts, sizes_that_do_not_add_up_fail_the_same_way_without_requests_next_time) {
    Json bad = entry();
    bad["bytes"] = whole.size() + 1;
    EXPECT_EQ(error_of(bad), "Taille reconstituee inattendue: libengine.so");
    host.requests();
    EXPECT_EQ(error_of(bad), "Taille reconstituee inattendue: libengine.so");
    // The second call reuses the kept parts, so it fails the same way without any request.
    EXPECT_TRUE(host.requests().empty());
    EXPECT_TRUE(fs::exists(part_file(0)) && fs::exists(part_file(2)));
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(DownloadParts, a_whole_file_digest_mismatch_drops_the_parts_that_have_no_digest_of_their_own) {
    // The host's middle part is wrong; without a digest of its own it passes on its size.
    host.put("base/p1", bytes_of(parts[1].size(), 8));
    Json e = entry();
    // Part 1 loses its digest, so its wrong bytes pass on size alone and only the whole-file
    // digest can catch them.
    e["parts"][1].erase("sha256");
    write_file(dir / "older", "x");
    fs::create_directories(dest.parent_path());
    // An older file at the destination must survive a failed join.
    write_file(dest, "older");
    EXPECT_EQ(error_of(e), "Empreinte SHA-256 reconstituee invalide: libengine.so");
    // After the mismatch the joined partial is removed, part 0 stays because its own digest
    // vouched for it, and part 1 is dropped because nothing did.
    EXPECT_FALSE(fs::exists(dest.string() + ".partial"));
    EXPECT_TRUE(fs::exists(part_file(0)));
    EXPECT_FALSE(fs::exists(part_file(1)));
    EXPECT_EQ(read_file(dest), "older");
    // Once the host serves the right part, the next call completes with that part alone.
    host.put("base/p1", parts[1]);
    host.requests();
    _download_parts(host.url("/base"), e, dest);
    EXPECT_EQ(read_file(dest), whole);
    // Only the dropped part is fetched again; part 0 comes from disk.
    EXPECT_EQ(host.requested_paths(), (std::vector<std::string>{"/base/p1"}));
}

TEST_F(DownloadParts, a_failing_part_stops_the_call_and_keeps_the_earlier_parts) {
    // A 503 on part 1 raises NetworkError after part 0 is kept and before part 2 is ever
    // requested.
    host.script({{"/base/p1", {{{"status", 503}}}}});
    EXPECT_THROW(_download_parts(host.url("/base"), entry(), dest), NetworkError);
    EXPECT_TRUE(fs::exists(part_file(0)));
    EXPECT_FALSE(fs::exists(part_file(2)));
    EXPECT_FALSE(fs::exists(dest));
}

TEST_F(DownloadParts, malformed_records_are_errors_before_their_request) {
    Json no_bytes = entry();
    no_bytes.erase("bytes");
    EXPECT_THROW(_download_parts(host.url("/base"), no_bytes, dest), ValueError);
    Json bad_part = entry();
    // A size given as a string is rejected as a ValueError rather than converted.
    bad_part["parts"][1]["bytes"] = "700000";
    EXPECT_THROW(_download_parts(host.url("/base"), bad_part, dest), ValueError);
    // Part 0 was requested before the bad part 1 record was rejected, so each part record is
    // checked just before its own request.
    EXPECT_EQ(host.requested_paths(), (std::vector<std::string>{"/base/p0"}));
    Json empty = entry();
    // With no parts the joined size is 0, which fails the size check with the same message.
    empty["parts"] = Json::array();
    EXPECT_EQ(error_of(empty), "Taille reconstituee inattendue: libengine.so");
}

}  // namespace
}  // namespace parlomo::provision
