// The private archive of update notices, "updates/notices" under the data directory: for
// each accepted notice its text in French and English (".txt") and the signed token that
// carried it (".jwt"), both written once and never replaced, the marker that a window showed
// it (".presented", written once) and the user's answer (".decision", replaced at each
// answer). Nothing here takes a lock: the window's and the service's processes may archive
// the same notice at the same moment, and whoever creates a write-once file first wins while
// the other finds it and compares.
//
// Every function takes the data directory last, DATA_ROOT by default. A symbolic link or an
// entry that is not a regular file in the place of an archive file is refused with the
// private-file error ("Fichier privé Parlomo invalide : <path>").
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/paths.h"
#include "update/signed_token.h"
#include "update/update_policy.h"

namespace parlomo {

// What separates the French text from the English one in the ".txt" file.
inline constexpr std::string_view NOTICE_TEXT_SEPARATOR = "\n--- ENGLISH ---\n";

// "updates/notices" under `data_root`, created when missing and set to mode 0700 each time.
std::filesystem::path _notice_directory(const std::filesystem::path& data_root = DATA_ROOT);

// The archive file of the policy's notice with `suffix` (".txt", ".jwt", ".decision",
// ".presented"); makes the directory private, never creates the file.
std::filesystem::path _notice_path(const UpdatePolicy& policy, std::string_view suffix,
                                   const std::filesystem::path& data_root = DATA_ROOT);

// Creates `path` holding `content` unless something exists there: a synced temporary file of
// mode 0600 in the same directory is linked to the target, or, on a file system without hard
// links, renamed onto it without replacing. When something exists already and
// `verify_existing` is true, it must hold exactly `content` ("Archive d'avis de mise à jour
// altérée." otherwise). No temporary file remains after any outcome.
void _write_once(const std::filesystem::path& path, std::string_view content, bool verify_existing);

// Archives the notice text and the token, then reads the archived token back, verifies it
// (signature, header and payload object: an archived token that has expired still verifies)
// and requires the policy it carries to equal `policy` ("Archive d'avis de mise à jour
// incohérente." otherwise).
void persist_update_notice(const UpdatePolicy& policy, std::string_view signed_token,
                           const std::filesystem::path& data_root = DATA_ROOT,
                           const UpdateTrust& trust = built_in_update_trust());

// The stored answer, "refused", "later" or "accepted" (surrounding white space ignored), or
// none when there is no decision file. "Décision de mise à jour locale invalide." for any other
// content.
std::optional<std::string> read_update_decision(const UpdatePolicy& policy,
                                                const std::filesystem::path& data_root = DATA_ROOT);

// Stores "refused", "later" or "accepted" (without a line end), replacing an earlier answer
// atomically through a temporary file of its own; "Décision de mise à jour invalide." for any
// other value, before anything is touched.
void write_update_decision(const UpdatePolicy& policy, std::string_view value,
                           const std::filesystem::path& data_root = DATA_ROOT);

// Whether the notice's marker exists and holds "presented" (surrounding white space ignored).
bool update_notice_presented(const UpdatePolicy& policy, const std::filesystem::path& data_root = DATA_ROOT);

// Writes the marker once; marking again is harmless, a marker with other content fails with
// "Archive d'avis de mise à jour altérée.".
void mark_update_notice_presented(const UpdatePolicy& policy, const std::filesystem::path& data_root = DATA_ROOT);

namespace detail {
// _write_once with the hard-link call replaced, so tests can stand for a file system that
// refuses hard links.
using LinkCall = int (*)(const char* from, const char* to);
void write_once_with(const std::filesystem::path& path, std::string_view content, bool verify_existing,
                     LinkCall link_call);
}  // namespace detail

}  // namespace parlomo
