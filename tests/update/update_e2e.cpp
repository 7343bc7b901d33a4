// The real program installed in a scratch profile, started as a user's service would be, with
// its update check pointed at a loopback update service (developer mode) whose tokens the
// test build's signing key signs: it installs an update and restarts into it, or keeps the
// installed program byte for byte and starts it.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <map>
#include <thread>

#include "core/paths.h"
#include "core/process.h"
#include "core/sha256.h"
#include "support/download_host.h"
#include "support/executable_profile.h"
#include "support/socket_client.h"
#include "support/system_programs.h"
#include "update/notice_archive.h"
#include "update/update_policy.h"
#include "update_install_support.h"
#include "update_test_support.h"

namespace parlomo::testing {
namespace {

namespace fs = std::filesystem;

const TestSigner* build_signer() {
    static const std::unique_ptr<TestSigner> signer =
        std::string(PARLOMO_TEST_UPDATE_KEY).empty() ? nullptr : TestSigner::from_pem_file(PARLOMO_TEST_UPDATE_KEY);
    return signer.get();
}

Json build_policy_keys() {
    Json keys = necessary_policy_keys();
    keys["notice"]["account_url"] = "https://localhost/account";
    return keys;
}

struct InstalledProgram {
    ExecutableProfile profile{"parlomo-update-e2e"};
    DownloadHost host;
    fs::path data = profile.dir / "data/parlomo";
    fs::path client = data / "runtime/client";
    fs::path program = client / "parlomo";
    fs::path marker = profile.dir / "marker";
    std::string version = "1.6.0";
    std::string archive = make_tar_gz(package_members("1.6.0"));

    InstalledProgram() {
        fs::create_directories(client);
        fs::copy_file(PARLOMO_EXECUTABLE, program);
        fs::copy(fs::path(PARLOMO_EXECUTABLE).parent_path() / "parlomo.dist", client / "parlomo.dist",
                 fs::copy_options::recursive);
        profile.env.push_back("PATH=" + system_programs(profile.dir / "system").string());
        profile.env.push_back("PARLOMO_DEVELOPER_MODE=1");
        profile.env.push_back("PARLOMO_UPDATE_API=" + host.base());
        profile.env.push_back("SSL_CERT_FILE=" + host.ca_file());
        profile.env.push_back("UPDATE_TEST_MARKER=" + marker.string());
    }

    // Offers the package (or `bytes` under the package's digest, unless `sha` is given), its
    // notice already shown by a window.
    void offer(const std::string& bytes = "", const std::string& sha = "") {
        const std::string served = bytes.empty() ? archive : bytes;
        host.put("files/Parlomo-Linux-1.6.0.tar.gz", served);
        Json keys = build_policy_keys();
        keys["version"] = version;
        keys["notice"]["id"] = "update-" + version + "-2026-03-02";
        Json payload = manifest_payload(keys);
        payload["url"] = host.url("/files/Parlomo-Linux-1.6.0.tar.gz");
        payload["size"] = served.size();
        payload["sha256"] = sha.empty() ? sha256_hex(served) : sha;
        const UpdateTrust trust = build_signer()->trust({"localhost"});
        mark_update_notice_presented(parse_update_policy(payload, trust), data);
        host.put("api/v1/update/check",
                 Json{{"updateAvailable", true}, {"manifestToken", build_signer()->token(payload)}}.dump());
    }

    process::Options daemon(const fs::path& as) const {
        process::Options options = profile.options({"daemon"});
        options.argv[0] = as.string();
        return options;
    }

    size_t check_requests() {
        size_t n = 0;
        for (const auto& path : host.requested_paths()) n += path == "/api/v1/update/check";
        return n;
    }

