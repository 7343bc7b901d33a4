// The real program installed in a scratch profile, started as a user's service would be, with
// its update check pointed at a loopback update service (developer mode) whose tokens the
// test build's signing key signs: it installs an update and restarts into it, or keeps the
// installed program byte for byte and starts it.
#include <gtest/gtest.h>

#include <thread>

#include "core/process.h"
#include "core/sha256.h"
#include "support/download_host.h"
#include "support/executable_profile.h"
#include "support/socket_client.h"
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
    std::string archive = make_tar_gz(package_members("1.6.0"));

    InstalledProgram() {
        fs::create_directories(client);
        fs::copy_file(PARLOMO_EXECUTABLE, program);
        fs::copy(fs::path(PARLOMO_EXECUTABLE).parent_path() / "parlomo.dist", client / "parlomo.dist",
                 fs::copy_options::recursive);
        profile.env.push_back("PATH=/usr/bin:/bin");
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
        Json payload = manifest_payload(build_policy_keys());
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
    auto result = process::run(installed.daemon(installed.program), {}, std::chrono::seconds(60));
    EXPECT_EQ(result.status, 0) << result.err << installed.profile.log_text();
    EXPECT_EQ(read_file(installed.marker), "client 1.6.0 daemon\n") << "the new program runs the service";
    process::Options version;
    version.argv = {installed.program.string(), "--version"};
    version.out = process::Stdio::Pipe;
    EXPECT_EQ(process::run(version).out, "1.6.0\n");
    EXPECT_FALSE(fs::exists(installed.client / "parlomo.dist/parlomo-window.so")) << "the old tree is gone";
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
