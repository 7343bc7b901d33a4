// Signed update tokens as they come from the update service. The first byte picks how the
// rest is used:
// - even: the rest is the token as it arrived: its splitting, the ASCII rule, the base64url
//   decoding of the signature and the signature check against the fixed key below (only the
//   seeds signed with it pass);
// - odd: the rest is the signed text "header.payload", signed here with that key's private
//   half, so the header and payload decoding and the claims of both update token kinds are
//   reached too. A signature made this way always verifies.
// The key pair is this target's own and serves nothing else; 1024 bits keep the signing
// quick, and the verification reads any size.
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "core/base64.h"
#include "core/errors.h"
#include "update/signed_token.h"
#include "update/update_tokens.h"

namespace {

const char* const PRIVATE_KEY =
    "-----BEGIN PRIVATE KEY-----\n"
    "MIICdQIBADANBgkqhkiG9w0BAQEFAASCAl8wggJbAgEAAoGBAKsCtpaJsEu3pVJL\n"
    "k4NjJIbYoOBBN7HTpgh8udGtQbZKz2fc930HbRc/HabIxjuZiC7GS6opDEEZQYTr\n"
    "zdePqKkUJRtFaIgZwxhQE1T1XDEigp2vMiW3SlTMwJKrUEqNMlatUGIa2oa8dgIF\n"
    "9LjndWmLjY3KbwtkJLLRqm0/lvm3AgMBAAECgYBlQRIDSDtOWcpVU9Jf9Q/nl9SJ\n"
    "c5QagorIc7FCaSeDXAA6KyeOrBr3rLNN0YsuNtXffCHI+sz6ro2Qul4CyFi/7BaA\n"
    "5e5P3q8O+gqjaaRTmcyuxeBhtSKiUWwVzsNXJsTA2Poug2/4HyhohmXMEgkwbx3Z\n"
    "H4h8MtbUH530EMCuIQJBANPGflQp70zpRXQVRc6ShUOvZ+FaMrv1L5vB6OlUyRel\n"
    "mSfgQjj2qhyZi/hrgQHDdoXufy+BJPHdUXVxgLqeb6UCQQDOuO+rStsb+OYkePF9\n"
    "B2MaEQkwkgwe2ZhukigQMSRYQjGfHvSKeSXBFNtKAR0jznxmt8gwrStuibqrxYbZ\n"
    "3AUrAkA0gBXbWZYIlB/yuj9XCb3d3MM8+7ZuIEeQLo9GIQ3FPfltCEyCgKwFcQ9h\n"
    "I42U2VcttsVzCmoVR8+k9OF74kE9AkAqT8QOhWXPleRVNsQG2Uo5fZ8p59q/Pb5r\n"
    "c1Lr7YMI5ZOOhCF9bkqB+KjhvtSeDZd81sUM4YTwPRSOMAHn+Za9AkAIE/lQ3J2+\n"
    "cjkGkmbzDr4upJh3mmX8oTsCBetcdjL2FI5eU4ru0q8i1sHaw7MCnfHogjVNF/8b\n"
    "YExmEJ8Epw4C\n"
    "-----END PRIVATE KEY-----\n";

EVP_PKEY* private_key() {
    static EVP_PKEY* const key = [] {
        BIO* bio = BIO_new_mem_buf(PRIVATE_KEY, -1);
        EVP_PKEY* read = bio ? PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr) : nullptr;
        BIO_free(bio);
        if (read == nullptr) std::abort();
        return read;
    }();
    return key;
}

const parlomo::UpdateTrust& trust() {
    static const parlomo::UpdateTrust trusted = [] {
        BIGNUM* n = nullptr;
        if (EVP_PKEY_get_bn_param(private_key(), OSSL_PKEY_PARAM_RSA_N, &n) != 1) std::abort();
        std::string modulus(static_cast<size_t>(BN_num_bytes(n)), '\0');
        BN_bn2bin(n, reinterpret_cast<unsigned char*>(modulus.data()));
        BN_free(n);
        return parlomo::UpdateTrust{parlomo::UpdatePublicKey(parlomo::base64url_encode(modulus), "AQAB"),
                                    "https://updates.parlomo.test", {"updates.parlomo.test"}};
    }();
    return trusted;
}

std::string sign(std::string_view text) {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    size_t length = 0;
    std::string signature;
    if (context != nullptr && EVP_DigestSignInit(context, nullptr, EVP_sha256(), nullptr, private_key()) == 1 &&
        EVP_DigestSign(context, nullptr, &length, reinterpret_cast<const unsigned char*>(text.data()), text.size()) == 1) {
        signature.resize(length);
        if (EVP_DigestSign(context, reinterpret_cast<unsigned char*>(signature.data()), &length,
                           reinterpret_cast<const unsigned char*>(text.data()), text.size()) != 1) {
            signature.clear();
        }
    }
    EVP_MD_CTX_free(context);
    if (signature.empty()) std::abort();
    signature.resize(length);
    return signature;
}

bool ascii(std::string_view text) {
    for (char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
    if ((data[0] & 1) == 0) {
        try {
            parlomo::verify_signed_token(rest, trust());
        } catch (const parlomo::Error&) {
        }
        return 0;
    }
    const std::string token = std::string(rest) + "." + parlomo::base64url_encode(sign(rest));
    // Three parts of ASCII, signed with the trusted key: whatever else fails, the signature holds.
    const bool signed_well = rest.find('.') != std::string_view::npos &&
                             rest.find('.') == rest.rfind('.') && ascii(rest);
    const auto now = [] { return std::int64_t{1800000000000}; };  // 2027-01-15
    const auto check = [&](auto verify) {
        try {
            verify(token, trust(), now);
        } catch (const parlomo::RuntimeError& error) {
            if (signed_well && std::string_view(error.what()) == "Signature invalide.") std::abort();
        } catch (const parlomo::Error&) {
        }
    };
    check(parlomo::verify_update_notice);
    check(parlomo::verify_update_manifest);
    return 0;
}