    // Starts the service, waits until it answers, then asks it to quit.
    void run_old_service(const fs::path& as) {
        process::Child child = process::Child::spawn(daemon(as));
        EXPECT_TRUE(eventually([&] { return raw_exchange(profile.socket, "status\n").has_value(); }, std::chrono::seconds(20)))
            << profile.log_text();
        raw_exchange(profile.socket, "quit\n");
        EXPECT_TRUE(child.wait_for(std::chrono::seconds(20)).has_value());
    }
};

TEST(UpdateFromOutside, TheServiceInstallsTheOfferedUpdateAndRestartsIntoIt) {
    if (!build_signer()) GTEST_SKIP() << "the test build's signing key is not configured (scripts/test sets it)";
    InstalledProgram installed;
    installed.offer();
    // What an earlier installation left when it was killed goes with this one.
    fs::create_directories(installed.data / "updates/sorell-update-k1ll3d/Parlomo-Linux");
    write_file(installed.data / "updates/sorell-update-k1ll3d/Parlomo-Linux/parlomo", "killed");
    write_file(installed.data / "updates/Parlomo-Linux-update.tar.gz", "killed");
    auto result = process::run(installed.daemon(installed.program), {}, std::chrono::seconds(60));
    EXPECT_EQ(result.status, 0) << result.err << installed.profile.log_text();
    EXPECT_EQ(read_file(installed.marker), "client 1.6.0 daemon\n") << "the new program runs the service";
    process::Options version;
    version.argv = {installed.program.string(), "--version"};
    version.out = process::Stdio::Pipe;
    EXPECT_EQ(process::run(version).out, "1.6.0\n");
    EXPECT_FALSE(fs::exists(installed.client / "parlomo.dist/parlomo-window.so")) << "the old tree is gone";
    EXPECT_FALSE(fs::exists(installed.data / "updates/sorell-update-k1ll3d"));
    EXPECT_FALSE(fs::exists(installed.data / "updates/Parlomo-Linux-update.tar.gz"));
    for (const auto& entry : fs::recursive_directory_iterator(installed.profile.dir.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find(".update"), std::string::npos) << entry.path();
    }
    EXPECT_NE(installed.profile.log_text().find("automatic update applied: 1.6.0"), std::string::npos);
}

TEST(UpdateFromOutside, AFailedUpdateKeepsTheInstalledFilesAndStartsTheOldService) {
    if (!build_signer()) GTEST_SKIP() << "the test build's signing key is not configured (scripts/test sets it)";
    struct Case {
        const char* what;
        std::string bytes;
        std::string sha;
        std::string logged;
    } cases[] = {
        {"wrong digest", "", std::string(64, 'c'), "Archive de mise à jour invalide."},
        {"truncated archive", make_tar_gz(package_members("1.6.0")).substr(0, 300), "", "Archive de mise à jour illisible"},
        {"symbolic link member",
         make_tar_gz([] {
             auto m = package_members("1.6.0");
             m.push_back({"Parlomo-Linux/runtime/client/lib", 'l', "", 0777, "/usr/lib"});
             return m;
         }()),
         "", "Lien interdit dans la mise à jour."},
        {"probe fails", make_tar_gz(package_members("1.7.0")), "", "Version Linux téléchargée invalide."},
    };
    for (const Case& c : cases) {
        InstalledProgram installed;
        installed.offer(c.bytes, c.sha);
        const auto before = snapshot(installed.data / "runtime");
        installed.run_old_service(installed.program);
        EXPECT_EQ(snapshot(installed.data / "runtime"), before) << c.what;
        EXPECT_NE(installed.profile.log_text().find("automatic update check failed: " + c.logged), std::string::npos)
            << c.what << "\n" << installed.profile.log_text();
        EXPECT_FALSE(fs::exists(installed.marker)) << c.what;
    }
}

TEST(UpdateFromOutside, OfTwoServicesStartingAtOnceOneInstallsAndTheOtherGoesOnWithout) {
    if (!build_signer()) GTEST_SKIP() << "the test build's signing key is not configured (scripts/test sets it)";
    InstalledProgram installed;
    installed.offer();
    // The first download is slow, so the second process finds the lock held.
    installed.host.script({{"/files/Parlomo-Linux-1.6.0.tar.gz", Json::array({Json{{"delay", 2.0}}})}});
    process::Child first = process::Child::spawn(installed.daemon(installed.program));
    process::Child second = process::Child::spawn(installed.daemon(installed.program));
    // One restarts into the new program, which ends at once; the other runs the old service.
    EXPECT_TRUE(eventually([&] { return fs::exists(installed.marker); }, std::chrono::seconds(30)));
    EXPECT_TRUE(eventually([&] { return raw_exchange(installed.profile.socket, "status\n").has_value(); },
                           std::chrono::seconds(20)));
    raw_exchange(installed.profile.socket, "quit\n");
    EXPECT_TRUE(first.wait_for(std::chrono::seconds(20)).has_value());
    EXPECT_TRUE(second.wait_for(std::chrono::seconds(20)).has_value());
    EXPECT_EQ(read_file(installed.marker), "client 1.6.0 daemon\n");
    EXPECT_EQ(installed.profile.log_count("automatic update applied: 1.6.0"), 1u) << installed.profile.log_text();
    EXPECT_EQ(installed.profile.log_count("automatic update already being applied by another process"), 1u);
    size_t downloads = 0;
    for (const auto& path : installed.host.requested_paths()) downloads += path == "/files/Parlomo-Linux-1.6.0.tar.gz";
    EXPECT_EQ(downloads, 1u);
}

// The build's own program one release later: its executable and service module with the
// version text replaced by a newer one of the same length, a server tree and a unit.
struct NewerRelease {
    std::string version;
    std::string archive;

