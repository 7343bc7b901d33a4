/*
 * Computes SHA-256 through OpenSSL's EVP interface, either in one call or through a context that
 * the incremental class owns from construction to destruction, and renders each digest as
 * lowercase hexadecimal.
 */
#include "core/sha256.h"

#include <openssl/evp.h>

#include "core/errors.h"

namespace parlomo {
namespace {

std::string to_hex(const unsigned char* digest, unsigned int length) {
    static const char HEX[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * length);
    for (unsigned int i = 0; i < length; ++i) {
        // High nibble first: a byte 0xA5 yields "a5".
        out += HEX[digest[i] >> 4];
        out += HEX[digest[i] & 0x0F];
    }
    return out;
}

// The header keeps the context as void*, so each use casts it back here.
EVP_MD_CTX* context_of(void* context) { return static_cast<EVP_MD_CTX*>(context); }

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw RuntimeError("SHA-256 digest failed");
    }
    return to_hex(digest, length);
}

Sha256::Sha256() : _context(EVP_MD_CTX_new()) {
    if (!_context || EVP_DigestInit_ex(context_of(_context), EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(context_of(_context));
        throw RuntimeError("SHA-256 digest failed");
    }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_of(_context)); }

void Sha256::update(const void* data, size_t size) {
    // A zero size returns without calling OpenSSL.
    if (size && EVP_DigestUpdate(context_of(_context), data, size) != 1) throw RuntimeError("SHA-256 digest failed");
}

std::string Sha256::hex_digest() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // Finalising ends the digest; the immediate re-initialisation lets the same object hash new
    // content, and a failure of either step raises.
    if (EVP_DigestFinal_ex(context_of(_context), digest, &length) != 1 ||
        EVP_DigestInit_ex(context_of(_context), EVP_sha256(), nullptr) != 1) {
        throw RuntimeError("SHA-256 digest failed");
    }
    return to_hex(digest, length);
}

}  // namespace parlomo
