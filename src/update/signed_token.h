// Signed tokens of the update service: three base64url parts "header.payload.signature",
// RS256 (RSASSA-PKCS1-v1_5 with SHA-256) over the encoded "header.payload" text, checked
// against a public key fixed at build time. Nothing of a token is decoded before its
// signature has verified, and the header never chooses how to verify.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"
#include "core/paths.h"

namespace parlomo {

// The DER prefix of a SHA-256 DigestInfo (PKCS #1).
inline constexpr std::string_view SHA256_DIGEST_INFO{
    "\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20", 19};

// An RSA public key read from its modulus and exponent (big-endian bytes in base64url).
// Immutable once built, so one key serves every thread.
class UpdatePublicKey {
public:
    // ValueError when either text is not base64url.
    UpdatePublicKey(std::string_view modulus, std::string_view exponent);

    // k, the length of the modulus in bytes (256 for a 2048-bit key).
    size_t size() const noexcept;

    // s^e mod n as exactly size() big-endian bytes, for a signature of exactly size() bytes
    // whose value lies below the modulus; empty for any other signature.
    std::string public_operation(std::string_view signature) const;

private:
    struct State;
    std::shared_ptr<const State> _state;
};

// What the program trusts about its update service: the key that signs its tokens, the
// service's root address and the host names allowed for archives and notice pages. The
// program's own comes from the build settings; tests hand in one of their own.
struct UpdateTrust {
    UpdatePublicKey public_key;
    std::string service_api_root;
    std::vector<std::string> update_hosts;  // lower case
};

// The trust of this build (PARLOMO_UPDATE_* build settings), read once. ValueError when the
// build's key is not base64url.
const UpdateTrust& built_in_update_trust();

// Splits the build setting of the update hosts ("a;b"): blanks around a name dropped, names
// in lower case, empty names left out.
std::vector<std::string> split_update_hosts(std::string_view setting);

// On exactly when PARLOMO_DEVELOPER_MODE is "1" (no trimming, no truth words); fixed when the
// process starts.
bool developer_mode_from(const EnvLookup& env);
extern const bool DEVELOPER_MODE;

// base64url_decode (core/base64.h): with or without padding; ValueError otherwise.
std::string b64url_decode(std::string_view value);

// True when `signature` is the RS256 signature of `signed_text` under `key`. The block that
// the public operation gives is never parsed: it is compared whole, in constant time, with
// the one block that a correct signature yields. Any other signature gives false, never an
// error.
bool rsa_pkcs1_sha256_verify(std::string_view signed_text, std::string_view signature,
                             const UpdatePublicKey& key = built_in_update_trust().public_key);

// The verified payload of a signed token, a JSON object. Run-time errors "Jeton signé
// illisible." (not three parts), "Signature invalide.", "Algorithme de jeton invalide." (the
// header is no object with alg "RS256" and typ "JWT"), "Contenu du jeton invalide." (the
// payload is no object); a value error for a character outside ASCII before the signature,
// and for a part that is not base64url, UTF-8 or JSON.
Json verify_signed_token(std::string_view token, const UpdateTrust& trust = built_in_update_trust());

// The update service's root without trailing "/": the value of the environment variable
// `variable` in developer mode when it is set (even empty), else the build's root.
std::string developer_endpoint(const std::string& variable);
std::string developer_endpoint(const std::string& variable, bool developer_mode, const EnvLookup& env,
                               std::string_view service_api_root);

}  // namespace parlomo