    static const NewerRelease& get() {
        static const NewerRelease release;
        return release;
    }

private:
    NewerRelease() {
        const std::string current(VERSION);
        const size_t dot = current.rfind('.');
        version = current.substr(0, dot + 1) + std::to_string(std::stoi(current.substr(dot + 1)) + 1);
        if (version.size() != current.size()) return;
        // The compiler also writes a short text like this one into instructions, as the
        // immediate values of its first and last four bytes: those are replaced too.
        auto newer = [&](std::string bytes) {
            std::vector<std::pair<std::string, std::string>> texts{{current, version}};
            for (const size_t at : {size_t{0}, current.size() - 4}) {
                if (current.compare(at, 4, version, at, 4) != 0) texts.push_back({current.substr(at, 4), version.substr(at, 4)});
            }
            for (const auto& [from, to] : texts) {
                for (size_t at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + 1)) {
                    bytes.replace(at, from.size(), to);
                }
            }
            return bytes;
        };
        const std::string program = newer(read_file(PARLOMO_EXECUTABLE));
        const std::string module = newer(read_file(fs::path(PARLOMO_EXECUTABLE).parent_path() / "parlomo.dist/parlomo-service.so"));
        const std::string root = "Parlomo-Linux/";
        archive = make_tar_gz({{root, 'd', "", 0755},
                               {root + "parlomo", 'f', program, 0755},
                               {root + "runtime/", 'd', "", 0755},
                               {root + "runtime/client/", 'd', "", 0755},
                               {root + "runtime/client/parlomo", 'f', program, 0755},
                               {root + "runtime/client/parlomo.dist/", 'd', "", 0755},
                               {root + "runtime/client/parlomo.dist/parlomo", 'f', program, 0755},
                               {root + "runtime/client/parlomo.dist/parlomo-service.so", 'f', module, 0755},
                               {root + "runtime/server/", 'd', "", 0755},
                               {root + "runtime/server/parlomo-server", 'f', "#!/bin/sh\n# " + version + "\n", 0755},
                               {root + "parlomo.service", 'f', "[Service]\n# " + version + "\n", 0644}},
                              1);
    }
};

// The installed program as a user starts it: a launcher link to the client tree, beside a
// server tree and a user unit, offered the newer release.
struct LinkedInstallation : InstalledProgram {
    fs::path launcher = profile.dir / ".local/bin/parlomo";
    fs::path unit = profile.dir / ".config/systemd/user/parlomo.service";

    LinkedInstallation() {
        fs::create_directories(data / "runtime/server");
        write_file(data / "runtime/server/parlomo-server", "#!/bin/sh\n# old\n");
        ::chmod((data / "runtime/server/parlomo-server").c_str(), 0700);
        fs::create_directories(unit.parent_path());
        write_file(unit, "[Service]\n# old\n");
        fs::create_directories(launcher.parent_path());
        fs::create_symlink(program, launcher);
        version = NewerRelease::get().version;
        archive = NewerRelease::get().archive;
        offer();
    }

    // Every installed item, whole: the trees, the unit, and where the launcher leads.
    std::map<std::string, std::map<std::string, std::string>> items() const {
        return {{"client", snapshot(client)},
                {"server", snapshot(data / "runtime/server")},
                {"unit", snapshot(unit)},
                {"launcher", {{"", fs::is_symlink(launcher) ? fs::read_symlink(launcher).lexically_relative(profile.dir.path()).string()
                                                          : "no link"}}}};
    }

