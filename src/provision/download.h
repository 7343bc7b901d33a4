// Verified, resumable downloads. A download lives beside its destination as
// "<name>.partial" until it has the expected size and digest; only then does it replace the
// destination, so the destination never holds a partly written or unverified file. The
// partial file is the only resume state: the next call asks for the bytes after it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/json.h"
#include "provision/https_client.h"
#include "provision/provision.h"

namespace parlomo::provision {

// The file's SHA-256 digest in lowercase hexadecimal, read in blocks of _CHUNK bytes.
// IOError when it cannot be opened or read (a missing file too).
std::string _sha256(const std::filesystem::path& path);

// Whether `actual` (a digest) matches `expected`: true when `expected` is empty; otherwise
// equal to `expected` trimmed, both compared in lower case (blanks alone never match).
bool _digest_matches(const std::string& actual, const std::string& expected);

// True when `expected` is empty (the file is not touched); otherwise whether the file's
// digest matches it. Raises like _sha256 (a missing file is an error, not a mismatch).
bool _hash_matches(const std::filesystem::path& path, const std::string& expected);

// The name of the partial file of `dest`: its full name followed by ".partial".
std::filesystem::path _partial_path(const std::filesystem::path& dest);

// Where the answer to a range request starts, from its Content-Range header ("bytes
// 10-99/100" starts at 10); nothing when the header is absent or unreadable.
std::optional<std::int64_t> _range_start(const std::optional<std::string>& content_range);

// Fetches `url` into `dest`, continuing the partial file when the host answers the range
// request from exactly the bytes held (any other answer starts the file over), and puts it
// in place only once it holds `expected_bytes` bytes whose digest matches `expected_sha`
// (empty: size alone). Progress is reported after each block written, with the bytes held
// so far. Failures: the HTTPS client's errors, IOError "Taille inattendue: <name>" (the
// partial file stays for the next call) and "Empreinte SHA-256 invalide: <name>" (the
// partial file is deleted); an older destination stays in place on every failure.
void _download(const std::string& url, const std::filesystem::path& dest, std::int64_t expected_bytes,
               const std::string& expected_sha, const ProgressFn& on_progress = {},
               const HttpsOptions& options = {});

// Installs a file published as an ordered list of parts (a manifest entry with "bytes",
// optional "sha256" and "parts" records of "path", "bytes" and optional "sha256"): fetches
// each part from base_url + "/" + path into "<name>.partNNN" (keeping parts already there
// and verified), joins them, checks the whole size ("Taille reconstituee inattendue: ") and
// digest ("Empreinte SHA-256 reconstituee invalide: ", which also drops the parts that carry
// no digest of their own, so that they are fetched again), then puts the file in place and
// removes the parts. Progress covers the whole file.
void _download_parts(const std::string& base_url, const Json& entry, const std::filesystem::path& dest,
                     const ProgressFn& on_progress = {}, const HttpsOptions& options = {});

}  // namespace parlomo::provision
