// The runtime manifest: the JSON document that the runtime download host publishes for an
// engine runtime (which files every target needs, which each target adds, with their paths,
// sizes and digests), the rules it must meet before it is used, and its cached copy.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/json.h"
#include "provision/https_client.h"

namespace parlomo::provision {

// The document and its file records, kept as parsed (every key, in document order).
using RuntimeManifest = Json;
using ManifestEntry = Json;

// A published manifest is a few kilobytes; anything far larger is not one.
inline constexpr std::size_t MAX_MANIFEST_BYTES = 4 * 1024 * 1024;
// Deeper than any manifest goes: refused before it can cost anything.
inline constexpr int MAX_MANIFEST_DEPTH = 32;

// Strict UTF-8 (DecodeError otherwise), no byte-order mark, JSON nested at most
// MAX_MANIFEST_DEPTH deep (ValueError otherwise).
Json _parse_manifest_text(std::string_view text);

// Returns `manifest` itself when it passes, else ValueError "Manifeste de runtime invalide."
// (not an object), "Manifeste Whisper CTranslate2 Linux v1 non authentifie." (identity,
// commit or an entry) or "Manifeste Whisper CTranslate2 Linux v1 incomplet." (structure).
// Prefixes other than "whisper" need only be an object.
const RuntimeManifest& _validate_runtime_manifest(const std::string& prefix, const Json& manifest);

// Whether one file record meets the entry rules: a safe relative "path", a positive integer
// "bytes", a 64-digit lowercase "sha256".
bool _valid_entry(const Json& entry);

// Whether a file record can be acted upon at all, whatever the prefix's rules: an object with
// a safe "path", an integer "bytes" and, when present, a text "sha256".
bool _usable_entry(const Json& entry);
// The entry's "sha256", or the empty text when it has none.
std::string _entry_sha256(const Json& entry);

// A relative POSIX path that stays below its root: not empty, not absolute, no ".."
// component, no NUL. Backslashes are ordinary characters.
bool _safe_relative_path(const std::string& path);
// The path's components joined by "/", without empty and "." components.
std::string _normalized_path(const std::string& path);

// The manifest address of a runtime prefix.
std::string _manifest_url(const std::string& prefix);
// Fetches, decodes and validates the published manifest; every failure passes unchanged.
RuntimeManifest _fetch_manifest(const std::string& prefix, const HttpsOptions& options = {});
// root / "runtime-manifest.json".
std::filesystem::path _cached_manifest_path(const std::filesystem::path& root);

// Equality of JSON values where the order of object keys does not matter (that of arrays does).
bool _same_json(const Json& a, const Json& b);

}  // namespace parlomo::provision
