// The installation of a verified update: safe unpacking, the version probe, the download
// against a scripted loopback host, and the staged installation with failures injected at
// every step and the process killed at every step.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "core/errors.h"
#include "core/sha256.h"
#include "support/download_host.h"
#include "support/temp_dir.h"
#include "update/update_install.h"
#include "update/update_paths.h"
#include "update_install_support.h"

namespace parlomo {
namespace {

namespace fs = std::filesystem;
using testing::CountingOps;
using testing::Member;
using testing::TempDir;

// Writes the given bytes to path and reopens the file read-only, returning a descriptor the caller
// must close. The extraction under test reads from a descriptor, not from a path, so each case
// gets one this way. A failed open throws std::runtime_error.
int open_archive_file(const fs::path& path, const std::string& bytes) {
    testing::write_file(path, bytes);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::runtime_error("open failed");
    return fd;
}

// Returns the message of any std::exception the call throws, and an empty string when it returns
// normally, so tests compare against "" for success and against the exact text otherwise. An
// exception not derived from std::exception is not caught and escapes the test.
std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// Every archive has a directory and a plain file before the bad member, so an empty target after
// the refusal shows the whole archive is checked before the first write. FIFOs and devices get the
// same message as links. A link whose own name climbs out is expected to give the path error, not
// the link error.
TEST(SafeExtract, RefusesLinksDevicesAndEscapingPathsBeforeWritingAnything) {
    const std::string path_error = "Chemin interdit dans la mise à jour.";
    const std::string link_error = "Lien interdit dans la mise à jour.";
    struct Case {
        const char* what;
        Member bad;
        std::string error;
    } cases[] = {
        {"symbolic link", {"pkg/link", 'l', "", 0777, "parlomo"}, link_error},
        {"link out of the tree", {"pkg/out", 'l', "", 0777, "/etc/passwd"}, link_error},
        {"hard link", {"pkg/hard", 'h', "", 0644, "pkg/a"}, link_error},
        {"FIFO", {"pkg/fifo", 'p', "", 0644}, link_error},
        {"device", {"pkg/null", 'c', "", 0644}, link_error},
        {"climbs out", {"pkg/../../escaped", 'f', "x"}, path_error},
        {"dot-dot inside", {"pkg/sub/../b", 'f', "x"}, path_error},
        {"absolute", {"/tmp/parlomo-absolute-member", 'f', "x"}, path_error},
        {"link that climbs out", {"../escaped-link", 'l', "", 0777, "x"}, path_error},
    };
    // A fresh directory per case keeps a member written by one case from being mistaken for, or
    // hiding, the result of another.
    for (const Case& c : cases) {
        TempDir dir;
        fs::create_directory(dir / "target");
        // Members "pkg/" and "pkg/a" come before the bad one, so an extractor that wrote as it
        // went would leave them behind.
        const int fd = open_archive_file(dir / "a.tar.gz", testing::make_tar_gz({{"pkg/", 'd'}, {"pkg/a", 'f', "first"}, c.bad}));
        EXPECT_EQ(error_of([&] { _safe_extract(fd, dir / "target"); }), c.error) << c.what;
        ::close(fd);
        EXPECT_TRUE(fs::is_empty(dir / "target")) << c.what << ": nothing is written, not even earlier members";
        // For "pkg/../../escaped", resolving from target gives target/pkg/.. = target, then
        // target/.. = dir, so the member would land at dir/escaped; this checks that nothing did.
        EXPECT_FALSE(fs::exists(dir / "escaped")) << c.what;
    }
}

// Special bits are dropped and only permission bits kept: 04755 becomes 0755, 02775 becomes 0775,
// and 01777 becomes 0777. "pkg" is 0555 yet holds files afterward, which works only if directory
// modes are applied once their contents are written.
TEST(SafeExtract, KeepsOnlyPermissionBitsAndSetsDirectoryModesAfterTheirContents) {
    TempDir dir;
    fs::create_directory(dir / "target");
    ::chmod((dir / "target").c_str(), 0700);
    // The target was made 0700 first, so a "./" member carrying 0777 would show up as a change of
    // the target's own mode.
    const int fd = open_archive_file(dir / "a.tar.gz", testing::make_tar_gz({
                                                          {"./", 'd', "", 0777},
                                                          {"pkg/", 'd', "", 0555},
                                                          {"pkg/tool", 'f', "#!/bin/sh\n", 04755},
                                                          {"pkg/shared", 'f', "x", 02775},
                                                          {"pkg/sticky/", 'd', "", 01777},
                                                          {"pkg/sticky/data", 'f', "d", 0600},
                                                      }));
    _safe_extract(fd, dir / "target");
    ::close(fd);
    // lstat keeps a link from being followed, and the 07777 mask keeps setuid, setgid and sticky
    // bits in the result, so any special bit left behind fails the comparisons below.
    auto mode = [&](const char* name) {
        struct stat st {};
        ::lstat((dir / "target" / name).c_str(), &st);
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode("pkg"), 0555u) << "read-only directory still received its files";
    EXPECT_EQ(mode("pkg/tool"), 0755u);
    EXPECT_EQ(mode("pkg/shared"), 0775u);
    EXPECT_EQ(mode("pkg/sticky"), 0777u);
    EXPECT_EQ(testing::read_file(dir / "target/pkg/sticky/data"), "d");
    struct stat root {};
    ::lstat((dir / "target").c_str(), &root);
    EXPECT_EQ(root.st_mode & 0777, 0700u) << "a \".\" member leaves the private directory alone";
}

// Two inputs are tried: text that is not gzip at all, and the first 200 bytes of a real package
// archive, a stream cut off partway. Only the presence of an error is checked, not its text.
TEST(SafeExtract, RefusesAnythingButAGzipCompressedTar) {
    TempDir dir;
    fs::create_directory(dir / "target");
    for (const std::string& bytes : {std::string("plain text, not an archive"),
                                     testing::make_tar_gz(testing::package_members("1.6.0")).substr(0, 200)}) {
        const int fd = open_archive_file(dir / "a.tar.gz", bytes);
        EXPECT_NE(error_of([&] { _safe_extract(fd, dir / "target"); }), "");
        ::close(fd);
    }
}

// Exactly one top-level directory must hold a complete package. Case one adds a top-level file and
// a directory holding only the program; neither counts, so the default root is found. Case two has
// no dist program and so no complete root. Case three holds two complete roots, "a" and "b", and
// is refused as ambiguous.
TEST(PackageRoot, NeedsExactlyOneCompleteDirectory) {
    struct Case {
        const char* what;
        std::vector<Member> members;
        bool found;
    } cases[] = {
        {"one complete root beside a file and an incomplete directory",
         [] {
             auto m = testing::package_members("1.6.0");
             m.push_back({"README", 'f', "x"});
             m.push_back({"other/parlomo", 'f', "x"});
             return m;
         }(),
         true},
        {"no dist program", {{"p/parlomo", 'f', "x"}, {"p/runtime/client/parlomo", 'f', "x"}}, false},
        {"two complete roots",
         [] {
             // The second argument names the root directory, as the "old" root under oldpkg
             // further down also shows, so these two lists give two complete roots side by side.
             auto m = testing::package_members("1.6.0", "a");
             auto b = testing::package_members("1.6.0", "b");
             m.insert(m.end(), b.begin(), b.end());
             return m;
         }(),
         false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // write_members lays the members out as real files under the fresh directory, which
        // _find_package_root then inspects.
        testing::write_members(dir.path(), c.members);
        if (c.found) {
            EXPECT_EQ(_find_package_root(dir.path()), dir / "Parlomo-Linux") << c.what;
        } else {
            EXPECT_EQ(error_of([&] { _find_package_root(dir.path()); }), "Archive Parlomo Linux incomplète.") << c.what;
        }
    }
}

// The printed version is accepted after trimming surrounding whitespace, but only as the sole
// output, with exit status 0 and no signal. The last case prints the right version and then sleeps
// while a background child still holds the output open; it must be rejected at the 500 ms timeout,
// without waiting for either sleep.
TEST(VersionProbe, AcceptsOnlyTheAnnouncedVersionWithStatusZeroAndStopsAHangingOrFloodingProgram) {
    struct Case {
        const char* script;
        bool accepted;
    } cases[] = {
        {"echo 1.6.0", true},
        {"printf '  1.6.0 \\n'", true},
        {"echo Parlomo 1.6.0", false},
        {"echo starting; echo 1.6.0", false},
        {"echo 1.6.0; exit 1", false},
        {"kill -9 $$", false},
        {"(sleep 60; echo late) & echo 1.6.0; sleep 60", false},
    };
    for (const Case& c : cases) {
        TempDir dir;
        testing::write_file(dir / "parlomo", std::string("#!/bin/sh\n") + c.script + "\n");
        ::chmod((dir / "parlomo").c_str(), 0755);
        // Ten seconds is far above the 500 ms timeout and far below the scripts' 60 s sleeps, so a
        // probe that waited the program out, or waited for the background child's late line, would
        // fail this bound.
        const auto started = std::chrono::steady_clock::now();
        const std::string error =
            error_of([&] { _probe_update_version(dir / "parlomo", "1.6.0", std::chrono::milliseconds(500)); });
        EXPECT_EQ(error, c.accepted ? "" : "Version Linux téléchargée invalide.") << c.script;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.script;
    }
    {
        // A program that floods its output is cut off, not held in memory.
        TempDir dir;
        // head emits 268435456 zero bytes and tr turns each into 'x', giving one 256 MiB line with
        // no newline.
        testing::write_file(dir / "parlomo", "#!/bin/sh\nhead -c 268435456 /dev/zero | tr '\\0' x\n");
        ::chmod((dir / "parlomo").c_str(), 0755);
        // ru_maxrss is the peak resident size in kilobytes on Linux, read before and after the
        // probe.
        struct rusage before {};
        ::getrusage(RUSAGE_SELF, &before);
        EXPECT_EQ(error_of([&] { _probe_update_version(dir / "parlomo", "1.6.0", std::chrono::seconds(20)); }),
                  "Version Linux téléchargée invalide.");
        struct rusage after {};
        ::getrusage(RUSAGE_SELF, &after);
        // 64 * 1024 kilobytes is 64 MiB, a quarter of the flood, so the probe must stop reading
        // long before it holds the whole output.
        EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 64 * 1024) << "kilobytes held for a flood of 256 MiB";
    }
    TempDir dir;
    // The script's text is a valid answer, but mode 0644 means it cannot be started. That must
    // surface as IOError, not as the invalid-version message a wrong answer gives.
    testing::write_file(dir / "parlomo", "#!/bin/sh\necho 1.6.0\n");
    ::chmod((dir / "parlomo").c_str(), 0644);
    EXPECT_THROW(_probe_update_version(dir / "parlomo", "1.6.0", std::chrono::seconds(5)), IOError)
        << "a probe that cannot start";
}

// The loopback host serves 300000 bytes of 'u', and the stored archive must match both the
// announced length and the SHA-256. The scripted answers make the host send one byte too many,
// stop after 1000 bytes, answer 500, or stall after 1000 bytes past the 700 ms timeout, each with
// its own message.
TEST(UpdateDownload, AcceptsOnlyTheAnnouncedLengthAndDigest) {
    testing::DownloadHost host;
    const std::string body(300000, 'u');
    host.put("files/update.tar.gz", body);
    const std::string digest = sha256_hex(body);
    const std::string invalid = "Archive de mise à jour invalide.";
    struct Case {
        const char* what;
        Json answer;
        std::int64_t size;
        std::string sha;
        std::string error;  // a prefix of the error
    } cases[] = {
        {"as announced", Json::object(), 300000, digest, ""},
        {"announced size larger", Json::object(), 300001, digest, invalid},
        {"announced size smaller", Json::object(), 299999, digest, invalid},
        {"another digest", Json::object(), 300000, std::string(64, 'a'), invalid},
        {"one byte more than announced", {{"extra", 1}}, 300000, digest, invalid},
        {"truncated", {{"short", 1000}}, 300000, digest, "Téléchargement impossible"},
        {"error status", {{"status", 500}}, 300000, digest, "Réponse HTTP 500"},
        {"a host that stalls", {{"stall_after", 1000}}, 300000, digest, "Délai de téléchargement dépassé"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        // Each case scripts a single answer for the path before its request, replacing the
        // previous case's script.
        host.script({{"/files/update.tar.gz", Json::array({c.answer})}});
        // O_EXCL in a fresh directory guarantees an empty file. The download writes the body
        // through this descriptor, and the check below reads it back by path.
        const int fd = ::open((dir / "archive").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        const std::string error = error_of([&] {
            _download_update_archive(host.url("/files/update.tar.gz"), c.size, c.sha, fd, std::chrono::milliseconds(700));
        });
        ::close(fd);
        // Only the prefix is compared, because messages go on with details. With an empty expected
        // error the comparison always holds, so the success case rests on the content check below.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.what << ": " << error;
        if (c.error.empty()) {
            EXPECT_EQ(testing::read_file(dir / "archive"), body);
        }
    }
    const auto requests = host.requests();
    ASSERT_FALSE(requests.empty());
    // user_agent is null in the host's record of the first request, meaning the download sent no
    // User-Agent header.
    EXPECT_TRUE(requests[0]["user_agent"].is_null()) << "the download carries no header of its own";
}

// An installed program in a scratch profile, run from the launcher under the home directory,
// with the desktop entry of an installation from a build, and a verified package of version
// 1.6.0 beside it, installed with a new desktop entry.
struct Installed {
    // Every path below lives inside this directory, so each Installed is independent of the
    // others.
    TempDir dir{"parlomo-update-install"};
    fs::path data = dir / "data";
    fs::path home = dir / "home";
    fs::path launcher = home / ".local/bin/parlomo";
    fs::path unit = home / ".config/systemd/user/parlomo.service";
    // The desktop entry's path is derived from the data root, not from home.
    fs::path entry = installed_desktop_entry(data);
    fs::path package = dir / "package/Parlomo-Linux";
    // Lines passed to environment.log, in order.
    std::vector<std::string> log;
    UpdateEnvironment environment;

    // Builds an old 1.5.119 package and installs from it the client tree, the server tree when
    // asked, and the launcher. The unit and desktop entry get "# old" texts so any replacement is
    // visible. The new 1.6.0 package is laid out under dir/package, and environment points at this
    // data root and home, with its log feeding log.
    explicit Installed(bool with_server = true) {
        auto old = testing::package_members("1.5.119", "old");
        testing::write_members(dir / "oldpkg", old);
        fs::create_directories(data / "runtime");
        fs::create_directories(data / "updates");
        fs::copy(dir / "oldpkg/old/runtime/client", data / "runtime/client", fs::copy_options::recursive);
        // This file is absent from the new package, so it survives only if the client tree is
        // merged into rather than replaced.
        testing::write_file(data / "runtime/client/parlomo.dist/old-only.so", "old");
        // Without a server tree, the installation must create one for the first time, which the
        // server tests below rely on.
        if (with_server) fs::copy(dir / "oldpkg/old/runtime/server", data / "runtime/server", fs::copy_options::recursive);
        fs::create_directories(launcher.parent_path());
        fs::copy_file(dir / "oldpkg/old/parlomo", launcher);
        fs::create_directories(unit.parent_path());
        testing::write_file(unit, "[Service]\n# old\n");
        fs::create_directories(entry.parent_path());
        testing::write_file(entry, "[Desktop Entry]\n# old\n");
        testing::write_members(dir / "package", testing::package_members("1.6.0"));
        environment.data_root = data;
        environment.home = home;
        // The logger captures this, so copies of environment, which the tests make, still append
        // to this object's log.
        environment.log = [this](const std::string& line) { log.push_back(line); };
    }

    // The installed program, whole.
    std::map<std::string, std::string> state() const {
        // Each item is snapshotted and its keys prefixed with the item name; a single-file item
        // such as the launcher appears under its bare name, read with at("launcher"). Values begin
        // with the kind and decimal mode, for example "file 448 " for a 0700 file.
        std::map<std::string, std::string> all;
        for (const auto& [root, name] : std::vector<std::pair<fs::path, std::string>>{
                 {data / "runtime/client", "client/"}, {data / "runtime/server", "server/"},
                 {launcher, "launcher"}, {unit, "unit"}, {entry, "entry"}}) {
            for (const auto& [path, what] : testing::snapshot(root)) all[name + path] = what;
        }
        return all;
    }

    // The extra file an installation writes besides the package: the new desktop entry, at mode
    // 0644.
    std::vector<PlacedFile> placed() const { return {{entry, "[Desktop Entry]\n# 1.6.0\n", 0644}}; }

    // What a complete installation of the package gives.
    std::map<std::string, std::string> installed_package_state() {
        // Installs the package with the real file operations into a separate fresh Installed that
        // has a server tree, and returns its state as the reference for a complete installation.
        // Its staging paths are not removed, but state() reads only the item paths.
        Installed expected(true);
        std::vector<fs::path> staged;
        _stage_and_activate(expected.package, expected.launcher, staged, expected.environment, std::nullopt,
                            expected.placed());
        auto state = expected.state();
        return state;
    }

    // The staged installation as the frame runs it, staging paths removed afterwards.
    void install(const UpdateEnvironment& with) {
        // _stage_and_activate appends each staging path it creates to staged. On a throw, the
        // partial staging is removed before the exception goes on; on success the same cleanup
        // runs.
        std::vector<fs::path> staged;
        try {
            _stage_and_activate(package, launcher, staged, with, std::nullopt, placed());
        } catch (...) {
            for (const auto& path : staged) _remove_update_path(path);
            throw;
        }
        for (const auto& path : staged) _remove_update_path(path);
    }

    // Anything named ".update" or ".update-backup" beside an item, or a journal.
    std::vector<std::string> leftovers() const {
        // Scans the directory of every item and the updates directory. The substring test catches
        // both ".update" and ".update-backup" names, the journal is matched by its exact name, and
        // the lock file matches neither.
        std::vector<std::string> found;
        for (const fs::path& d :
             {data / "runtime", launcher.parent_path(), unit.parent_path(), entry.parent_path(), data / "updates"}) {
            for (const auto& entry : fs::directory_iterator(d)) {
                const std::string name = entry.path().filename().string();
                if (name.find(".update") != std::string::npos || name == ".apply.journal") found.push_back(name);
            }
        }
        return found;
    }
};

TEST(StagedInstallation, ReplacesEveryItemAndLeavesNoStagingOrBackup) {
    Installed installed;
    const auto before = installed.state();
    installed.install(installed.environment);
    const auto after = installed.state();
    EXPECT_NE(after, before);
    EXPECT_EQ(after.count("client/parlomo.dist/old-only.so"), 0u) << "the whole client tree is replaced";
    EXPECT_EQ(testing::read_file(installed.launcher), testing::version_script("1.6.0", "launcher 1.6.0"));
    // "file 448 " is the snapshot prefix for a regular file of mode 448 decimal, which is 0700
    // octal; the first 9 characters cover it exactly.
    EXPECT_EQ(after.at("launcher").substr(0, 9), "file 448 ") << "the launcher is exactly 0700";
    EXPECT_EQ(after.at("client/parlomo").substr(0, 9), "file 448 ");
    EXPECT_EQ(after.at("server/parlomo-server").substr(0, 9), "file 448 ");
    // The unit is written for the new version rather than left as the "# old" text.
    EXPECT_NE(testing::read_file(installed.unit).find("1.6.0"), std::string::npos);
    EXPECT_EQ(testing::read_file(installed.entry), "[Desktop Entry]\n# 1.6.0\n");
    EXPECT_TRUE(installed.leftovers().empty());
}

// A clean run with counting operations first gives the number of file operations; each later run
// fails the operation at one step. A failing run must throw IOError and leave the program exactly
// as before, with no leftovers. The one exception is a failure in removing a backup after a
// complete installation: that run may succeed, with the new program and one log line.
TEST(StagedInstallation, AFailureAtAnyStepLeavesTheInstalledProgramByteIdentical) {
    const auto expected_new = Installed().installed_package_state();
    CountingOps counting;
    {
        Installed installed;
        UpdateEnvironment with = installed.environment;
        with.file_ops = &counting.ops;
        installed.install(with);
    }
    // Requiring more than 10 steps confirms the counting operations were actually used.
    const int steps = counting.calls;
    ASSERT_GT(steps, 10);
    int failed = 0;
    for (int step = 1; step <= steps; ++step) {
        // Each step gets a fresh installation, so earlier runs cannot affect it.
        Installed installed;
        const auto before = installed.state();
        CountingOps faulty;
        faulty.fail_at = step;
        UpdateEnvironment with = installed.environment;
        with.file_ops = &faulty.ops;
        try {
            installed.install(with);
            // Only the removal of a backup after a complete installation may fail and still
            // leave the update installed; the failure is logged.
            EXPECT_EQ(installed.state(), expected_new) << "step " << step;
            ASSERT_EQ(installed.log.size(), 1u) << "step " << step;
            // rfind with position 0 is a starts-with test.
            EXPECT_EQ(installed.log[0].rfind("update backup cleanup failed: injected failure", 0), 0u);
        } catch (const IOError& error) {
            ++failed;
            EXPECT_EQ(installed.state(), before) << "step " << step << ": " << error.what();
            EXPECT_TRUE(installed.leftovers().empty()) << "step " << step;
        }
    }
    // More than half the steps must fail cleanly; with 30 steps that is at least 16, so tolerated
    // cleanup failures cannot account for most steps.
    EXPECT_GT(failed, steps / 2);
}

// The wrapped rename records each move and throws for any rename from the unit's staging name. The
// wrapped exchange records each attempt, or returns false without recording to model a file system
// lacking the exchange. In each tail the unit's own move comes first, then launcher, server and
// client move back, newest first.
TEST(StagedInstallation, ASwapThatFailsAfterOthersRollsThemBackNewestFirst) {
    // The moves at the end, "a>b" a rename and "a<>b" an exchange: each earlier item trades
    // places with its backup in one step, or, on a file system without the exchange, is
    // renamed back over.
    struct Case {
        bool exchange;
        std::vector<std::string> tail;
    } cases[] = {
        {true,
         {"parlomo.service.update<>parlomo.service", "parlomo.update-backup<>parlomo", "server.update-backup<>server",
          "client.update-backup<>client"}},
        {false,
         {"parlomo.service.update-backup>parlomo.service", "parlomo.update-backup>parlomo", "server.update-backup>server",
          "client.update-backup>client"}},
    };
    for (const Case& c : cases) {
        Installed installed;
        const auto before = installed.state();
        std::vector<std::string> moves;
        // system_update_file_ops() supplies the real operations; the wrappers below forward to
        // fresh copies of them.
        UpdateFileOps ops = system_update_file_ops();
        ops.rename = [&](const fs::path& from, const fs::path& to) {
            moves.push_back(from.filename().string() + ">" + to.filename().string());
            if (from.filename() == "parlomo.service.update") throw IOError("unit refused", EACCES);
            system_update_file_ops().rename(from, to);
        };
        ops.exchange = [&](const fs::path& first, const fs::path& second) {
            // Returning false signals a refused exchange, so the code under test falls back to
            // renames.
            if (!c.exchange) return false;
            moves.push_back(first.filename().string() + "<>" + second.filename().string());
            return system_update_file_ops().exchange(first, second);
        };
        UpdateEnvironment with = installed.environment;
        with.file_ops = &ops;
        EXPECT_EQ(error_of([&] { installed.install(with); }), "unit refused");
        EXPECT_EQ(installed.state(), before) << c.exchange;
        EXPECT_TRUE(installed.leftovers().empty()) << c.exchange;
        // Only the last four recorded moves are compared.
        const std::vector<std::string> tail(moves.end() - 4, moves.end());
        EXPECT_EQ(tail, c.tail);
    }
}

// Without a server tree, the installation has to create one. Every copy_file call throws and names
// its target, and the expected message shows the launcher's staging copy is where the failure
// lands. The state must equal the server-less one before, and no server tree may remain.
TEST(StagedInstallation, AFirstServerTreeIsRemovedAgainWhenALaterItemFails) {
    Installed installed(false);
    const auto before = installed.state();
    UpdateFileOps ops = system_update_file_ops();
    ops.copy_file = [](const fs::path&, const fs::path& to) { throw IOError("copy refused: " + to.filename().string(), EIO); };
    UpdateEnvironment with = installed.environment;
    with.file_ops = &ops;
    EXPECT_EQ(error_of([&] { installed.install(with); }), "copy refused: parlomo.update");
    EXPECT_EQ(installed.state(), before);
    EXPECT_FALSE(fs::exists(installed.data / "runtime/server"));
}

// The setup mimics an interrupted swap: the client tree sits at its backup name, a half staging
// copy exists, and a stray unit backup lies beside the unit. The package then lacks its server
// program, so the installation is refused, but only after the repair has put the client tree back
// and removed the staging copy.
TEST(StagedInstallation, RepairsWhatAnEarlierInstallationLeftAndRefusesAServerTreeWithoutItsProgram) {
    Installed installed;
    // A swap cut short: the client tree moved aside, a half staging copy, a stray unit backup.
    fs::rename(installed.data / "runtime/client", installed.data / "runtime/client.update-backup");
    fs::create_directories(installed.data / "runtime/client.update/half");
    testing::write_file(installed.unit.string() + ".update-backup", "stray");
    fs::remove(installed.package / "runtime/server/parlomo-server");
    const std::string error = error_of([&] { installed.install(installed.environment); });
    EXPECT_EQ(error, "Serveur intégré absent de la mise à jour.");
    EXPECT_TRUE(fs::exists(installed.data / "runtime/client/parlomo")) << "the backup became the client tree again";
    EXPECT_FALSE(fs::exists(installed.data / "runtime/client.update"));
    EXPECT_FALSE(fs::exists(installed.data / "runtime/server.update"));

    // A script holding only a shebang is enough for the server program to count as present.
    testing::write_file(installed.package / "runtime/server/parlomo-server", "#!/bin/sh\n");
    installed.install(installed.environment);
    EXPECT_TRUE(installed.leftovers().empty());

    // Each path the repair deleted is in the log, and the item it put back.
    const fs::path runtime = installed.data / "runtime";
    // The log holds exactly these two lines, the removal before the restore, so neither the
    // refusal nor the second, complete installation logs anything else.
    EXPECT_EQ(installed.log, (std::vector<std::string>{
                                 "interrupted installation leftovers removed: " + (runtime / "client.update").string() +
                                     ", " + installed.unit.string() + ".update-backup",
                                 "interrupted update repaired: restored " + (runtime / "client").string(),
                             }));
}

// Runs the whole update from a manifest: download from the loopback host, unpacking and
// installation. Beforehand, the updates directory holds an unpacked package and an old archive,
// and a half-written staged desktop entry lies beside the entry, as a killed installation would
// leave them.
TEST(StagedInstallation, AnUpdateSaysWhichLeftoversOfKilledInstallationsItDeletes) {
    Installed installed;
    const fs::path updates = installed.data / "updates";
    const fs::path unpacked = updates / "sorell-update-a1b2c3";
    fs::create_directories(unpacked / "Parlomo-Linux/runtime");
    testing::write_file(updates / UPDATE_ARCHIVE_NAME, "old archive");
    const fs::path staged_entry = installed.entry.string() + ".update";
    testing::write_file(staged_entry, "[Desktop Entry]\n# half\n");
    testing::DownloadHost host;
    const std::string archive = testing::make_tar_gz(testing::package_members("1.6.0"));
    host.put("files/update.tar.gz", archive);
    UpdateManifest manifest;
    manifest.url = host.url("/files/update.tar.gz");
    // Size and digest are computed from the very archive served, so the download checks pass.
    manifest.size = static_cast<std::int64_t>(archive.size());
    manifest.sha256 = sha256_hex(archive);
    ASSERT_TRUE(_install_update(manifest, "1.6.0", installed.launcher, installed.environment));
    EXPECT_TRUE(installed.leftovers().empty());
    // The archive and the unpacked package in "updates", then the staging copy beside an item.
    std::vector<std::string> removed;
    for (const std::string& line : installed.log) {
        if (line.starts_with("interrupted installation leftovers removed: ")) removed.push_back(line);
    }
    // Exactly two removal lines are expected: the first for the updates directory, naming the
    // unpacked package and the old archive together, the second for the staged entry.
    ASSERT_EQ(removed.size(), 2u) << ::testing::PrintToString(installed.log);
    EXPECT_NE(removed[0].find(unpacked.string()), std::string::npos) << removed[0];
    EXPECT_NE(removed[0].find((updates / UPDATE_ARCHIVE_NAME).string()), std::string::npos) << removed[0];
    EXPECT_EQ(removed[1], "interrupted installation leftovers removed: " + staged_entry.string());
}

// The entries of one item ("client/", "server/", "launcher", "unit", "entry") in a whole state.
std::map<std::string, std::string> item_of(const std::map<std::string, std::string>& state, const std::string& item) {
    // Keeps the keys that start with item. The trailing slash in "client/" and "server/" stops
    // those two from matching each other or the single-file items.
    std::map<std::string, std::string> part;
    for (const auto& [path, what] : state) {
        if (path.rfind(item, 0) == 0) part[path] = what;
    }
    return part;
}

// For each exchange mode, a clean run counts the steps; then, for each step, a forked child runs
// the installation and is killed at that step. With the exchange, each item must be whole old or
// whole new right after the kill. In both modes, the repair must leave the whole old or whole new
// program, and a following installation must complete. Both outcomes must occur, so the kill
// points fall on both sides of the switch.
TEST(StagedInstallation, AProcessKilledAtAnyStepLeavesTheNextStartACompleteOldOrNewProgram) {
    const auto expected_new = Installed().installed_package_state();
    // With the exchange, every item's path holds a whole item, old or new, at every instant,
    // before any repair; without it (a file system that refuses it), only after the repair.
    for (const bool refuse_exchange : {false, true}) {
        CountingOps counting;
        counting.refuse_exchange = refuse_exchange;
        {
            Installed installed;
            UpdateEnvironment with = installed.environment;
            with.file_ops = &counting.ops;
            installed.install(with);
        }
        int old_seen = 0, new_seen = 0;
        for (int step = 1; step <= counting.calls; ++step) {
            SCOPED_TRACE("step " + std::to_string(step) + (refuse_exchange ? ", no exchange" : ""));
            Installed installed;
            const auto before = installed.state();
            // The child inherits a copy of Installed that refers to the same directory; its _exit
            // skips destructors, so nothing of that copy is torn down in the child.
            const pid_t pid = ::fork();
            ASSERT_GE(pid, 0);
            if (pid == 0) {
                CountingOps dying;
                dying.fail_at = step;
                dying.kill = true;
                dying.refuse_exchange = refuse_exchange;
                UpdateEnvironment with = installed.environment;
                with.file_ops = &dying.ops;
                // The child's log is discarded; its lines could never reach the parent's vector
                // anyway.
                with.log = [](const std::string&) {};
                try {
                    installed.install(with);
                } catch (...) {
                }
                ::_exit(0);
            }
            int status = 0;
            ::waitpid(pid, &status, 0);
            // Death by signal is required, because reaching _exit(0) would mean the kill never
            // happened at this step.
            ASSERT_TRUE(WIFSIGNALED(status));
            if (!refuse_exchange) {
                const auto killed = installed.state();
                for (const char* item : {"client/", "server/", "launcher", "unit", "entry"}) {
                    const auto now = item_of(killed, item);
                    EXPECT_TRUE(now == item_of(before, item) || now == item_of(expected_new, item))
                        << item << " is neither the old nor the new one";
                }
            }
            // The next start repairs before anything else.
            repair_interrupted_update(installed.data, installed.home);
            // The repair has already run, as the next start would, before this state is judged.
            const auto now = installed.state();
            if (now == before) {
                ++old_seen;
            } else {
                EXPECT_EQ(now, expected_new) << "neither the old nor the new program";
                ++new_seen;
            }
            // And the next installation completes from whatever was left.
            installed.install(installed.environment);
            EXPECT_EQ(installed.state(), expected_new);
            EXPECT_TRUE(installed.leftovers().empty());
        }
        EXPECT_GT(old_seen, 0);
        EXPECT_GT(new_seen, 0);
    }
}

// Each journal lists two items as tab-separated target and backup lines, followed by begin lines.
// The first item is the genuine client pair and the second comes from the case. A single item
// outside the installed set makes the repair refuse the whole journal: nothing is restored, not
// even the client, and the journal stays byte for byte.
TEST(InterruptedActivation, AJournalNamingAnythingButTheInstalledItemsMovesNothing) {
    struct Case {
        const char* what;
        std::string target;
        std::string backup;
    } cases[] = {
        {"a path outside the installation", "victim", "victim.update-backup"},
        {"a path that climbs out of the runtime", "data/runtime/client/../../victim", "victim.update-backup"},
        {"the client tree with another backup", "data/runtime/client", "victim"},
        {"the unit's directory", "home/.config/systemd/user", "home/.config/systemd/user.update-backup"},
    };
    for (const Case& c : cases) {
        Installed installed;
        testing::write_file(installed.dir / "victim", "keep me");
        testing::write_file(installed.dir / "victim.update-backup", "keep me too");
        const auto before = installed.state();
        const fs::path journal = activation_journal_path(installed.data / "updates");
        const std::string text = "item\t" + (installed.dir / "data/runtime/client").string() + "\t" +
                                 (installed.dir / "data/runtime/client.update-backup").string() + "\nitem\t" +
                                 (installed.dir / c.target).string() + "\t" + (installed.dir / c.backup).string() +
                                 "\nbegin\t0\t1\nbegin\t1\t0\n";
        testing::write_file(journal, text);
        const UpdateRepair repair = repair_interrupted_update(installed.data, installed.home);
        // refused must mention the bad target's last component: for
        // "data/runtime/client/../../victim" that is "victim", and for the unit's directory it is
        // "user".
        EXPECT_NE(repair.refused.find(c.target.substr(c.target.rfind('/') + 1)), std::string::npos) << c.what;
        EXPECT_TRUE(repair.restored.empty()) << c.what;
        EXPECT_EQ(testing::read_file(installed.dir / "victim"), "keep me") << c.what;
        EXPECT_EQ(testing::read_file(installed.dir / "victim.update-backup"), "keep me too") << c.what;
        EXPECT_EQ(installed.state(), before) << c.what;
        EXPECT_EQ(testing::read_file(journal), text) << c.what << ": the journal is left as it was";
        // An installation goes on past it and replaces it with its own.
        installed.install(installed.environment);
        EXPECT_FALSE(fs::exists(journal)) << c.what;
        EXPECT_EQ(testing::read_file(installed.dir / "victim"), "keep me") << c.what;
        EXPECT_EQ(installed.log.size(), 1u) << c.what;
    }
}

TEST(InterruptedActivation, AJournalWithoutIdentitiesFromAnEarlierReleaseIsStillUndone) {
    // Written by a release that swapped with two renames: the client tree moved to its backup
    // and the new one renamed in; the server tree between its two renames.
    Installed installed;
    // The old client is at its backup with the new client in place, and the old server is at its
    // backup with nothing in its place. The journal carries only target and backup paths. The
    // repair must restore the server, then the client, and bring back the exact earlier state.
    const auto before = installed.state();
    const fs::path runtime = installed.data / "runtime";
    fs::rename(runtime / "client", runtime / "client.update-backup");
    fs::copy(installed.package / "runtime/client", runtime / "client", fs::copy_options::recursive);
    fs::rename(runtime / "server", runtime / "server.update-backup");
    testing::write_file(activation_journal_path(installed.data / "updates"),
                        "item\t" + (runtime / "client").string() + "\t" + (runtime / "client.update-backup").string() +
                            "\nitem\t" + (runtime / "server").string() + "\t" +
                            (runtime / "server.update-backup").string() + "\nbegin\t0\t1\nbegin\t1\t1\n");
    const UpdateRepair repair = repair_interrupted_update(installed.data, installed.home);
    EXPECT_EQ(repair.restored, (std::vector<fs::path>{runtime / "server", runtime / "client"}));
    EXPECT_EQ(installed.state(), before);
    EXPECT_TRUE(installed.leftovers().empty());
}

TEST(InterruptedActivation, AStrayBackupOfANewItemWithoutIdentityIsRemovedAndSaid) {
    // Written by a release that swapped with two renames, killed once a first server tree was
    // renamed in; a backup of the server tree, which there was none of, lies beside it.
    Installed installed(false);
    // No server existed before. The new server tree sits in place, with an identical copy at the
    // backup name. The repair must report the server as undone and the backup as removed, not
    // restored, so the end state again has no server.
    const auto before = installed.state();
    const fs::path server = installed.data / "runtime/server";
    const fs::path backup = installed.data / "runtime/server.update-backup";
    fs::copy(installed.package / "runtime/server", server, fs::copy_options::recursive);
    fs::copy(installed.package / "runtime/server", backup, fs::copy_options::recursive);
    testing::write_file(activation_journal_path(installed.data / "updates"),
                        "item\t" + server.string() + "\t" + backup.string() + "\nbegin\t0\t0\n");
    const UpdateRepair repair = repair_interrupted_update(installed.data, installed.home);
    EXPECT_EQ(repair.undone, std::vector<fs::path>{server});
    EXPECT_EQ(repair.removed, std::vector<fs::path>{backup});
    EXPECT_EQ(installed.state(), before);
    EXPECT_TRUE(installed.leftovers().empty());
}

// The updates directory holds two unpacked-package directories, an old archive, an empty journal
// and a notices directory with a file. The repair removes the update leftovers and the journal but
// keeps notices; the lock file it takes remains.
TEST(InterruptedActivation, TheRepairRemovesTheLeftoversOfKilledInstallations) {
    Installed installed;
    const fs::path updates = installed.data / "updates";
    fs::create_directories(updates / "sorell-update-a1b2c3/Parlomo-Linux/runtime");
    testing::write_file(updates / "sorell-update-a1b2c3/Parlomo-Linux/parlomo", "old package");
    fs::create_directories(updates / "sorell-update-zzzzzz");
    testing::write_file(updates / UPDATE_ARCHIVE_NAME, "old archive");
    fs::create_directories(updates / "notices");
    testing::write_file(updates / "notices/kept.txt", "a notice");
    testing::write_file(activation_journal_path(updates), "");
    const UpdateRepair repair = repair_interrupted_update(installed.data, installed.home);
    EXPECT_TRUE(repair.ran);
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(updates)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{".apply.lock", "notices"}));
}

// The lock file is created with mode 0600. A forked child tries the same lock, so a refusal shows
// that a lock held here blocks another process. After release the lock can be taken again. A
// symbolic link at the lock's name in another directory makes acquisition throw rather than follow
// it.
TEST(UpdateLock, IsExclusiveAcrossProcessesAndRefusesALinkAtItsPlace) {
    TempDir dir;
    auto held = _acquire_update_lock(dir.path());
    ASSERT_TRUE(held);
    struct stat st {};
    ::stat((dir / ".apply.lock").c_str(), &st);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const pid_t pid = ::fork();
    // Exit status 1 means the child got the lock, 0 that it was refused.
    if (pid == 0) ::_exit(_acquire_update_lock(dir.path()) ? 1 : 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_EQ(WEXITSTATUS(status), 0) << "another process finds the lock held";
    _release_update_lock(*held);
    auto again = _acquire_update_lock(dir.path());
    ASSERT_TRUE(again);
    _release_update_lock(*again);

    TempDir other;
    fs::create_symlink(dir / ".apply.lock", other / ".apply.lock");
    EXPECT_THROW(_acquire_update_lock(other.path()), IOError);
}

}  // namespace
}  // namespace parlomo
