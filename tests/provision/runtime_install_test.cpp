// Installing the runtime of one target from the published or the cached manifest.
#include "provision/runtime_install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/errors.h"
#include "provision_test_support.h"
#include "support/provision_hosts.h"
#include "support/temp_dir.h"

namespace parlomo::provision {
namespace {

namespace fs = std::filesystem;
using parlomo::testing::BuildHosts;
using parlomo::testing::mode_of;
using parlomo::testing::read_file;
using parlomo::testing::RuntimeRelease;
using parlomo::testing::TempDir;
using parlomo::testing::write_file;
using testing::bytes_of;
using testing::StatusLog;

// The first status text of an installation that has work to do; a call that finds everything in
// place emits no text at all, so tests compare whole status lists against this single entry.
const std::string PREPARING_RUNTIME = "Préparation du moteur Whisper…";

// Each test gets a fresh host, a fresh temporary directory and a release already published by
// SetUp; root is the install directory handed to ensure_runtime, and the cached manifest path is
// derived from it by _cached_manifest_path.
class RuntimeInstall : public ::testing::Test {
protected:
    BuildHosts hosts;
    TempDir dir{"parlomo-runtime"};
    const fs::path root = dir / "runtime" / "whisper-ctranslate2";
    RuntimeRelease release;

    void SetUp() override {
        // The names feed the executable rule: the bridge and whisper-server must end up with
        // execute bits, while whisper-data.bin (dotted) and lib/libbig.so must not; libbig.so has
        // 2*1048576+77 = 2097229 bytes, more than the 1572864-byte first part of the parts test.
        release.add("shared", "sorell-whisper-bridge", "#!/bin/sh\nexit 0\n");
        release.add("shared", "lib/libbig.so", bytes_of(2 * 1048576 + 77, 3));
        release.add("ctranslate2", "providers/ctranslate2/whisper-server", "program");
        release.add("ctranslate2", "providers/ctranslate2/whisper-data.bin", "data");
        release.add("other", "providers/other/lib.so", "other");
        // Publishing comes after every add so the served manifest lists all five files with their
        // digests; tests that change files or manifest entries publish again.
        release.publish(hosts.host);
    }
    fs::path ensure(const StatusFn& status = {}, const std::optional<std::string>& target = "ctranslate2") {
        // The prefix "whisper" selects the manifest URL and its validation rules, and "Whisper" is
        // the name that appears in status and error texts; the target defaults to ctranslate2 and
        // the status callback to none.
        return ensure_runtime("whisper", root, target, status, "Whisper");
    }
    // Drops manifest fetches so a test counts only file downloads; tests call
    // hosts.host.requests() just before the measured call so that earlier downloads are not
    // counted.
    std::vector<std::string> file_requests() {
        std::vector<std::string> out;
        for (const auto& path : hosts.host.requested_paths()) {
            if (path.find("manifest.json") == std::string::npos) out.push_back(path);
        }
        return out;
    }
    // The host keys its files without the leading slash, hence substr(1); once the manifest is
    // gone, a fetch of the published manifest fails and ensure must fall back on the cached copy.
    void stop_host_answering_manifests() { hosts.host.remove(BuildHosts::path_of(RUNTIME_MANIFEST_URLS.at("whisper")).substr(1)); }
    // Returns "(no error)" on success so that an unexpected success shows up as a readable
    // mismatch in EXPECT_EQ instead of an uncaught exception.
    std::string error_of(const std::function<void()>& call) {
        try {
            call();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "(no error)";
    }
};

TEST_F(RuntimeInstall, installs_the_target_marks_programs_and_records_the_manifest) {
    // A directory of a target that was not asked for already exists; the install must remove it,
    // as the check below shows.
    fs::create_directories(root / "providers/other");
    StatusLog status;
    EXPECT_EQ(ensure(status.fn()), root);
    for (const auto& [path, content] : release.files) {
        if (path.rfind("providers/other", 0) == 0) continue;
        EXPECT_EQ(read_file(root / path), content) << path;
    }
    EXPECT_FALSE(fs::exists(root / "providers/other"));
    EXPECT_EQ(status.texts.front(), PREPARING_RUNTIME);
    EXPECT_EQ(status.texts.back(), "Téléchargement du moteur Whisper · 100%");

    // Modes are compared with the plain data file's mode rather than fixed numbers, so the test
    // holds under any umask; programs get exactly that mode plus 0111.
    const mode_t file_mode = mode_of(root / "lib/libbig.so");
    EXPECT_EQ(file_mode & 0111, 0u);
    EXPECT_EQ(mode_of(root / "sorell-whisper-bridge"), file_mode | 0111);
    EXPECT_EQ(mode_of(root / "providers/ctranslate2/whisper-server"), file_mode | 0111);
    EXPECT_EQ(mode_of(root / "providers/ctranslate2/whisper-data.bin"), file_mode);  // a dot: data

    // One line of ASCII-only JSON with spaced separators, the manifest's keys in their order.
    const std::string cached = read_file(_cached_manifest_path(root));
    // The cache holds the manifest as json_line renders it with its flag set to true, on a single
    // line with no newline.
    EXPECT_EQ(cached, json_line(release.manifest, true));
    EXPECT_EQ(cached.find('\n'), std::string::npos);
}

TEST_F(RuntimeInstall, a_second_call_with_the_same_manifest_writes_and_fetches_nothing) {
    ensure();
    hosts.host.requests();
    // Dropping the bridge's execute bits shows that the call with nothing to do does not re-apply
    // modes; the unchanged write time shows the cached manifest is not rewritten.
    fs::permissions(root / "sorell-whisper-bridge", fs::perms::owner_read | fs::perms::owner_write);
    const auto written = fs::last_write_time(_cached_manifest_path(root));
    StatusLog status;
    ensure(status.fn());
    EXPECT_TRUE(status.texts.empty());
    EXPECT_TRUE(file_requests().empty());
    EXPECT_EQ(mode_of(root / "sorell-whisper-bridge"), 0600u);  // no execute bit set on that road
    EXPECT_EQ(fs::last_write_time(_cached_manifest_path(root)), written);
}

TEST_F(RuntimeInstall, a_damaged_file_is_fetched_again_alone) {
    ensure();
    hosts.host.requests();
    // Same size, different content: the file is refetched, so it is checked against its digest,
    // not only its size, and only that one file is requested.
    write_file(root / "lib/libbig.so", bytes_of(2 * 1048576 + 77, 4));
    StatusLog status;
    ensure(status.fn());
    // File addresses are the manifest's base_url followed by the entry's relative path.
    EXPECT_EQ(file_requests(), (std::vector<std::string>{"/runtimes/whisper-ctranslate2/linux-x64/v1/lib/libbig.so"}));
    EXPECT_EQ(read_file(root / "lib/libbig.so"), release.files["lib/libbig.so"]);
}

// A republished manifest whose files all still match: only the preparation text appears, with no
// download percentage, and the cache is rewritten to the new manifest.
TEST_F(RuntimeInstall, a_changed_manifest_with_every_file_in_place_only_prepares_and_records_it) {
    ensure();
    release.manifest["note"] = "republished";
    release.publish(hosts.host);
    hosts.host.requests();
    StatusLog status;
    ensure(status.fn());
    EXPECT_EQ(status.texts, (std::vector<std::string>{PREPARING_RUNTIME}));
    EXPECT_TRUE(file_requests().empty());
    EXPECT_EQ(read_file(_cached_manifest_path(root)), json_line(release.manifest, true));
}

// With the manifest unreachable and the cache complete, the call is silent; after removing a file,
// that file alone is fetched from the cached manifest's base_url.
TEST_F(RuntimeInstall, an_unreachable_host_falls_back_on_the_cached_manifest) {
    ensure();
    stop_host_answering_manifests();
    StatusLog status;
    ensure(status.fn());
    EXPECT_TRUE(status.texts.empty());

    // Cached files incomplete: they are fetched from the cached manifest's base address.
    fs::remove(root / "sorell-whisper-bridge");
    hosts.host.requests();
    ensure();
    EXPECT_EQ(file_requests(), (std::vector<std::string>{"/runtimes/whisper-ctranslate2/linux-x64/v1/sorell-whisper-bridge"}));
}

// Three roads to "no usable manifest": none anywhere, a cache that does not parse (deleted), and a
// published manifest whose base_url fails validation; each one fails before any status text.
TEST_F(RuntimeInstall, without_any_usable_manifest_the_call_fails_before_any_text) {
    stop_host_answering_manifests();
    StatusLog status;
    EXPECT_EQ(error_of([&] { ensure(status.fn()); }), "Manifeste du moteur Whisper indisponible.");
    // An invalid cached manifest is deleted and counts as none.
    fs::create_directories(root);
    write_file(_cached_manifest_path(root), "{not json");
    EXPECT_EQ(error_of([&] { ensure(status.fn()); }), "Manifeste du moteur Whisper indisponible.");
    EXPECT_FALSE(fs::exists(_cached_manifest_path(root)));
    // So does a published one that fails validation.
    Json bad = release.manifest;
    bad["base_url"] = "https://elsewhere.example/runtimes";
    hosts.host.put(BuildHosts::path_of(RUNTIME_MANIFEST_URLS.at("whisper")).substr(1), bad.dump());
    EXPECT_EQ(error_of([&] { ensure(status.fn()); }), "Manifeste du moteur Whisper indisponible.");
    EXPECT_TRUE(status.texts.empty());
}

// The manifest is usable, so the preparation text appears first; the unknown target then fails,
// and the cache is not written for it.
TEST_F(RuntimeInstall, a_target_the_manifest_does_not_serve_fails_after_the_preparation_text) {
    StatusLog status;
    EXPECT_EQ(error_of([&] { ensure(status.fn(), "rocm"); }), "Aucun runtime pour la cible rocm.");
    EXPECT_EQ(status.texts, (std::vector<std::string>{PREPARING_RUNTIME}));
    EXPECT_FALSE(fs::exists(_cached_manifest_path(root)));
}

// Both shared files change; the bridge is written before the 500 on libbig.so raises NetworkError,
// and the old cached manifest stays in place, so the next call fetches only libbig.so because the
// bridge already matches its new digest.
TEST_F(RuntimeInstall, a_failed_download_keeps_earlier_files_and_the_cached_manifest) {
    ensure();
    const std::string old_cached = read_file(_cached_manifest_path(root));
    release.files["lib/libbig.so"] = bytes_of(2 * 1048576 + 77, 5);
    release.manifest["shared"][1]["sha256"] = testing::digest_of(release.files["lib/libbig.so"]);
    release.files["sorell-whisper-bridge"] = "#!/bin/sh\nexit 1\n";
    release.manifest["shared"][0]["sha256"] = testing::digest_of(release.files["sorell-whisper-bridge"]);
    release.publish(hosts.host);
    hosts.host.script({{"/runtimes/whisper-ctranslate2/linux-x64/v1/lib/libbig.so", {{{"status", 500}}}}});
    EXPECT_THROW(ensure(), NetworkError);
    EXPECT_EQ(read_file(root / "sorell-whisper-bridge"), "#!/bin/sh\nexit 1\n");
    EXPECT_EQ(read_file(_cached_manifest_path(root)), old_cached);
    hosts.host.requests();
    ensure();
    EXPECT_EQ(file_requests(), (std::vector<std::string>{"/runtimes/whisper-ctranslate2/linux-x64/v1/lib/libbig.so"}));
}

// libbig.so is split at 1048576*3/2 = 1572864: part 0 covers bytes 0 to 1572863, part 1 the
// remaining 2097229-1572864 = 524365 bytes; the joined file must equal the original, and the
// percentages must keep rising across both parts.
TEST_F(RuntimeInstall, an_entry_in_parts_is_fetched_part_by_part_with_continuous_percentages) {
    const std::string big = release.files["lib/libbig.so"];
    Json& entry = release.manifest["shared"][1];
    entry["parts"] = Json::array();
    for (int i = 0; i < 2; ++i) {
        // For i = 0 the offset is 0 with length 1572864; for i = 1 the offset is 1572864 with
        // npos, which takes everything to the end.
        const std::string part = big.substr(i * 1048576 * 3 / 2, i == 0 ? 1048576 * 3 / 2 : std::string::npos);
        const std::string path = "lib/libbig.so.p" + std::to_string(i);
        release.files[path] = part;
        entry["parts"].push_back({{"path", path}, {"bytes", part.size()}, {"sha256", testing::digest_of(part)}});
    }
    release.publish(hosts.host);
    StatusLog status;
    ensure(status.fn());
    EXPECT_EQ(read_file(root / "lib/libbig.so"), big);
    int last = -1;
    // Starts at 1 to skip the preparation text, which carries no percentage; the number after the
    // last space must strictly rise and end at 100.
    for (size_t i = 1; i < status.texts.size(); ++i) {
        const int value = std::stoi(status.texts[i].substr(status.texts[i].rfind(' ') + 1));
        EXPECT_GT(value, last) << status.texts[i];
        last = value;
    }
    EXPECT_EQ(last, 100);
}

// A directory link inside root is refused, naming the first entry that passes through it, before
// any download or write: even the bridge, which does not pass through the link, is not written.
TEST_F(RuntimeInstall, a_path_through_a_link_is_refused_before_anything_is_written) {
    fs::create_directories(root);
    fs::create_directories(dir / "outside");
    fs::create_directory_symlink(dir / "outside", root / "lib");
    StatusLog status;
    EXPECT_EQ(error_of([&] { ensure(status.fn()); }),
              "Chemin du moteur Whisper refusé (lien symbolique) : lib/libbig.so");
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
    EXPECT_FALSE(fs::exists(root / "sorell-whisper-bridge"));
    EXPECT_TRUE(file_requests().empty());
}

// Two passes cover a first installation and a link put back into a runtime that is otherwise
// complete.
TEST_F(RuntimeInstall, a_link_in_a_files_place_is_replaced_by_the_verified_file_never_followed) {
    // Links where files belong, one to the right content outside, one to nothing: neither
    // blocks the installation, and neither target is read, written or made executable.
    fs::create_directories(root / "lib");
    const std::string outside = "#!/bin/sh\nexit 0\n";
    write_file(dir / "outside", outside);
    ::chmod((dir / "outside").c_str(), 0600);
    for (int pass = 0; pass < 2; ++pass) {
        SCOPED_TRACE(pass == 0 ? "first installation" : "a link put back into a complete runtime");
        fs::remove(root / "sorell-whisper-bridge");
        fs::remove(root / "lib/libbig.so");
        fs::create_symlink(dir / "outside", root / "sorell-whisper-bridge");
        fs::create_symlink(dir / "nothing", root / "lib/libbig.so");
        EXPECT_EQ(ensure(), root);
        for (const char* path : {"sorell-whisper-bridge", "lib/libbig.so"}) {
            EXPECT_FALSE(fs::is_symlink(root / path)) << path;
            EXPECT_EQ(read_file(root / path), release.files.at(path)) << path;
        }
        EXPECT_NE(mode_of(root / "sorell-whisper-bridge") & 0111, 0u);
        EXPECT_EQ(read_file(dir / "outside"), outside);
        EXPECT_EQ(mode_of(dir / "outside"), 0600u);
        EXPECT_FALSE(fs::exists(dir / "nothing"));
    }
}

// One path listed in both shared and ctranslate2 with different contents can never match both
// digests; the call fails with the incomplete-file message and writes no cache.
TEST_F(RuntimeInstall, a_manifest_naming_one_path_with_two_contents_never_reports_success) {
    release.add("ctranslate2", "sorell-whisper-bridge", "#!/bin/sh\nexit 2\n");
    release.publish(hosts.host);
    // The first request gets the first entry's content, the second the second's.
    hosts.host.script({{"/runtimes/whisper-ctranslate2/linux-x64/v1/sorell-whisper-bridge", {{{"body", "#!/bin/sh\nexit 0\n"}}}}});
    EXPECT_EQ(error_of([&] { ensure(); }), "Fichier du moteur Whisper incomplet : sorell-whisper-bridge");
    EXPECT_FALSE(fs::exists(_cached_manifest_path(root)));
}

// In these cases, a name is a program when its last component starts with sorell-, whisper- or
// parlomo- and has no dot; a trailing slash is ignored and dots in directories do not count.
TEST(ExecutableRule, reads_only_the_last_component) {
    struct Case {
        const char* path;
        bool executable;
    } cases[] = {
        {"sorell-whisper-bridge", true}, {"deep/dir/whisper-cli", true}, {"parlomo-server", true},
        {"bin/parlomo-helper", true},    {"whisper-lib.so", false},      {"parlomo-data.json", false},
        {"whisper", false},              {"a.b/whisper-x", true},        {"x/sorell-whisper-bridge/", true},
        {"libwhisper-x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(_is_executable_name(c.path), c.executable) << c.path;
}

// The setuid and setgid bits of 06777 are gone: the result is the default mode plus 0111, kept
// within 0777, so with umask 022 it is 0755.
TEST(MakeExecutable, adds_the_execute_bits_keeps_nothing_beyond_the_default_modes_and_refuses_links) {
    TempDir dir;
    write_file(dir / "program", "x");
    ::chmod((dir / "program").c_str(), 06777);
    _make_executable(dir / "program");
    // umask can only be read by setting it, so it is restored right away.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    EXPECT_EQ(mode_of(dir / "program"), ((0777 & ~mask) | 0111) & 0777);
    write_file(dir / "target", "x");
    ::chmod((dir / "target").c_str(), 0600);
    fs::create_symlink(dir / "target", dir / "link");
    // A link is refused with IOError, and its target keeps 0600.
    EXPECT_THROW(_make_executable(dir / "link"), IOError);
    EXPECT_EQ(mode_of(dir / "target"), 0600u);
}

}  // namespace
}  // namespace parlomo::provision
