/*
 * Tests base64url_decode and base64url_encode: decoding accepts text with or without trailing '=',
 * encoding never pads, and non-canonical input throws ValueError.
 */
#include "core/base64.h"

#include <gtest/gtest.h>

#include "core/errors.h"

namespace parlomo {
namespace {

TEST(Base64Url, decodes_with_or_without_padding_and_round_trips) {
    struct Case {
        std::string text;
        std::string bytes;
    };
    const Case cases[] = {
        {"", ""},
        {"AA", std::string(1, '\0')},
        {"AA=", std::string(1, '\0')},
        {"AA==", std::string(1, '\0')},
        {"AAE", std::string("\0\x01", 2)},
        {"AAE=", std::string("\0\x01", 2)},
        {"-_-_", "\xfb\xff\xbf"},
        {"eyJhbGciOiJSUzI1NiJ9", "{\"alg\":\"RS256\"}"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(base64url_decode(c.text), c.bytes) << c.text;
        // The expected encoding is the text up to its first '='; find returns npos when there is
        // none, and substr then keeps the whole string.
        std::string unpadded = c.text.substr(0, c.text.find('='));
        EXPECT_EQ(base64url_encode(c.bytes), unpadded) << c.text;
    }
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // Steps of 37 give suffixes of 256, 219 and 182 bytes, among others, whose lengths leave
    // remainders 1, 0 and 2 modulo 3.
    for (size_t n = 0; n < all.size(); n += 37) {
        EXPECT_EQ(base64url_decode(base64url_encode(all.substr(n))), all.substr(n));
    }
}

TEST(Base64Url, refuses_text_that_is_not_canonical_base64url) {
    // "AB" and "AAF" are refused because their last character carries nonzero bits past the final
    // byte.
    for (const char* bad : {"A", "AAAAA", "A===", "AA===", "AAA==", "AAAA=", "=", "AA=A", "A+AA", "A/AA", "AA AA",
                            "AB", "AAF", "AA\xc3\xa9"}) {
        EXPECT_THROW(base64url_decode(bad), ValueError) << bad;
    }
}

}  // namespace
}  // namespace parlomo
