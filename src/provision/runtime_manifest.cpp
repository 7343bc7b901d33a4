/*
 * Turns manifest text into checked JSON and supplies the rules the install code relies on. A fetch
 * runs address, bounded HTTPS body, _parse_manifest_text and then _validate_runtime_manifest; the
 * cached copy passes the same parse and validation. Only the "whisper" prefix gets identity and
 * entry checks, and _usable_entry is the looser test used whatever the prefix. The path helpers
 * keep entry paths below the runtime root.
 */
#include "provision/runtime_manifest.h"

#include "core/errors.h"
#include "core/unicode.h"
#include "provision/provision.h"

namespace parlomo::provision {
namespace {

const char* const NOT_AUTHENTIC = "Manifeste Whisper CTranslate2 Linux v1 non authentifie.";
const char* const INCOMPLETE = "Manifeste Whisper CTranslate2 Linux v1 incomplet.";

// Exactly `length` characters from 0-9 and a-f. Uppercase fails, so a digest has one spelling.
bool is_lower_hex(const Json& value, size_t length) {
    if (!value.is_string()) return false;
    const auto& text = value.get_ref<const std::string&>();
    if (text.size() != length) return false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

bool is_text(const Json& object, const char* key, const std::string& expected) {
    return object.contains(key) && object[key].is_string() && object[key].get_ref<const std::string&>() == expected;
}

std::string expected_base_url() { return RUNTIME_BASE + "/whisper-ctranslate2/linux-x64/v1"; }

}  // namespace

Json _parse_manifest_text(std::string_view text) {
    if (!unicode::is_valid_utf8(text)) throw DecodeError("Manifeste de runtime illisible (UTF-8 invalide).");
    // The JSON reader would skip a byte-order mark; a manifest carries none.
    if (text.substr(0, 3) == "\xEF\xBB\xBF") throw ValueError("Manifeste de runtime illisible (JSON invalide).");
    try {
        // Depth and syntax failures become ValueError with distinct texts.
        return parse_json(text, MAX_MANIFEST_DEPTH);
    } catch (const JsonDepthError&) {
        throw ValueError("Manifeste de runtime illisible (trop imbriqué).");
    } catch (const JsonError&) {
        throw ValueError("Manifeste de runtime illisible (JSON invalide).");
    }
}

// Only an exact ".." component is refused. "a/../b" fails, "..a/b" passes, and "." or empty
// components pass, to be dropped by _normalized_path.
bool _safe_relative_path(const std::string& path) {
    if (path.empty() || path.front() == '/' || path.find('\0') != std::string::npos) return false;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string_view part = std::string_view(path).substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") return false;
        if (slash == std::string::npos) return true;
        start = slash + 1;
    }
}

// Example: "./a//b/" gives "a/b", and "./" gives the empty text. ".." is kept, which is why
// _safe_relative_path screens paths first.
std::string _normalized_path(const std::string& path) {
    std::string out;
    size_t start = 0;
    for (;;) {
        const size_t slash = path.find('/', start);
        const std::string part = path.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (!part.empty() && part != ".") out += (out.empty() ? "" : "/") + part;
        if (slash == std::string::npos) return out;
        start = slash + 1;
    }
}

bool _valid_entry(const Json& entry) {
    if (!entry.is_object()) return false;
    if (!entry.contains("path") || !entry["path"].is_string() ||
        !_safe_relative_path(entry["path"].get_ref<const std::string&>())) {
        return false;
    }
    if (!entry.contains("bytes")) return false;
    const Json& bytes = entry["bytes"];
    // An unsigned value must lie in 1..INT64_MAX so that a later get<int64_t> cannot wrap. A
    // signed one must be positive. Non-integers such as 5.0 fail.
    if (bytes.is_number_unsigned()) {
        const auto value = bytes.get<std::uint64_t>();
        if (value == 0 || value > static_cast<std::uint64_t>(INT64_MAX)) return false;
    } else if (!bytes.is_number_integer() || bytes.get<std::int64_t>() <= 0) {
        return false;
    }
    return entry.contains("sha256") && is_lower_hex(entry["sha256"], 64);
}

bool _usable_entry(const Json& entry) {
    if (!entry.is_object() || !entry.contains("path") || !entry["path"].is_string() ||
        !_safe_relative_path(entry["path"].get_ref<const std::string&>())) {
        return false;
    }
    // Unlike _valid_entry, a zero or negative size and a missing digest pass. Only a value beyond
    // int64 is refused.
    if (!entry.contains("bytes") || !entry["bytes"].is_number_integer()) return false;
    if (entry["bytes"].is_number_unsigned() && entry["bytes"].get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
        return false;
    }
    return !entry.contains("sha256") || entry["sha256"].is_string();
}

std::string _entry_sha256(const Json& entry) {
    return entry.contains("sha256") && entry["sha256"].is_string() ? entry["sha256"].get<std::string>() : std::string();
}

const RuntimeManifest& _validate_runtime_manifest(const std::string& prefix, const Json& manifest) {
    if (!manifest.is_object()) throw ValueError("Manifeste de runtime invalide.");
    if (prefix != "whisper") return manifest;
    if (!is_text(manifest, "runtime", "whisper") || !is_text(manifest, "platform", PLATFORM) ||
        !is_text(manifest, "runtime_version", "v1") || !is_text(manifest, "base_url", expected_base_url()) ||
        !manifest.contains("source_commit") || !is_lower_hex(manifest["source_commit"], 40)) {
        throw ValueError(NOT_AUTHENTIC);
    }
    if (!manifest.contains("shared") || !manifest["shared"].is_array() || !manifest.contains("targets") ||
        !manifest["targets"].is_object()) {
        throw ValueError(INCOMPLETE);
    }
    // "shared" and every target group must each be a non-empty array of valid entries.
    // "architectures" is not examined here.
    std::vector<const Json*> groups{&manifest["shared"]};
    for (const auto& item : manifest["targets"].items()) groups.push_back(&item.value());
    for (const Json* group : groups) {
        if (!group->is_array() || group->empty()) throw ValueError(INCOMPLETE);
        for (const Json& entry : *group) {
            if (!_valid_entry(entry)) throw ValueError(NOT_AUTHENTIC);
        }
    }
    return manifest;
}

std::string _manifest_url(const std::string& prefix) {
    // An explicit address for the prefix overrides the one built from RUNTIME_BASE, the prefix and
    // PLATFORM.
    if (auto it = RUNTIME_MANIFEST_URLS.find(prefix); it != RUNTIME_MANIFEST_URLS.end()) return it->second;
    return RUNTIME_BASE + "/" + prefix + "/" + PLATFORM + "/manifest.json";
}

RuntimeManifest _fetch_manifest(const std::string& prefix, const HttpsOptions& options) {
    const std::string body = https_get_text(_manifest_url(prefix), MAX_MANIFEST_BYTES, options);
    Json manifest = _parse_manifest_text(body);
    _validate_runtime_manifest(prefix, manifest);
    return manifest;
}

std::filesystem::path _cached_manifest_path(const std::filesystem::path& root) { return root / "runtime-manifest.json"; }

// Lets a cached copy and a live manifest compare equal despite a different key order. Reordered
// array entries still count as a change.
bool _same_json(const Json& a, const Json& b) {
    if (a.is_object() && b.is_object()) {
        if (a.size() != b.size()) return false;
        for (const auto& item : a.items()) {
            auto other = b.find(item.key());
            if (other == b.end() || !_same_json(item.value(), *other)) return false;
        }
        return true;
    }
    if (a.is_array() && b.is_array()) {
        if (a.size() != b.size()) return false;
        for (size_t i = 0; i < a.size(); ++i) {
            if (!_same_json(a[i], b[i])) return false;
        }
        return true;
    }
    // Scalars, and an object paired with an array, fall back to Json's own equality.
    return a == b;
}

}  // namespace parlomo::provision
