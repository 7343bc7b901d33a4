// SHA-256 digests, through OpenSSL.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace parlomo {

// The SHA-256 digest of `bytes` as 64 lowercase hexadecimal digits.
std::string sha256_hex(std::string_view bytes);

// A digest fed piece by piece, for content too large to hold at once (a file read in
// blocks, a body hashed as it arrives).
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void update(const void* data, size_t size);
    void update(std::string_view bytes) { update(bytes.data(), bytes.size()); }
    // The digest of everything fed so far, as 64 lowercase hexadecimal digits. The object
    // starts afresh afterwards.
    std::string hex_digest();

private:
    void* _context;  // EVP_MD_CTX
};

}  // namespace parlomo
