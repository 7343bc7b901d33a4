/*
 * Verifies the update service's RS256 tokens and reads the build's trust settings. An
 * UpdatePublicKey decodes modulus and exponent into OpenSSL big numbers once and precomputes the
 * Montgomery context, and public_operation raises a signature to the exponent.
 * rsa_pkcs1_sha256_verify compares that block whole with the single block a valid SHA-256
 * signature yields. verify_signed_token splits a token, checks the signature over its encoded
 * text, and only then decodes header and payload. The build's trust and the developer-mode flag
 * are each computed once and shared; developer_endpoint chooses the service root from them.
 */
#include "update/signed_token.h"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "core/base64.h"
#include "core/errors.h"
#include "core/unicode.h"
#include "parlomo/build_config.h"
#include "update/update_json.h"

namespace parlomo {

// Owns one key's OpenSSL objects; copying is deleted so the destructor frees each pointer once,
// and keys share the state through a shared_ptr to const.
struct UpdatePublicKey::State {
    BIGNUM* modulus = nullptr;
    BIGNUM* exponent = nullptr;
    // Montgomery form of the modulus, computed once; null when the modulus is even or zero,
    // which no real key has and against which nothing verifies.
    BN_MONT_CTX* montgomery = nullptr;
    size_t size = 0;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        BN_MONT_CTX_free(montgomery);
        BN_free(modulus);
        BN_free(exponent);
    }
};

namespace {

// BN_bin2bn reads the bytes as an unsigned big-endian number, so empty bytes give zero; a null
// result can only mean allocation failed.
BIGNUM* read_unsigned(const std::string& bytes) {
    BIGNUM* value = BN_bin2bn(reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()),
                              nullptr);
    if (value == nullptr) throw std::bad_alloc();
    return value;
}

[[noreturn]] void unreadable_token() { throw RuntimeError("Jeton signé illisible."); }

std::string sha256_bytes(std::string_view data) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
    return std::string(reinterpret_cast<const char*>(digest), sizeof digest);
}

Json decode_part(std::string_view part, std::string_view what) {
    return parse_update_json(b64url_decode(part), what);
}

std::string trim_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

UpdatePublicKey::UpdatePublicKey(std::string_view modulus, std::string_view exponent) {
    // Both texts are decoded before any OpenSSL object exists, so a bad text throws with nothing
    // to free.
    const std::string n = b64url_decode(modulus);
    const std::string e = b64url_decode(exponent);
    // Built in a local shared_ptr: if anything below throws, State's destructor frees whatever was
    // already allocated.
    auto state = std::make_shared<State>();
    state->modulus = read_unsigned(n);
    state->exponent = read_unsigned(e);
    // Bits rounded up to bytes: a 2048-bit modulus gives (2048 + 7) / 8 = 256, and a 2047-bit one
    // also gives 256.
    state->size = (static_cast<size_t>(BN_num_bits(state->modulus)) + 7) / 8;
    // Montgomery arithmetic needs an odd modulus above one; for zero, one or an even modulus the
    // context stays null and public_operation refuses every signature.
    if (BN_is_odd(state->modulus) && !BN_is_one(state->modulus)) {
        state->montgomery = BN_MONT_CTX_new();
        if (state->montgomery == nullptr) throw std::bad_alloc();
        BN_CTX* ctx = BN_CTX_new();
        if (ctx == nullptr) throw std::bad_alloc();
        const int ok = BN_MONT_CTX_set(state->montgomery, state->modulus, ctx);
        BN_CTX_free(ctx);
        // A failed setup leaves a key that refuses every signature rather than an error.
        if (ok != 1) {
            BN_MONT_CTX_free(state->montgomery);
            state->montgomery = nullptr;
        }
    }
    _state = std::move(state);
}

size_t UpdatePublicKey::size() const noexcept { return _state->size; }

std::string UpdatePublicKey::public_operation(std::string_view signature) const {
    const State& key = *_state;
    // Refuses before any arithmetic when there is no context or the length is not exactly k bytes.
    if (key.montgomery == nullptr || signature.size() != key.size) return {};
    BIGNUM* s = BN_bin2bn(reinterpret_cast<const unsigned char*>(signature.data()), static_cast<int>(signature.size()),
                          nullptr);
    BIGNUM* m = BN_new();
    BN_CTX* ctx = BN_CTX_new();
    std::string block;
    // The signature value must lie below the modulus; a value of n or more is refused, never
    // reduced.
    if (s != nullptr && m != nullptr && ctx != nullptr && BN_cmp(s, key.modulus) < 0 &&
        BN_mod_exp_mont(m, s, key.exponent, key.modulus, ctx, key.montgomery) == 1) {
        block.resize(key.size);
        // Left-padded with zeros to exactly k bytes, the length the comparison in
        // rsa_pkcs1_sha256_verify needs; any other result empties the block.
        if (BN_bn2binpad(m, reinterpret_cast<unsigned char*>(block.data()), static_cast<int>(block.size())) !=
            static_cast<int>(block.size())) {
            block.clear();
        }
    }
    // Reached on every path; the OpenSSL free functions accept null, so a failed allocation above
    // needs no special case.
    BN_CTX_free(ctx);
    BN_free(m);
    BN_free(s);
    return block;
}

