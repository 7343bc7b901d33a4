// The files of one target in a runtime directory: selection, completeness, clean-up.
#include "provision/runtime_files.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/errors.h"
#include "provision_test_support.h"
#include "support/provision_hosts.h"
#include "support/temp_dir.h"
#include "support/unprivileged.h"

namespace parlomo::provision {
namespace {

namespace fs = std::filesystem;
using parlomo::testing::RuntimeRelease;
using parlomo::testing::TempDir;
using parlomo::testing::write_file;

std::vector<std::string> paths_of(const std::vector<ManifestEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& entry : entries) out.push_back(entry["path"]);
    return out;
}

// Returns the message of the ValueError that _required_files throws, or "(no error)", so a missing
// error shows up as a mismatch.
std::string error_of(const RuntimeManifest& manifest, const std::optional<std::string>& target) {
    try {
        _required_files(manifest, target);
    } catch (const ValueError& error) {
        return error.what();
    }
    return "(no error)";
}

TEST(RequiredFiles, shared_then_the_target_in_order_or_by_architecture) {
    RuntimeRelease release;
    release.add("shared", "a", "1");
    release.add("shared", "b", "2");
    release.add("ctranslate2", "providers/ctranslate2/x", "3");
    release.add("ctranslate2", "a", "1");  // the same path again: kept twice
    release.add("other", "providers/other/y", "4");
    const Json& m = release.manifest;
    // Shared entries come first in manifest order, then the target's entries, with duplicate paths
    // included.
    EXPECT_EQ(paths_of(_required_files(m, "ctranslate2")),
              (std::vector<std::string>{"a", "b", "providers/ctranslate2/x", "a"}));
    // When the manifest has targets, no target is one error and a target it lacks is another.
    EXPECT_EQ(error_of(m, std::nullopt), "Cible de calcul requise mais non fournie.");
    EXPECT_EQ(error_of(m, "cuda"), "Aucun runtime pour la cible cuda.");

    Json shared_only = m;
    shared_only["targets"] = Json::object();
    // With an empty targets object, any request, even one with no target, gets only the shared
    // files.
    EXPECT_EQ(paths_of(_required_files(shared_only, "anything")), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(paths_of(_required_files(shared_only, std::nullopt)), (std::vector<std::string>{"a", "b"}));

    Json by_arch = shared_only;
    const Json good{{"path", "cuda/sm86/k"}, {"bytes", 1}, {"sha256", std::string(64, 'b')}};
    const Json absolute{{"path", "/abs"}, {"bytes", 1}, {"sha256", std::string(64, 'b')}};
    by_arch["architectures"] = Json::object();
    by_arch["architectures"]["86"] = Json::array({good});
    by_arch["architectures"]["89"] = Json::array({absolute});
    // Both "cuda-86" and a bare "86" select architecture 86, whose files come after the shared
    // ones.
    EXPECT_EQ(paths_of(_required_files(by_arch, "cuda-86")), (std::vector<std::string>{"a", "b", "cuda/sm86/k"}));
    EXPECT_EQ(paths_of(_required_files(by_arch, "86")), (std::vector<std::string>{"a", "b", "cuda/sm86/k"}));
    EXPECT_EQ(error_of(by_arch, "cuda-75"), "Aucun runtime pour l'architecture SM 75.");
    EXPECT_EQ(error_of(by_arch, std::nullopt), "Architecture GPU requise mais non fournie.");
    // An entry with an absolute path makes the whole manifest rejected as not authenticated; the
    // entry is not just skipped.
    EXPECT_EQ(error_of(by_arch, "89"), "Manifeste Whisper CTranslate2 Linux v1 non authentifie.");
}

class RuntimeDirectory : public ::testing::Test {
protected:
    // The scratch root can be reached by other users, which the check run as another user in a
    // later test needs.
    TempDir dir{"parlomo-runtime", parlomo::testing::temp_root_others_can_reach()};
    const fs::path root = dir / "runtime";
    RuntimeRelease release;

    void SetUp() override {
        release.add("shared", "sorell-whisper-bridge", "bridge");
        release.add("ctranslate2", "providers/ctranslate2/libct2.so", "library");
    }
    // Writes every file of the release, creating parent directories, so the runtime directory
    // starts complete.
    void install() {
        for (const auto& [path, content] : release.files) {
            fs::create_directories((root / path).parent_path());
            write_file(root / path, content);
        }
    }
    bool complete(const std::optional<std::string>& target = "ctranslate2") {
        return _is_complete(release.manifest, root, target);
    }
};

TEST_F(RuntimeDirectory, complete_only_with_every_file_of_its_size_and_digest) {
    install();
    EXPECT_TRUE(complete());
    EXPECT_FALSE(complete("cuda"));      // a target not served
    // Giving no target counts as incomplete when the manifest has targets.
    EXPECT_FALSE(complete(std::nullopt));
    write_file(root / "sorell-whisper-bridge", "bridgE");  // same size, other digest
    EXPECT_FALSE(complete());
    // One byte too long is also incomplete.
    write_file(root / "sorell-whisper-bridge", "bridge!");
    EXPECT_FALSE(complete());
    fs::remove(root / "sorell-whisper-bridge");
    EXPECT_FALSE(complete());
    // A link in place of a file, even to the right content, does not count: nothing below
    // the runtime directory may lead out of it.
    write_file(dir / "elsewhere", "bridge");
    fs::create_symlink(dir / "elsewhere", root / "sorell-whisper-bridge");
    EXPECT_FALSE(complete());
    fs::remove(root / "sorell-whisper-bridge");
    write_file(root / "sorell-whisper-bridge", "bridge");
    // Every file keeps its right content, yet moving providers out and linking it back makes the
    // directory incomplete.
    fs::rename(root / "providers", dir / "providers");
    fs::create_directory_symlink(dir / "providers", root / "providers");
    EXPECT_FALSE(complete());
}

TEST_F(RuntimeDirectory, an_unreadable_file_is_an_error_not_an_absence) {
    install();
    fs::remove(root / "sorell-whisper-bridge");
    fs::create_directory(root / "sorell-whisper-bridge");
    // A directory standing at a file's path makes the runtime incomplete, not an error.
    EXPECT_FALSE(complete());  // not a regular file
    fs::remove(root / "sorell-whisper-bridge");
    write_file(root / "sorell-whisper-bridge", "bridge");
    // A file of the runtime that is there, past a directory the check may not search. When the
    // tests run as root, the check runs as "nobody", who owns the whole scratch directory.
    release.add("shared", "blocked/file", "x");
    fs::create_directory(root / "blocked");
    write_file(root / "blocked/file", "x");
    // Root ignores permission bits, so ownership of everything goes to nobody. lchown changes
    // links themselves rather than following them, and chown covers the scratch directory itself.
    if (::geteuid() == 0) {
        for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
            ASSERT_EQ(::lchown(entry.path().c_str(), parlomo::testing::NOBODY, parlomo::testing::NOBODY), 0);
        }
        ASSERT_EQ(::chown(dir.path().c_str(), parlomo::testing::NOBODY, parlomo::testing::NOBODY), 0);
    }
    // With no permissions at all, blocked cannot be searched by anyone but root.
    fs::permissions(root / "blocked", fs::perms::none);
    // The expected message is the full path, then ": ", then the system text for EACCES.
    const std::string expected = (root / "blocked/file").string() + ": " + std::strerror(EACCES);
    // The check runs as another user, and the return code says what happened: 7 for the expected
    // IOError, 8 for any other message (printed on stderr), 0 when nothing was thrown.
    const int code = parlomo::testing::as_unprivileged_user([&] {
        try {
            _is_complete(release.manifest, root, "ctranslate2");
        } catch (const IOError& error) {
            if (error.what() == expected) return 7;
            std::fprintf(stderr, "%s\n", error.what());
            return 8;
        }
        return 0;
    });
    EXPECT_EQ(code, 7) << expected;
}

TEST_F(RuntimeDirectory, clean_up_keeps_the_target_and_what_is_not_a_directory_and_follows_no_link) {
    install();
    write_file(dir / "outside-file", "x");
    fs::create_directories(dir / "outside-dir/inner");
    fs::create_directories(root / "cuda/sm86");
    fs::create_directories(root / "providers/other/deep");
    write_file(root / "providers/other/deep/lib.so", "x");
    write_file(root / "providers/plain-file", "x");
    fs::create_directory_symlink(dir / "outside-dir", root / "providers/link-to-dir");
    fs::create_symlink(dir / "outside-file", root / "providers/other/link-to-file");
    write_file(root / "elsewhere.txt", "x");

    // The kept target is ctranslate2, which has nothing under cuda.
    _purge_other_targets(release.manifest, root, "ctranslate2");
    // cuda/sm86 goes as well, even though it holds no files.
    EXPECT_FALSE(fs::exists(root / "cuda"));
    // providers/other is removed along with the link inside it, while the file that link points to
    // stays (checked below).
    EXPECT_FALSE(fs::exists(root / "providers/other"));
    EXPECT_TRUE(fs::exists(root / "providers/ctranslate2/libct2.so"));
    // A plain file directly under providers is not a target directory, so it stays.
    EXPECT_TRUE(fs::exists(root / "providers/plain-file"));
    // The link to a directory is kept as it is, and the directory behind it is left alone.
    EXPECT_TRUE(fs::is_symlink(root / "providers/link-to-dir"));
    EXPECT_TRUE(fs::exists(dir / "outside-dir/inner"));
    EXPECT_TRUE(fs::exists(dir / "outside-file"));
    // Entries outside cuda and providers are never touched.
    EXPECT_TRUE(fs::exists(root / "elsewhere.txt"));
    EXPECT_TRUE(fs::exists(root / "sorell-whisper-bridge"));
}

TEST_F(RuntimeDirectory, clean_up_never_removes_a_file_the_kept_target_requires) {
    // These shared files sit inside directories that purging would otherwise remove.
    release.add("shared", "cuda/common/libcudart.so", "cudart");
    release.add("shared", "providers/other/shared.so", "shared");
    install();
    write_file(root / "cuda/common/stale.so", "x");
    write_file(root / "providers/other/stale.so", "x");
    _purge_other_targets(release.manifest, root, "ctranslate2");
    EXPECT_TRUE(fs::exists(root / "cuda/common/libcudart.so"));
    EXPECT_TRUE(fs::exists(root / "providers/other/shared.so"));
    // Only stale files go: a directory that holds a required file is emptied of everything else
    // but not removed.
    EXPECT_FALSE(fs::exists(root / "cuda/common/stale.so"));
    EXPECT_FALSE(fs::exists(root / "providers/other/stale.so"));
    // After purging, the kept target is still complete.
    EXPECT_TRUE(complete());
}

TEST_F(RuntimeDirectory, clean_up_of_the_cuda_forms) {
    // The cuda-86 form keeps its own sm directory and cuda/other, but removes cuda/sm75 and all of
    // providers. In the architectures form, listed 75 goes while unlisted 89 stays, and the listed
    // code "a/b" leaves cuda/sma/b in place.
    struct Case {
        const char* name;
        std::function<void(Json&)> shape;
        std::optional<std::string> keep;
        std::vector<std::string> kept, removed;
    } cases[] = {
        {"cuda- target keeps its sm directory, drops providers", [](Json& m) { m["targets"]["cuda-86"] = m["targets"]["ctranslate2"]; },
         "cuda-86", {"cuda/sm86", "cuda/other"}, {"cuda/sm75", "providers"}},
        {"architectures form removes the other listed codes only", [](Json& m) {
             m["targets"] = Json::object();
             m["architectures"] = {{"86", Json::array()}, {"75", Json::array()}, {"a/b", Json::array()}};
         },
         "cuda-86", {"cuda/sm86", "cuda/sm89", "providers/other", "cuda/sma/b"}, {"cuda/sm75"}},
        {"no kept target removes nothing", [](Json&) {}, std::nullopt, {"cuda/sm75", "providers/other"}, {}},
        {"empty targets and no architectures remove nothing", [](Json& m) { m["targets"] = Json::object(); },
         "ctranslate2", {"cuda/sm75", "providers/other"}, {}},
    };
    // The tree is rebuilt for each case, so removals from one case cannot hide a failure in the
    // next.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        for (const char* d : {"cuda/sm86", "cuda/sm75", "cuda/sm89", "cuda/other", "cuda/sma/b", "providers/other"}) {
            fs::create_directories(root / d);
        }
        Json manifest = release.manifest;
        c.shape(manifest);
        _purge_other_targets(manifest, root, c.keep);
        for (const auto& path : c.kept) EXPECT_TRUE(fs::exists(root / path)) << path;
        for (const auto& path : c.removed) EXPECT_FALSE(fs::exists(root / path)) << path;
    }
}

// With cuda and providers as links, purging in either form removes nothing behind them.
TEST_F(RuntimeDirectory, clean_up_leaves_a_cuda_or_providers_that_is_a_link) {
    fs::create_directories(dir / "real-cuda/sm75");
    fs::create_directories(dir / "real-providers/other");
    fs::create_directories(root);
    fs::create_directory_symlink(dir / "real-cuda", root / "cuda");
    fs::create_directory_symlink(dir / "real-providers", root / "providers");
    _purge_other_targets(release.manifest, root, "ctranslate2");
    Json cuda_form = release.manifest;
    cuda_form["targets"]["cuda-86"] = cuda_form["targets"]["ctranslate2"];
    _purge_other_targets(cuda_form, root, "cuda-86");
    EXPECT_TRUE(fs::exists(dir / "real-cuda/sm75"));
    EXPECT_TRUE(fs::exists(dir / "real-providers/other"));
}

}  // namespace
}  // namespace parlomo::provision
