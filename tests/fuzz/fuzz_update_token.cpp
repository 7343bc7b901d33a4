// Signed update tokens as they come from the update service. The first byte picks how the
// rest is used:
// - even: the rest is the token as it arrived: its splitting, the ASCII rule, the base64url
//   decoding of the signature and the signature check against the fixed key below (only the
//   seeds signed with it pass);
// - odd: the rest is the signed text "header.payload", signed here with that key's private
//   half, so the header and payload decoding and the claims of both update token kinds are
//   reached too. A signature made this way always verifies.
// The key pair is this target's own and serves nothing else.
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
    "MIIEvgIBADANBgkqhkiG9w0BAQEFAASCBKgwggSkAgEAAoIBAQCqs0sVclqjAX7D\n"
    "VW7LX1nNI6bx4GijWWTytYHK37hZTV85JQ5Ra+ISZLOdTcR2zXUIVyX3n/fiKN0B\n"
    "oQtbj5yyig9FvawuOH3fWSeTbNiqGCNC/KFXIvYOZkbeoPhU75Gq2493ekRyEW3D\n"
    "oPx6dmV2jzYR9OFPvypH+opufpaJVGSdA+wWGB+8fHokdqxFMZE78OnD3TxmaG0p\n"
    "uTQe45Tj+tCatZScHm5r+HiOPv5PSDxInCyf3Ft46ZRdaGVzWwEh8/P0sYUZ02JI\n"
    "686NJV5qBzjP99NMzkPn/eASCloH14akgT2rMVNQt/PYIfe5Znx/yMy+WvrZx95O\n"
    "hQ0mf36XAgMBAAECggEAJWy+wvp53bAnuyrBakxC84NkCDbDqkCgrcfWp4SKNeYN\n"
    "QQmbTIWjIJY8fPn+X2+nP4df1x0W61o7Li7BPzdKyygSth8iH1YaXrv8vclI7W3y\n"
    "WS7rLqAHI1wQIKJZH8IQhU2y9CZ12C5zCseCY1UO5MH8QE6YkXPfkL1g2V3eokfn\n"
    "MxMjx89BLccg/BQ4XlW97Ppnp1e0Acd/CM4v68Hs/JzhcpKuqetNIM4IgIy1r1np\n"
    "h+vCgYrMD7bwEly53g1aWqf7GrysJspKA0YPe5bnMgkQU2ZNnb0H6lLXF+Ma2vkh\n"
    "VW7X5vvwY5n0JMFf1Bz1a1aDMnTuwhRA5F4kxzHxuQKBgQDZ5CnLOQHTWBancEhp\n"
    "vFuN3yQjAoNkjJj+cOrJuOTXgi1FMSstkrMGQGcXfcbzGgW1+sdtXIGMVM1frk3k\n"
    "hFaMHrxYmnXiS3ug3lkeMgzba7GEPcqdSyEkPD+dmbfhRB8iB8Y32cv1Z/rRCp03\n"
    "7/YRCsftrjVVDqHw0AKrBRt1yQKBgQDIjjXlaPc+d8JSrYgKGVY3xDzyxGQpaEXh\n"
    "sCJvdZisEoeWBeFcoUgBElhsJRaJlMhbdSyVwzPMKlrfAb3BI+lS5vjA7JMnYZKU\n"
    "v6NFjz9WlhonxA+rplqYAf+apBy5IpOxppbHCOgpcCYgLhXEYkHYn7hkZTFpaZDL\n"
    "CM+rd5EBXwKBgGQxfuZsOGKuxvwHrcSxUIhUa5GNvk2mOVQHKG/KDbDrs1V13pz+\n"
    "MERXqRAsTifLd4TO5JVtTETzWdz9kePa1tFn8MPtgvekLh0zIVe5PCBJzT86Csl5\n"
    "mqvG6JnX7a4wXQCRApz8EcWvIq6tas4mEciUZIru6KdMKztI63Eo0A/BAoGBAJ/G\n"
    "g/OPCyIuIJbjfrSk+MYWxYOWqEFAvCOPwe9QHWBAptoDN0Yniwinh+AoL+tNp80M\n"
    "7YcmazalK53scjLTnEeakOSJ1LYUCsYMYlPBSnF9xbqWfPF/5z6goPSe9+8aN9XY\n"
    "5NgOJX8VxJnwfRDmQpUEsc7xu0rCekL2cxOkftY7AoGBAK5rYPma1Qm0/eYmCNEl\n"
    "6+yDUFvpgHXMKEzTCWF1dhrlJODQz/8pICx1RfZQK42hr/D6hqQ4S8YgRa5QbtGK\n"
    "D8HkLFjKiBdEnQ9B8AyD0/eKVcSGG0ogXsKxWOEpIYSSvq/1FoJnle9nqTYRnCh6\n"
    "y/lk5KPoW2MSnZL/acm9x46W\n"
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
