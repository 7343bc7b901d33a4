#include "core/base64.h"

#include <openssl/evp.h>

#include <algorithm>

#include "core/errors.h"

namespace parlomo {

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // EVP_EncodeBlock takes an int; encode in slices that are a multiple of 3 bytes so the
    // pieces join without padding in between.
    constexpr size_t SLICE = 3 * 1024 * 1024;
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t at = 0; at < bytes.size(); at += SLICE) {
        size_t n = std::min(SLICE, bytes.size() - at);
        size_t start = out.size();
        out.resize(start + (n + 2) / 3 * 4 + 1);
        int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                      reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                      static_cast<int>(n));
        if (written < 0) throw RuntimeError("Base64 encoding failed");
        out.resize(start + static_cast<size_t>(written));
    }
    return out;
}

}  // namespace parlomo
