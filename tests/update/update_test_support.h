// Signing update tokens in tests: an RSA key pair made at test time with OpenSSL, the trust
// value carrying its public half, and payloads of valid notices and manifests to start from.
//
//   const TestSigner& signer = test_signer();            // one 2048-bit key per process
//   std::string token = signer.token(notice_payload());   // RS256 over header.payload
//   verify_update_notice(token, signer.trust());
#pragma once

#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include <cstdio>

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/base64.h"
#include "core/json.h"
#include "update/signed_token.h"
#include "update/update_tokens.h"

namespace parlomo::testing {

inline const std::vector<std::string> TEST_UPDATE_HOSTS{"updates.parlomo.test", "downloads.parlomo.test"};
inline constexpr const char* TEST_API_ROOT = "https://updates.parlomo.test";

class TestSigner {
public:
    explicit TestSigner(unsigned bits = 2048) {
        _key.reset(EVP_RSA_gen(bits));
        if (!_key) throw std::runtime_error("RSA key generation failed");
    }

    // The key pair in a PEM file (the test build's signing key).
    static std::unique_ptr<TestSigner> from_pem_file(const std::string& path) {
        std::unique_ptr<TestSigner> signer(new TestSigner(Empty{}));
        FILE* file = std::fopen(path.c_str(), "r");
        if (!file) throw std::runtime_error("cannot open " + path);
        signer->_key.reset(PEM_read_PrivateKey(file, nullptr, nullptr, nullptr));
        std::fclose(file);
        if (!signer->_key) throw std::runtime_error("no private key in " + path);
        return signer;
    }

    std::string modulus_bytes() const { return bn_param(OSSL_PKEY_PARAM_RSA_N); }
    std::string exponent_bytes() const { return bn_param(OSSL_PKEY_PARAM_RSA_E); }
    size_t size() const { return static_cast<size_t>(EVP_PKEY_get_size(_key.get())); }
    // The key pair as OpenSSL holds it, for comparisons with a bare OpenSSL verification.
    EVP_PKEY* public_key() const { return _key.get(); }

    UpdateTrust trust(std::vector<std::string> hosts = TEST_UPDATE_HOSTS) const {
        return UpdateTrust{UpdatePublicKey(base64url_encode(modulus_bytes()), base64url_encode(exponent_bytes())),
                           TEST_API_ROOT, std::move(hosts)};
    }

    // RSASSA-PKCS1-v1_5 with SHA-256 over `data`, as OpenSSL makes it.
    std::string sign(std::string_view data) const {
        std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
        size_t length = 0;
        if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha256(), nullptr, _key.get()) != 1 ||
            EVP_DigestSign(ctx.get(), nullptr, &length, reinterpret_cast<const unsigned char*>(data.data()),
                           data.size()) != 1) {
            throw std::runtime_error("signing failed");
        }
        std::string signature(length, '\0');
        if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1) {
            throw std::runtime_error("signing failed");
        }
        signature.resize(length);
        return signature;
    }

    // The raw private operation on a block of size() bytes below the modulus: the signature
    // whose public operation gives back exactly `block`, padding or not.
    std::string sign_block(std::string_view block) const {
        std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(_key.get(), nullptr),
                                                                        EVP_PKEY_CTX_free);
        size_t length = size();
        std::string signature(length, '\0');
        if (EVP_PKEY_sign_init(ctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_NO_PADDING) != 1 ||
            EVP_PKEY_sign(ctx.get(), reinterpret_cast<unsigned char*>(signature.data()), &length,
                          reinterpret_cast<const unsigned char*>(block.data()), block.size()) != 1) {
            throw std::runtime_error("raw signing failed: " + std::to_string(ERR_get_error()));
        }
        signature.resize(length);
        return signature;
    }

    // header.payload.signature with the parts as given (already encoded).
    std::string token_of_parts(const std::string& header_part, const std::string& payload_part) const {
        const std::string signed_text = header_part + "." + payload_part;
        return signed_text + "." + base64url_encode(sign(signed_text));
    }

    std::string token(const Json& payload, const Json& header = Json{{"alg", "RS256"}, {"typ", "JWT"}}) const {
        return token_of_parts(base64url_encode(json_compact(header)), base64url_encode(json_compact(payload)));
    }

