// The start-up update check against a scripted loopback update service: eligibility, the
// request, the notice and manifest flows with the prompt's answers, and the installation
// that follows, down to the files it leaves.
#include <gtest/gtest.h>
#include <sys/file.h>

#include "core/errors.h"
#include "core/sha256.h"
#include "support/download_host.h"
#include "support/temp_dir.h"
#include "update/notice_archive.h"
#include "update/update_check.h"
#include "update_install_support.h"
#include "update_test_support.h"

namespace parlomo {
namespace {

namespace fs = std::filesystem;
using namespace parlomo::testing;

// A necessary policy with the automatic install 30 days away. In the case table this gives the
// "necessary" prompt, while necessary_policy_keys alone gives only "notice".
Json prompt_necessary_keys() {
    Json keys = necessary_policy_keys();
    keys["automatic_install_after"] = update_clock_now() + 30 * DAY_MS;
    return keys;
}

// Install date one day ahead and automatic install after nine days: a window shows it in "notice"
// mode, and nothing is decided or installed.
Json notice_only_keys() {
    Json keys = necessary_policy_keys();
    keys["install_at"] = update_clock_now() + DAY_MS;
    keys["automatic_install_after"] = update_clock_now() + 9 * DAY_MS;
    return keys;
}

// Keeps the notice id in step with the version, so notices for two versions get separate ids and
// separate stored state.
Json with_version(Json keys, const std::string& version) {
    keys["version"] = version;
    keys["notice"]["id"] = "update-" + version + "-2026-03-02";
    return keys;
}

// Fixture: a loopback host acting as the update service, and a temp dir holding data and home. The
// old 1.5.119 client is copied into data/runtime/client, and the 1.6.0 archive is served at a
// fixed path. environment.trust points at this object's own trust member, so a copy would still
// point at the original's; tests build a fresh Service instead.
struct Service {
    DownloadHost host;
    TempDir dir{"parlomo-update-check"};
    UpdateTrust trust = test_signer().trust({"localhost", "updates.parlomo.test"});
    UpdateEnvironment environment;
    std::vector<std::string> log;
    std::vector<std::string> prompts;     // "<notice id> <mode>", in order
    std::vector<std::string> answers;     // given in order; "closed" once they run out
    // The bytes that the manifest's size and sha256 describe; a test serving other bytes replaces
    // both this and the hosted file.
    std::string archive = make_tar_gz(package_members("1.6.0"));

    Service() {
        // The check request goes to the loopback host instead of the build's own service root.
        trust.service_api_root = host.base();
        environment.data_root = dir / "data";
        environment.home = dir / "home";
        environment.trust = &trust;
        environment.env = fixed_environment({});
        // A binary under data/runtime counts as an installed place, so checks from this fixture do
        // send their request.
        environment.installed_binary = dir / "data/runtime/client/parlomo";
        environment.check_timeout = std::chrono::seconds(5);
        environment.log = [this](const std::string& line) { log.push_back(line); };
        write_members(dir / "old", package_members("1.5.119"));
        fs::create_directories(dir / "data/runtime");
        fs::copy(dir / "old/Parlomo-Linux/runtime/client", dir / "data/runtime/client", fs::copy_options::recursive);
        host.put("files/Parlomo-Linux-1.6.0.tar.gz", archive);
    }

    // Records each prompt as "<notice id> <mode>" and returns the next queued answer.
    UpdatePrompt prompt() {
        return [this](const UpdatePolicy& policy, const std::string& mode) {
            prompts.push_back(policy.notice_id + " " + mode);
            if (answers.empty()) return std::string("closed");
            std::string answer = answers.front();
            answers.erase(answers.begin());
            return answer;
        };
    }

    // An empty sha means the real digest of `archive`; the installation test passes a wrong one.
    std::string manifest(const Json& keys, const std::string& sha = "") const {
        Json payload = manifest_payload(keys);
        payload["url"] = host.url("/files/Parlomo-Linux-1.6.0.tar.gz");
        payload["size"] = archive.size();
        payload["sha256"] = sha.empty() ? sha256_hex(archive) : sha;
        return test_signer().token(payload);
    }
    static std::string notice(const Json& keys) { return test_signer().token(notice_payload(keys)); }