// Looks at each ';'-separated piece, including the one after the last ';' (hence start <= size):
// "A; ;b;" gives "a" and "b", the blank pieces dropped.
std::vector<std::string> split_update_hosts(std::string_view setting) {
    std::vector<std::string> hosts;
    size_t start = 0;
    while (start <= setting.size()) {
        size_t end = setting.find(';', start);
        if (end == std::string_view::npos) end = setting.size();
        std::string host = unicode::trim(setting.substr(start, end - start));
        // Only ASCII capitals are lowered; every other byte passes unchanged.
        for (char& c : host) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        if (!host.empty()) hosts.push_back(host);
        start = end + 1;
    }
    return hosts;
}

const UpdateTrust& built_in_update_trust() {
    // A function-local static is built at the first call, thread-safely, and the same object is
    // returned afterwards; if the build's key fails to decode, the exception propagates and a
    // later call tries again.
    static const UpdateTrust trust{UpdatePublicKey(build::UPDATE_PUBLIC_MODULUS, build::UPDATE_PUBLIC_EXPONENT),
                                   build::UPDATE_API_ROOT, split_update_hosts(build::UPDATE_HOSTS)};
    return trust;
}

bool developer_mode_from(const EnvLookup& env) {
    const auto value = env("PARLOMO_DEVELOPER_MODE");
    return value && *value == "1";
}

// Read once during static initialisation; a later change to the environment does not switch the
// mode.
const bool DEVELOPER_MODE = developer_mode_from(process_environment());

std::string b64url_decode(std::string_view value) { return base64url_decode(value); }

bool rsa_pkcs1_sha256_verify(std::string_view signed_text, std::string_view signature, const UpdatePublicKey& key) {
    const size_t k = key.size();
    if (signature.size() != k) return false;
    const std::string block = key.public_operation(signature);
    if (block.size() != k) return false;
    // The DigestInfo is the 19-byte prefix plus a 32-byte digest, 51 bytes; with the 00 01 ... 00
    // framing and at least 8 bytes of FF, k must be at least 62.
    const size_t digest_info = SHA256_DIGEST_INFO.size() + SHA256_DIGEST_LENGTH;
    if (k < digest_info + 3 + 8) return false;
    // The only accepted block: 00 01, then k − 54 bytes of FF, then 00, DigestInfo and digest; for
    // k = 256 that is 202 FF bytes.
    std::string expected;
    expected.reserve(k);
    expected += '\x00';
    expected += '\x01';
    expected.append(k - digest_info - 3, '\xff');
    expected += '\x00';
    expected += SHA256_DIGEST_INFO;
    expected += sha256_bytes(signed_text);
    // CRYPTO_memcmp takes the same time wherever the blocks first differ.
    return CRYPTO_memcmp(block.data(), expected.data(), k) == 0;
}

Json verify_signed_token(std::string_view token, const UpdateTrust& trust) {
    // Exactly two dots are required: "a.b.c" splits, while "a.b" and "a.b.c.d" are unreadable.
    const size_t first = token.find('.');
    if (first == std::string_view::npos) unreadable_token();
    const size_t second = token.find('.', first + 1);
    if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) unreadable_token();
    const std::string_view header_part = token.substr(0, first);
    const std::string_view payload_part = token.substr(first + 1, second - first - 1);
    const std::string_view signature_part = token.substr(second + 1);

    // The signature covers the encoded "header.payload" bytes as received, not their decoded
    // content.
    const std::string_view signed_text = token.substr(0, second);
    // Any byte at or above 0x80 is refused before the signature is checked.
    for (char c : signed_text) {
        if (static_cast<unsigned char>(c) >= 0x80) throw ValueError("signed token holds a character outside ASCII");
    }
    const std::string signature = b64url_decode(signature_part);
    if (!rsa_pkcs1_sha256_verify(signed_text, signature, trust.public_key)) throw RuntimeError("Signature invalide.");

    // Header and payload are decoded only after the signature has verified.
    const Json header = decode_part(header_part, "token header");
    const auto is_text = [&header](const char* key, std::string_view expected) {
        const auto it = header.find(key);
        return it != header.end() && it->is_string() && it->get_ref<const std::string&>() == expected;
    };
    // The header must say RS256 and JWT exactly; it is checked but never selects the algorithm.
    if (!header.is_object() || !is_text("alg", "RS256") || !is_text("typ", "JWT")) {
        throw RuntimeError("Algorithme de jeton invalide.");
    }
    Json payload = decode_part(payload_part, "token payload");
    if (!payload.is_object()) throw RuntimeError("Contenu du jeton invalide.");
    return payload;
}

std::string developer_endpoint(const std::string& variable, bool developer_mode, const EnvLookup& env,
                               std::string_view service_api_root) {
    // An environment override counts only in developer mode; a variable that is set but empty
    // yields an empty root.
    if (developer_mode) {
        if (auto value = env(variable)) return trim_trailing_slashes(*value);
    }
    return trim_trailing_slashes(std::string(service_api_root));
}

// Uses the flag fixed at start, the live process environment and the build's service root.
std::string developer_endpoint(const std::string& variable) {
    return developer_endpoint(variable, DEVELOPER_MODE, process_environment(),
                              built_in_update_trust().service_api_root);
}

}  // namespace parlomo