private:
    struct Empty {};
    explicit TestSigner(Empty) {}

    std::string bn_param(const char* name) const {
        BIGNUM* value = nullptr;
        if (EVP_PKEY_get_bn_param(_key.get(), name, &value) != 1) throw std::runtime_error("no key parameter");
        std::string bytes(static_cast<size_t>(BN_num_bytes(value)), '\0');
        BN_bn2bin(value, reinterpret_cast<unsigned char*>(bytes.data()));
        BN_free(value);
        return bytes;
    }

    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> _key{nullptr, EVP_PKEY_free};
};

// One key pair per test process (generation takes a moment), and a second, unrelated one.
inline const TestSigner& test_signer() {
    static const TestSigner signer;
    return signer;
}
inline const TestSigner& other_signer() {
    static const TestSigner signer;
    return signer;
}

// 2026-03-02 10:00:00 UTC, a moment around which the test policies are dated.
inline constexpr int64_t TEST_PUBLISHED_AT = 1772445600000;
inline constexpr int64_t DAY_MS = 86400000;

inline Json bilingual(const std::string& fr, const std::string& en) { return Json{{"fr", fr}, {"en", en}}; }

// The policy keys of a necessary update with an automatic installation date, valid under
// the test hosts; tests change single members from here.
inline Json necessary_policy_keys() {
    return Json{
        {"version", "1.6.0"},
        {"classification", "necessary"},
        {"reason_code", "security_fix"},
        {"reason", bilingual("Correctif de sécurité", "Security fix")},
        {"summary", bilingual("Corrige une faille.", "Fixes a flaw.")},
        {"consequences", bilingual("La faille reste ouverte.", "The flaw stays open.")},
        {"instructions", bilingual("Installez la mise à jour.", "Install the update.")},
        {"notice", Json{{"id", "update-1.6.0-2026-03-02"}, {"account_url", "https://updates.parlomo.test/account"}}},
        {"remedy", Json{{"kind", "necessary_information"}, {"rollback_version", nullptr}, {"resolution_url", nullptr}}},
        {"published_at", TEST_PUBLISHED_AT},
        {"install_at", TEST_PUBLISHED_AT + DAY_MS},
        {"automatic_install_after", TEST_PUBLISHED_AT + 8 * DAY_MS},
        {"legacy_eligible", true},
        {"additional_cost_cents", 0},
    };
}

// An optional update that lets the user keep the previous version.
inline Json optional_policy_keys() {
    Json keys = necessary_policy_keys();
    keys["classification"] = "optional";
    keys["reason_code"] = "new_feature";
    keys["automatic_install_after"] = nullptr;
    keys["legacy_eligible"] = false;
    keys["remedy"] = Json{{"kind", "retain_previous"},
                          {"rollback_version", "1.5.119"},
                          {"resolution_url", "https://updates.parlomo.test/resolution"}};
    return keys;
}

// An envelope valid now: issued an hour ago, valid for a day.
inline Json with_envelope(Json keys, const char* product) {
    const int64_t now = update_clock_now();
    keys["v"] = 1;
    keys["issued_at"] = now - 3600000;
    keys["valid_until"] = now + DAY_MS;
    keys["product"] = product;
    keys["platform"] = "linux";
    return keys;
}

inline Json notice_payload(Json keys = necessary_policy_keys()) {
    return with_envelope(std::move(keys), "sorell-update-notice");
}

inline Json manifest_payload(Json keys = necessary_policy_keys()) {
    Json payload = with_envelope(std::move(keys), "sorell-update");
    payload["url"] = "https://downloads.parlomo.test/Parlomo-Linux-1.6.0.tar.gz";
    payload["sha256"] = std::string(64, 'a');
    payload["size"] = 1048576;
    return payload;
}

}  // namespace parlomo::testing