    void reply(const Json& body) const { host.put("api/v1/update/check", body.dump()); }
    // Without a window the prompt is null, as for a service start; with one, the answers come from
    // `answers`.
    bool check(bool window) { return check_and_apply_update(window ? prompt() : nullptr, environment); }
    // The per-case counts in the first test hold only because each host.requests() call returns
    // the requests made since the previous call.
    size_t check_requests() {
        size_t n = 0;
        for (const Json& request : host.requests()) n += request["path"] == "/api/v1/update/check";
        return n;
    }
    // A binary containing "1.6.0" counts as the new client having been installed.
    bool installed_new() const {
        return read_file(dir / "data/runtime/client/parlomo").find("1.6.0") != std::string::npos;
    }
    // Re-parses the policy from the same keys to find the notice id under which the stored answer
    // and the shown mark are kept.
    std::optional<std::string> decision(const Json& keys) const {
        return read_update_decision(parse_update_policy(manifest_payload(keys), trust), environment.data_root);
    }
    bool presented(const Json& keys) const {
        return update_notice_presented(parse_update_policy(manifest_payload(keys), trust), environment.data_root);
    }
};

TEST(UpdateCheck, SendsOneRequestOnlyFromAnInstalledPlaceAndUnlessSwitchedOff) {
    Service service;
    // An empty object offers nothing, so every check here returns false and only the request count
    // varies.
    service.reply(Json::object());
    struct Case {
        const char* what;
        std::optional<fs::path> binary;
        std::map<std::string, std::string> env;
        size_t requests;
    } cases[] = {
        {"installed client", std::nullopt, {}, 1},
        {"launcher under the home directory", service.dir / "home/.local/bin/parlomo", {}, 1},
        {"a development build", service.dir / "build/parlomo", {}, 0},
        {"switched off", std::nullopt, {{"PARLOMO_DISABLE_AUTO_UPDATE", "1"}}, 0},
        {"only \"1\" switches it off", std::nullopt, {{"PARLOMO_DISABLE_AUTO_UPDATE", "true"}}, 1},
    };
    for (const Case& c : cases) {
        UpdateEnvironment environment = service.environment;
        // nullopt keeps the fixture's binary. A path under home/.local/bin also counts as
        // installed; one under build/ does not.
        if (c.binary) environment.installed_binary = c.binary;
        // Each case gets its own variables; only the exact value "1" of
        // PARLOMO_DISABLE_AUTO_UPDATE suppresses the request.
        environment.env = fixed_environment(c.env);
        EXPECT_FALSE(check_and_apply_update(nullptr, environment)) << c.what;
        EXPECT_EQ(service.check_requests(), c.requests) << c.what;
    }
    EXPECT_FALSE(fs::exists(service.dir / "data/updates")) << "nothing archived";

    EXPECT_FALSE(service.check(false));
    const auto requests = service.host.requests();
    // The loop above drained the request log, so only this call's request is left.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["method"], "POST");
    EXPECT_EQ(requests[0]["user_agent"], "Parlomo-Updater/" + std::string(VERSION));
    // The body is compared as exact text, so key order and the absence of spaces matter.
    EXPECT_EQ(requests[0]["body"], R"({"appVersion":")" + std::string(VERSION) + R"(","platform":"linux","updateProtocol":2})");
    bool json_type = false;
    // Headers come as name/value pairs; the check looks for a JSON Content-Type among them.
    for (const Json& header : requests[0]["headers"]) json_type |= header[0] == "Content-Type" && header[1] == "application/json";
    EXPECT_TRUE(json_type);
}

TEST(UpdateCheck, RepliesThatOfferNothingOrCannotBeReadInstallNothing) {
    Service service;
    struct Case {
        const char* what;
        Json script;      // the answer of the service
        std::string error;  // a prefix; empty: false
    } cases[] = {
        {"empty object", {{"body", "{}"}}, ""},
        {"flags false", {{"body", R"({"noticeAvailable":false,"updateAvailable":false})"}}, ""},
        {"flags that are not true", {{"body", Json{{"noticeAvailable", "true"}, {"noticeToken", "x"}, {"updateAvailable", 1}}.dump()}}, ""},
        {"same version", {{"body", Json{{"updateAvailable", true}, {"manifestToken", service.manifest(with_version(necessary_policy_keys(), "1.5.119.0"))}}.dump()}}, ""},
        {"array", {{"body", "[]"}}, "Réponse de mise à jour invalide."},
        {"not JSON", {{"body", "<html>"}}, "invalid JSON"},
        {"manifest token missing", {{"body", R"({"updateAvailable":true})"}}, "Jeton signé illisible."},
        {"invalid notice beside a valid manifest",
         {{"body", Json{{"noticeAvailable", true}, {"noticeToken", other_signer().token(notice_payload())}, {"updateAvailable", true},
                        {"manifestToken", service.manifest(necessary_policy_keys())}}.dump()}},
         "Signature invalide."},
        {"error status", {{"status", 503}}, "Réponse HTTP 503"},
        {"stalls", {{"stall", true}}, "Délai de téléchargement dépassé"},
    };
    // A short timeout, so the stalling case fails in well under a second with the timeout message.
    service.environment.check_timeout = std::chrono::milliseconds(600);
    for (const Case& c : cases) {
        // Each case replaces the scripted answer for the check path with a one-response list.
        service.host.script({{"/api/v1/update/check", Json::array({c.script})}});
        std::string error;
        bool result = true;
        try {
            result = service.check(false);
        } catch (const std::exception& e) {
            error = e.what();
        }
        // Without an expected error the check must return false without throwing. Otherwise only
        // the message prefix is compared, since messages such as the HTTP one carry more text.
        if (c.error.empty()) {
            EXPECT_FALSE(result) << c.what;
            EXPECT_EQ(error, "") << c.what;
        } else {
            EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.what << ": " << error;
        }
        EXPECT_FALSE(fs::exists(service.dir / "data/updates/notices")) << c.what << ": nothing archived";
        EXPECT_FALSE(service.installed_new()) << c.what;
    }
}

TEST(UpdateCheck, ThePolicyAndTheAnswersDecideWhatIsShownStoredAndInstalled) {
    struct Case {
        const char* what;
        Json keys;
        bool window;
        std::vector<std::string> answers;
        std::vector<std::string> prompts;
        std::optional<std::string> decision;
        bool presented;
        bool installed;
    } cases[] = {
        {"notice only, window", notice_only_keys(), true, {}, {"update-1.6.0-2026-03-02 notice"}, std::nullopt, true, false},
        {"notice only, service", notice_only_keys(), false, {}, {}, std::nullopt, false, false},
        {"optional refused", optional_policy_keys(), true, {"refused"}, {"update-1.6.0-2026-03-02 optional"}, "refused", true, false},
        {"optional closed", optional_policy_keys(), true, {"closed"}, {"update-1.6.0-2026-03-02 optional"}, "later", true, false},
        {"optional, service", optional_policy_keys(), false, {}, {}, std::nullopt, false, false},
        {"necessary refused", prompt_necessary_keys(), true, {"refused"}, {"update-1.6.0-2026-03-02 necessary"}, "later", true, false},
        {"necessary installed", prompt_necessary_keys(), true, {"install"}, {"update-1.6.0-2026-03-02 necessary"}, "accepted", true, true},
        {"optional installed", optional_policy_keys(), true, {"install"}, {"update-1.6.0-2026-03-02 optional"}, "accepted", true, true},
        {"required, never shown, window", necessary_policy_keys(), true, {}, {"update-1.6.0-2026-03-02 notice"}, std::nullopt, true, false},
        {"required, never shown, service", necessary_policy_keys(), false, {}, {}, std::nullopt, false, false},
    };
    // A fresh Service per case, so stored decisions and shown marks from one case cannot affect
    // the next.
    for (const Case& c : cases) {
        Service service;
        service.answers = c.answers;
        service.reply({{"updateAvailable", true}, {"manifestToken", service.manifest(c.keys)}});
        EXPECT_EQ(service.check(c.window), c.installed) << c.what;
        EXPECT_EQ(service.prompts, c.prompts) << c.what;
        // In the table, closing an optional prompt and refusing a necessary one both store
        // "later"; only refusing an optional update stores "refused".
        EXPECT_EQ(service.decision(c.keys), c.decision) << c.what;
        // A required update with no prompt period is shown as a notice by a window and left
        // uninstalled; without a window it is neither shown nor installed.
        EXPECT_EQ(service.presented(c.keys), c.presented) << c.what;
        EXPECT_EQ(service.installed_new(), c.installed) << c.what;
    }
}

TEST(UpdateCheck, LaterStartsFollowTheStoredAnswersAndTheShownNotice) {
    Service service;
    // An optional update refused is not shown again.
    service.reply({{"updateAvailable", true}, {"manifestToken", service.manifest(optional_policy_keys())}});
    service.answers = {"refused"};
    EXPECT_FALSE(service.check(true));
    EXPECT_FALSE(service.check(true));
    // With the answers exhausted, a second prompt would have been recorded, so a single prompt
    // proves the stored refusal is honoured.
    EXPECT_EQ(service.prompts.size(), 1u);

    // A required update is shown by a window first, then installed by the next service start.
    Service required;
    required.reply({{"updateAvailable", true}, {"manifestToken", required.manifest(necessary_policy_keys())}});
    // Before any window has shown it, a service start installs nothing.
    EXPECT_FALSE(required.check(false));
    EXPECT_FALSE(required.check(true));
    // After the window marked it shown, the next service start installs it.
    EXPECT_TRUE(required.check(false));
    EXPECT_TRUE(required.installed_new());
    EXPECT_EQ(required.prompts, std::vector<std::string>{"update-1.6.0-2026-03-02 notice"});

    // A notice and a manifest for two newer versions: shown, then asked.
    Service both;
    both.reply({{"noticeAvailable", true},
                {"noticeToken", Service::notice(with_version(notice_only_keys(), "1.7.0"))},
                {"updateAvailable", true},
                {"manifestToken", both.manifest(prompt_necessary_keys())}});
    EXPECT_FALSE(both.check(true));
    // The 1.7.0 notice is shown before the prompt for the 1.6.0 manifest.
    EXPECT_EQ(both.prompts, (std::vector<std::string>{"update-1.7.0-2026-03-02 notice", "update-1.6.0-2026-03-02 necessary"}));
    both.prompts.clear();
    EXPECT_FALSE(both.check(true));
    // The notice is not shown again. The closed necessary prompt stored "later", so it is asked
    // once more.
    EXPECT_EQ(both.prompts, std::vector<std::string>{"update-1.6.0-2026-03-02 necessary"}) << "\"later\" asks again";
}

TEST(UpdateInstallation, LeavesOnlyTheNewProgramAndAFreeLockOrTheOldProgramUntouched) {
    struct Case {
        const char* what;
        std::string sha;      // empty: the archive's
        std::string archive;  // empty: the package
        std::string error;
    } cases[] = {
        {"complete", "", "", ""},
        {"wrong digest", std::string(64, 'b'), "", "Archive de mise à jour invalide."},
        {"truncated archive", "", make_tar_gz(package_members("1.6.0")).substr(0, 400), "Archive de mise à jour illisible"},
        {"a symbolic link member", "", make_tar_gz([] {
             auto m = package_members("1.6.0");
             // A member of type 'l' pointing outside the package; any such link makes the
             // installation fail.
             m.push_back({"Parlomo-Linux/runtime/client/lib", 'l', "", 0777, "/usr/lib"});
             return m;
         }()),
         "Lien interdit dans la mise à jour."},
        {"a probe that fails", "", make_tar_gz(package_members("1.6.1")), "Version Linux téléchargée invalide."},
    };
    for (const Case& c : cases) {
        Service service;
        // The replaced archive is served and also used for the manifest's size and digest, so only
        // the intended fault differs.
        if (!c.archive.empty()) {
            service.archive = c.archive;
            service.host.put("files/Parlomo-Linux-1.6.0.tar.gz", c.archive);
        }
        // A snapshot of the old runtime, so a failed install can be shown to leave it unchanged.
        const auto before = snapshot(service.dir / "data/runtime");
        service.reply({{"updateAvailable", true}, {"manifestToken", service.manifest(necessary_policy_keys(), c.sha)}});
        // A window check first marks the necessary update shown; only then does the service check
        // install it.
        service.check(true);  // shown first
        std::string error;
        bool result = false;
        try {
            result = service.check(false);
        } catch (const std::exception& e) {
            error = e.what();
        }
        // For the complete case the prefix is empty and this passes whatever `error` holds; the
        // next line then requires success.
        EXPECT_EQ(error.substr(0, c.error.size()), c.error) << c.what << ": " << error;
        EXPECT_EQ(result, c.error.empty()) << c.what;
        if (c.error.empty()) {
            EXPECT_TRUE(service.installed_new());
            ASSERT_FALSE(service.log.empty());
            EXPECT_EQ(service.log.back(), "automatic update applied: 1.6.0");
        } else {
            EXPECT_EQ(snapshot(service.dir / "data/runtime"), before) << c.what;
        }
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(service.dir / "data/updates")) {
            left.push_back(entry.path().filename().string());
        }
        std::sort(left.begin(), left.end());
        // Only the lock file and the notices archive may remain in data/updates: no downloaded or
        // staged leftovers.
        EXPECT_EQ(left, (std::vector<std::string>{".apply.lock", "notices"})) << c.what;
        // Acquiring the lock here shows the check released it, even after an error.
        auto lock = _acquire_update_lock(service.dir / "data/updates");
        EXPECT_TRUE(lock) << c.what;
        if (lock) _release_update_lock(*lock);
    }
}

TEST(UpdateInstallation, AnotherProcessInstallingMeansNoUpdateThisTime) {
    Service service;
    service.reply({{"updateAvailable", true}, {"manifestToken", service.manifest(necessary_policy_keys())}});
    service.check(true);
    // Holding the lock stands for another process in the middle of an installation.
    auto held = _acquire_update_lock(service.dir / "data/updates");
    ASSERT_TRUE(held);
    // Empties the host's request log, so the assertion below sees only this check's paths.
    service.host.requests();
    EXPECT_FALSE(service.check(false));
    EXPECT_EQ(service.log.back(), "automatic update already being applied by another process");
    // Only the check request went out; the archive was not fetched while the lock was held.
    EXPECT_EQ(service.host.requested_paths(), std::vector<std::string>{"/api/v1/update/check"}) << "nothing downloaded";
    EXPECT_FALSE(service.installed_new());
    _release_update_lock(*held);
    // Once the lock is released, the same service start installs.
    EXPECT_TRUE(service.check(false));
}

}  // namespace
}  // namespace parlomo
