/*
 * Encodes and decodes Base64. Standard encoding goes through OpenSSL in slices. Base64url encoding
 * writes no padding. The strict base64url decoder checks the length, the padding and the spare
 * bits. The lenient standard decoder skips characters outside the alphabet and stops at complete
 * padding.
 */
#include "core/base64.h"

#include <openssl/evp.h>

#include <algorithm>

#include "core/errors.h"

namespace parlomo {
namespace {

// A character's index in this table is its 6-bit value; url_value is the inverse mapping.
constexpr char URL_ALPHABET[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int url_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

[[noreturn]] void invalid(const char* why) { throw ValueError(std::string("invalid base64url text: ") + why); }

// The inverse of the standard alphabet; '=' and every other character give -1.
int base64_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
    std::string out;
    // EVP_EncodeBlock takes an int; encode in slices that are a multiple of 3 bytes so the
    // pieces join without padding in between.
    constexpr size_t SLICE = 3 * 1024 * 1024;
    // Four characters per started group of three bytes: 4 bytes reserve 8.
    out.reserve((bytes.size() + 2) / 3 * 4);
    for (size_t at = 0; at < bytes.size(); at += SLICE) {
        size_t n = std::min(SLICE, bytes.size() - at);
        size_t start = out.size();
        // The extra byte holds the NUL that EVP_EncodeBlock writes after the text; the resize
        // below drops it. Empty input skips the loop and returns "".
        out.resize(start + (n + 2) / 3 * 4 + 1);
        int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                                      reinterpret_cast<const unsigned char*>(bytes.data() + at),
                                      static_cast<int>(n));
        if (written < 0) throw RuntimeError("Base64 encoding failed");
        out.resize(start + static_cast<size_t>(written));
    }
    return out;
}

std::string base64url_encode(std::string_view bytes) {
    std::string out;
    // This is the exact unpadded length: 1 byte gives 2 characters, 2 bytes give 3, and 4 bytes
    // give 6.
    out.reserve((bytes.size() * 4 + 2) / 3);
    size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                           (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += URL_ALPHABET[(v >> 18) & 63];
        out += URL_ALPHABET[(v >> 12) & 63];
        out += URL_ALPHABET[(v >> 6) & 63];
        out += URL_ALPHABET[v & 63];
    }
    const size_t rest = bytes.size() - i;
    // A tail of 1 or 2 bytes gives 2 or 3 characters and no '='. The byte 0x4D gives the values 19
    // and 16, which is "TQ".
    if (rest > 0) {
        uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += URL_ALPHABET[(v >> 18) & 63];
        out += URL_ALPHABET[(v >> 12) & 63];
        if (rest == 2) out += URL_ALPHABET[(v >> 6) & 63];
    }
    return out;
}

std::string base64url_decode(std::string_view text) {
    // Padding that the text carries counts like the padding that would be appended.
    size_t data = text.size();
    while (data > 0 && text[data - 1] == '=') --data;
    // This counts the '=' already present plus those needed to reach a multiple of four. "TQ",
    // "TQ=" and "TQ==" all give 2 and pass, while "TQ===" gives 6 and fails.
    const size_t padding = text.size() - data + (4 - text.size() % 4) % 4;
    const size_t remainder = data % 4;
    // A single leftover character carries only 6 bits, which is too few for a byte.
    if (remainder == 1) invalid("one character more than a multiple of four");
    if (padding != (4 - remainder) % 4) invalid("incorrect padding");
    std::string out;
    out.reserve(data / 4 * 3 + 2);
    uint32_t acc = 0;
    int bits = 0;
    for (size_t i = 0; i < data; ++i) {
        const int v = url_value(static_cast<unsigned char>(text[i]));
        // An '=' left inside the data, as in "T=Q", lands here because only the trailing '='
        // characters were stripped.
        if (v < 0) invalid(text[i] == '=' ? "padding before the end" : "character outside the alphabet");
        acc = (acc << 6) | static_cast<uint32_t>(v);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>((acc >> bits) & 0xFF);
        }
    }
    // The bits of the last character that no byte used must be zero: "TQ" decodes, "TR" fails.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) invalid("unused bits set in the last character");
    return out;
}

std::string decode_base64_lenient(std::string_view text) {
    std::string out;
    unsigned quad = 0;  // position in the current group of four characters
    unsigned pads = 0;
    unsigned bits = 0;
    unsigned bit_count = 0;
    // Checked over the whole text: characters after complete padding are skipped, not exempt.
    for (unsigned char c : text) {
        // Any byte at or above 0x80 fails, even after complete padding, because this check runs
        // before decoding.
        if (c >= 0x80) throw ValueError("Base64 text holds a character outside ASCII");
    }
    for (unsigned char c : text) {
        if (c == '=') {
            // An '=' counts only once a group holds at least two characters. For "TQ==", the
            // second '=' brings the count to 4 and returns "M". Skipped characters between the '='
            // signs do not reset the count; only an alphabet character does.
            if (quad >= 2 && quad + ++pads >= 4) return out;  // complete: the rest is ignored
            continue;
        }
        const int value = base64_value(c);
        if (value < 0) continue;
        pads = 0;
        // Twelve bits are enough to hold the pending bits, so anything above them is dropped.
        bits = ((bits << 6) | static_cast<unsigned>(value)) & 0xfff;
        bit_count += 6;
        if (bit_count >= 8) {
            bit_count -= 8;
            out.push_back(static_cast<char>((bits >> bit_count) & 0xff));
        }
        quad = (quad + 1) % 4;
    }
    if (quad == 1) throw ValueError("Invalid Base64 text: one character more than a multiple of four");
    // Unpadded or partly padded text ends here: "TQ" and "TQ=" both fail.
    if (quad != 0) throw ValueError("Invalid Base64 text: incorrect padding");
    return out;
}

}  // namespace parlomo
