/*
 * Runs the start-up update check. Once may_update_itself allows it, the check posts this version
 * and platform to the service's check endpoint and reads the reply as a JSON object with two
 * optional offers. A newer signed notice is verified, archived and shown once. A newer signed
 * manifest is verified and archived; update_policy_action then combines it with the stored
 * decision and the clock into one action. That action decides whether to show, ask, record the
 * answer and install through _install_update. Each token is verified before any of its content is
 * used, and each offer is archived before it is shown.
 */
#include "update/update_check.h"

#include <unistd.h>

#include "core/errors.h"
#include "core/paths.h"
#include "provision/https_client.h"
#include "update/notice_archive.h"
#include "update/update_json.h"

namespace parlomo {
namespace fs = std::filesystem;
namespace {

// A token member read as text: absent gives the empty text, another type its JSON text,
// which no verification accepts.
std::string token_text(const Json& body, const char* name) {
    const auto it = body.find(name);
    if (it == body.end()) return {};
    if (it->is_string()) return it->get<std::string>();
    return it->dump();
}

// Only a JSON true counts; the text "true", the number 1 or an absent member give false.
bool is_true(const Json& body, const char* name) {
    const auto it = body.find(name);
    return it != body.end() && it->is_boolean() && it->get<bool>();
}

// The version member of a verified payload, when it is a text newer than this program.
bool offers_newer_version(const Json& payload, std::string* version) {
    const auto it = payload.find("version");
    if (it == payload.end() || !it->is_string()) return false;
    *version = it->get<std::string>();
    // The version is stored even when it is not newer; only a positive comparison with VERSION
    // offers it.
    return compare_versions(*version, VERSION) > 0;
}

}  // namespace

// Uses a default UpdateEnvironment, whose unset binary falls back to the running executable and
// whose unset trust falls back to the built-in one.
bool check_and_apply_update(const UpdatePrompt& prompt) { return check_and_apply_update(prompt, UpdateEnvironment{}); }

bool check_and_apply_update(const UpdatePrompt& prompt, const UpdateEnvironment& environment) {
    // Without an explicit binary, the running program's own path decides whether self-update is
    // allowed.
    const fs::path installed_binary = environment.installed_binary.value_or(application_executable());
    if (!may_update_itself(installed_binary, environment.home, environment.data_root, environment.env)) {
        return false;
    }

    const UpdateTrust& trust = environment.trust_or_built_in();
    // Developer mode is read from the environment passed in, not from the process-wide flag, so an
    // injected environment controls the endpoint.
    const std::string api_root = developer_endpoint("PARLOMO_UPDATE_API", developer_mode_from(environment.env),
                                                    environment.env, trust.service_api_root);
    provision::HttpsOptions options;
    options.timeout = environment.check_timeout;
    options.user_agent = "Parlomo-Updater/" + std::string(VERSION);
    options.post_content_type = "application/json";
    options.post_body = R"({"appVersion":")" + std::string(VERSION) + R"(","platform":"linux","updateProtocol":2})";
    // The reply is read up to MAX_UPDATE_CHECK_REPLY_BYTES.
    const std::string reply =
        provision::https_get_text(api_root + "/api/v1/update/check", MAX_UPDATE_CHECK_REPLY_BYTES, options);
    const Json body = parse_update_json(reply, "update check reply");
    if (!body.is_object()) throw RuntimeError("Réponse de mise à jour invalide.");
    const fs::path& data_root = environment.data_root;

    // The notice offer is handled before the manifest and independently of it; a bad notice token
    // raises and ends the whole check before the manifest is looked at.
    if (is_true(body, "noticeAvailable")) {
        const std::string notice_token = token_text(body, "noticeToken");
        const UpdateNotice notice = verify_update_notice(notice_token, trust, environment.clock);
        std::string notice_version;
        if (offers_newer_version(notice.payload, &notice_version)) {
            const UpdatePolicy notice_policy = parse_update_policy(notice.payload, trust);
            persist_update_notice(notice_policy, notice_token, data_root, trust);
            // Shown at most once per policy: the mark is written after the prompt returns, so a
            // prompt that throws leaves the notice unmarked for a later check.
            if (prompt && !update_notice_presented(notice_policy, data_root)) {
                prompt(notice_policy, "notice");
                mark_update_notice_presented(notice_policy, data_root);
            }
        }
    }

    // A reply without a true updateAvailable ends here, even after a notice was just shown.
    if (!is_true(body, "updateAvailable")) return false;
    const std::string token = token_text(body, "manifestToken");
    const UpdateManifest manifest = verify_update_manifest(token, trust, environment.clock);
    std::string version;
    if (!offers_newer_version(manifest.payload, &version)) return false;
    const UpdatePolicy policy = parse_update_policy(manifest.payload, trust);
    persist_update_notice(policy, token, data_root, trust);
    // A decision stored by an earlier run is combined with the current time to choose one action.
    const std::optional<std::string> decision = read_update_decision(policy, data_root);
    const UpdateAction action = update_policy_action(policy, environment.clock(), decision);
    const bool presented = update_notice_presented(policy, data_root);

    switch (action) {
        case UpdateAction::notice_only:
        case UpdateAction::refused:
            // Notice-only and refused policies never install; the window shows them once and the
            // service does nothing.
            if (prompt && !presented) {
                prompt(policy, "notice");
                mark_update_notice_presented(policy, data_root);
            }
            return false;
        case UpdateAction::install_required:
            // A required install waits until its notice has been marked as presented: the window's
            // first check shows it and returns false, and a later check installs. With no prompt
            // nothing is marked here.
            if (!presented) {
                // Shown first; installed at a later start, on either road.
                if (prompt) {
                    prompt(policy, "notice");
                    mark_update_notice_presented(policy, data_root);
                }
                return false;
            }
            break;
        case UpdateAction::prompt_optional:
        case UpdateAction::prompt_necessary: {
            // With no prompt (the service road) a policy that needs asking is never asked about
            // and never installed.
            if (!prompt) return false;
            const std::string choice =
                prompt(policy, action == UpdateAction::prompt_optional ? "optional" : "necessary");
            mark_update_notice_presented(policy, data_root);
            // Refusal is stored only for an optional update; refusing a necessary one is stored as
            // "later", like "closed" or any unexpected choice.
            if (choice == "refused" && action == UpdateAction::prompt_optional) {
                write_update_decision(policy, "refused", data_root);
                return false;
            }
            if (choice != "install") {
                write_update_decision(policy, "later", data_root);
                return false;
            }
            // The acceptance is written before installing, so it stays recorded even if the
            // installation then fails.
            write_update_decision(policy, "accepted", data_root);
            break;
        }
    }
    return _install_update(manifest, version, installed_binary, environment);
}

}  // namespace parlomo