    // Starts the launcher's service with updates switched off; whether it came up (and then
    // quit when asked) with status 0.
    bool starts() {
        process::Options options = daemon(launcher);
        options.env->push_back("PARLOMO_DISABLE_AUTO_UPDATE=1");
        process::Child child;
        try {
            child = process::Child::spawn(options);
        } catch (const std::exception& error) {
            ADD_FAILURE() << "the launcher does not start: " << error.what();
            return false;
        }
        const bool up = eventually([&] { return child.exited() || raw_exchange(profile.socket, "status\n").has_value(); },
                                   std::chrono::seconds(30)) &&
                        !child.exited();
        if (up) raw_exchange(profile.socket, "quit\n");
        const auto status = child.wait_for(std::chrono::seconds(20));
        if (!status) child.kill_and_reap();
        return up && status == 0;
    }
};

TEST(UpdateFromOutside, AnInstallationKilledAtAnyMoveLeavesAProgramThatStartsWithEveryItemWhole) {
    if (!build_signer()) GTEST_SKIP() << "the test build's signing key is not configured (scripts/test sets it)";
    if (!strace_works()) GTEST_SKIP() << "strace cannot trace here (it is in the test packages; ptrace may be barred)";
    ASSERT_FALSE(NewerRelease::get().archive.empty()) << "no newer version of the same length than " << VERSION;
    // Every move of an activation is one renameat2 call: the n-th is killed on entry, until a
    // run gets through all of them, installs and restarts into the new release.
    std::vector<std::map<std::string, std::map<std::string, std::string>>> after_kills;
    std::map<std::string, std::map<std::string, std::string>> old_items, new_items;
    size_t restored = 0;
    for (int n = 1; n <= 20 && new_items.empty(); ++n) {
        SCOPED_TRACE("killed at move " + std::to_string(n));
        LinkedInstallation installed;
        old_items = installed.items();
        process::Options traced = installed.daemon(installed.launcher);
        traced.argv.insert(traced.argv.begin(), {"strace", "-qq", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
                                                 "inject=renameat2:signal=KILL:when=" + std::to_string(n)});
        traced.new_session = true;
        process::Child child = process::Child::spawn(traced);
        ASSERT_TRUE(eventually([&] { return child.exited() || raw_exchange(installed.profile.socket, "status\n").has_value(); },
                               std::chrono::seconds(60)));
        if (!child.exited()) {
            // Not killed: the new release is installed and runs the service.
            raw_exchange(installed.profile.socket, "quit\n");
            EXPECT_EQ(child.wait_for(std::chrono::seconds(20)), 0);
            EXPECT_EQ(installed.profile.log_count("automatic update applied: " + installed.version), 1u)
                << installed.profile.log_text();
            new_items = installed.items();
            EXPECT_TRUE(installed.starts()) << installed.profile.log_text();
            break;
        }
        EXPECT_EQ(child.wait(), -SIGKILL);
        // The next start works at once, repairing first when the kill left a journal.
        EXPECT_TRUE(installed.starts()) << installed.profile.log_text();
        const std::string log = installed.profile.log_text();
        EXPECT_EQ(log.find("réinstallez"), std::string::npos) << log;
        after_kills.push_back(installed.items());
        if (log.find("interrupted update repaired: restored ") != std::string::npos) {
            ++restored;
            EXPECT_EQ(after_kills.back(), old_items) << "a repair puts every item back";
        }
        if (installed.profile.log_count("interrupted update repaired: ") > 0) {
            EXPECT_EQ(installed.profile.log_count("interrupted update repaired: "), 1u) << log;
            for (const auto& entry : fs::directory_iterator(installed.data / "updates")) {
                EXPECT_EQ(entry.path().filename().string().rfind("sorell-update-", 0), std::string::npos)
                    << "the repair removes what the killed installation unpacked";
            }
            EXPECT_FALSE(fs::exists(installed.data / "updates/Parlomo-Linux-update.tar.gz"));
        }
    }
    ASSERT_FALSE(new_items.empty()) << "no run got through every move";
    EXPECT_NE(new_items, old_items);
    EXPECT_GE(after_kills.size(), 3u);
    EXPECT_GE(restored, 2u);
    for (size_t i = 0; i < after_kills.size(); ++i) {
        for (const auto& [item, state] : after_kills[i]) {
            EXPECT_TRUE(state == old_items.at(item) || state == new_items.at(item))
                << item << " after the kill at move " << i + 1 << " is neither the old nor the new one";
        }
    }
}

// Every request for the update archive since `seen` was last cleared has been made.
bool archive_requested(InstalledProgram& installed, bool& seen) {
    for (const auto& path : installed.host.requested_paths()) seen = seen || path == "/files/Parlomo-Linux-1.6.0.tar.gz";
    return seen;
}

// Nothing of an installation is left in the profile: no archive, no unpacked package, no
// staging copy or backup beside any item.
void expect_no_leftovers(const InstalledProgram& installed) {
    EXPECT_FALSE(fs::exists(installed.data / "updates/Parlomo-Linux-update.tar.gz"));
    for (const auto& entry : fs::recursive_directory_iterator(installed.profile.dir.path())) {
        const std::string name = entry.path().filename().string();
        EXPECT_EQ(name.find(".update"), std::string::npos) << entry.path();
        EXPECT_EQ(name.rfind("sorell-update-", 0), std::string::npos) << entry.path();
    }
}

// Ctrl+C in the terminal of a service that is fetching its update, whether the archive has
// not begun to arrive or has stalled part-way: the transfer stops at once, the road ends as
// interrupted, every installed item is as it was and nothing of the download is left.
TEST(UpdateFromOutside, CtrlCDuringTheDownloadEndsTheServiceWithNothingInstalledOrLeftBehind) {
    if (!build_signer()) GTEST_SKIP() << "the test build's signing key is not configured (scripts/test sets it)";
    ASSERT_FALSE(NewerRelease::get().archive.empty()) << "no newer version of the same length than " << VERSION;
    const Json answers[] = {Json{{"delay", 20.0}}, Json{{"stall_after", 64 * 1024}}};
    for (const Json& answer : answers) {
        SCOPED_TRACE(answer.dump());
        LinkedInstallation installed;
        const auto before = installed.items();
        installed.host.script({{"/files/Parlomo-Linux-1.6.0.tar.gz", Json::array({answer})}});
        process::Options options = installed.daemon(installed.launcher);
        options.new_session = true;  // whatever it runs goes with it, and its pipes close
        process::Child child = process::Child::spawn(options);
        bool seen = false;
        ASSERT_TRUE(eventually([&] { return archive_requested(installed, seen); }, std::chrono::seconds(30)))
            << installed.profile.log_text();
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        child.send_signal(SIGINT);
        const auto status = child.wait_for(std::chrono::seconds(5));  // a second, with room for a busy machine
        if (!status) child.kill_and_reap();
        EXPECT_EQ(status, 1) << "the interrupt waited for the download";
        EXPECT_EQ(read_all(child.stderr_fd()), "\nparlomo: interrupted\n");
        EXPECT_EQ(installed.items(), before);
        expect_no_leftovers(installed);
        EXPECT_FALSE(fs::exists(installed.marker));
        EXPECT_EQ(installed.profile.log_count("automatic update applied: "), 0u) << installed.profile.log_text();
        EXPECT_EQ(installed.profile.log_count("command failed: "), 0u) << installed.profile.log_text();
    }
}

// Ctrl+C while the downloaded program is asked for its version, which it is slow to give: the
// program (its whole group) is ended with the road within a second, not when the check's time
// limit passes; nothing is installed or left, the service does not start, and the interrupt is
// not logged as a program of the wrong version.
TEST(UpdateFromOutside, CtrlCDuringTheCheckOfTheDownloadedProgramEndsItAndTheServiceAtOnce) {
    if (!build_signer()) GTEST_SKIP() << "the test build's signing key is not configured (scripts/test sets it)";
    InstalledProgram installed;
    const fs::path probe_pid = installed.profile.dir / "probe.pid";
    installed.archive = make_tar_gz(package_slow_to_answer(installed.version, probe_pid));
    installed.offer();
    const auto before = snapshot(installed.data / "runtime");
    process::Options options = installed.daemon(installed.program);
    options.new_session = true;
    process::Child child = process::Child::spawn(options);
    ASSERT_TRUE(eventually([&] { return fs::exists(probe_pid) || child.exited(); }, std::chrono::seconds(30)))
        << installed.profile.log_text();
    ASSERT_FALSE(child.exited()) << installed.profile.log_text();
    const pid_t probe = std::stoi(read_file(probe_pid));
    child.send_signal(SIGINT);
    const auto status = child.wait_for(std::chrono::seconds(3));  // a second, with room for a busy machine
    if (!status) child.kill_and_reap();
    EXPECT_EQ(status, 1) << "the interrupt waited for the check\n" << installed.profile.log_text();
    EXPECT_EQ(read_all(child.stderr_fd()), "\nparlomo: interrupted\n");
    const bool probe_ended = ::kill(probe, 0) != 0;
    if (!probe_ended) ::kill(probe, SIGKILL);
    EXPECT_TRUE(probe_ended) << "the checked program still runs";
    EXPECT_EQ(snapshot(installed.data / "runtime"), before);
    expect_no_leftovers(installed);
    EXPECT_FALSE(fs::exists(installed.marker));
    EXPECT_EQ(installed.profile.log_count("Version Linux téléchargée invalide."), 0u) << installed.profile.log_text();
    EXPECT_EQ(installed.profile.log_count("automatic update check failed: "), 0u) << installed.profile.log_text();
    EXPECT_EQ(installed.profile.log_count("command failed: "), 0u) << installed.profile.log_text();
}

// Ctrl+C once the activation has begun (here on its first move): the activation finishes
// whole, and the road then ends as interrupted instead of restarting into the new program,
// which the next start runs.
TEST(UpdateFromOutside, CtrlCDuringTheActivationLetsItFinishWholeThenEnds) {
    if (!build_signer()) GTEST_SKIP() << "the test build's signing key is not configured (scripts/test sets it)";
    if (!strace_works()) GTEST_SKIP() << "strace cannot trace here (it is in the test packages; ptrace may be barred)";
    ASSERT_FALSE(NewerRelease::get().archive.empty()) << "no newer version of the same length than " << VERSION;
    LinkedInstallation installed;
    const auto before = installed.items();
    process::Options traced = installed.daemon(installed.launcher);
    traced.argv.insert(traced.argv.begin(), {"strace", "-qq", "-o", "/dev/null", "-e", "trace=renameat2", "-e",
                                             "inject=renameat2:signal=INT:when=1"});
    traced.new_session = true;
    process::Child child = process::Child::spawn(traced);
    const auto status = child.wait_for(std::chrono::seconds(60));
    if (!status) child.kill_and_reap();
    EXPECT_EQ(status, 1) << "the road went on after the interrupt\n" << installed.profile.log_text();
    EXPECT_EQ(read_all(child.stderr_fd()), "\nparlomo: interrupted\n");
    EXPECT_EQ(installed.profile.log_count("automatic update applied: " + installed.version), 1u)
        << installed.profile.log_text();
    const auto after = installed.items();
    for (const auto& [item, state] : after) {
        if (item != "launcher") {
            EXPECT_NE(state, before.at(item)) << item << " is not the new one";
        }
    }
    EXPECT_EQ(after.at("launcher"), before.at("launcher"));
    expect_no_leftovers(installed);
    EXPECT_TRUE(installed.starts()) << installed.profile.log_text();
}

TEST(UpdateFromOutside, AStartMovesNothingThatAJournalNamesOutsideTheInstallation) {
    InstalledProgram installed;
    const fs::path victim = installed.profile.dir / "documents";
    fs::create_directories(victim);
    write_file(victim / "thesis.txt", "years of work");
    const fs::path journal = installed.data / "updates/.apply.journal";
    fs::create_directories(journal.parent_path());
    write_file(journal, "item\t" + victim.string() + "\t" + victim.string() + ".update-backup\nbegin\t0\t0\n");
    process::Options doctor = installed.profile.options({"doctor"});
    doctor.argv[0] = installed.program.string();
    doctor.env->push_back("PARLOMO_DISABLE_AUTO_UPDATE=1");
    process::run(doctor, {}, std::chrono::seconds(30));
    EXPECT_EQ(read_file(victim / "thesis.txt"), "years of work");
    EXPECT_TRUE(fs::exists(journal)) << "the journal is left as it is";
    EXPECT_EQ(installed.profile.log_count("interrupted update journal refused, nothing moved: "), 1u)
        << installed.profile.log_text();
}

TEST(UpdateFromOutside, NoRequestWhenSwitchedOffOrNotStartedFromAnInstalledPlace) {
    if (!build_signer()) GTEST_SKIP() << "the test build's signing key is not configured (scripts/test sets it)";
    InstalledProgram installed;
    installed.offer();
    installed.profile.env.push_back("PARLOMO_DISABLE_AUTO_UPDATE=1");
    installed.run_old_service(installed.program);
    installed.profile.env.pop_back();
    installed.run_old_service(PARLOMO_EXECUTABLE);
    EXPECT_EQ(installed.check_requests(), 0u);
    EXPECT_FALSE(fs::exists(installed.marker));
}

}  // namespace
}  // namespace parlomo::testing
