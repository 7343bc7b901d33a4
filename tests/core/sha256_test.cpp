/*
 * Checks sha256_hex against fixed digests, and checks that the streaming Sha256 agrees with it.
 */
#include "core/sha256.h"

#include <gtest/gtest.h>

namespace parlomo {
namespace {

TEST(Sha256, digests_are_lowercase_hexadecimal) {
    EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    // Zero and 0xff bytes still give 64 hexadecimal characters.
    EXPECT_EQ(sha256_hex(std::string("\0\xff", 2)).size(), 64u);
}

TEST(Sha256, a_digest_fed_in_pieces_equals_the_digest_of_the_whole) {
    std::string whole;
    for (int i = 0; i < 100000; ++i) whole += static_cast<char>(i * 31 % 251);
    Sha256 digest;
    // 777 does not divide 100000, so the pieces cross block boundaries and the last piece is
    // shorter.
    for (size_t at = 0; at < whole.size(); at += 777) digest.update(std::string_view(whole).substr(at, 777));
    EXPECT_EQ(digest.hex_digest(), sha256_hex(whole));
    // Once read, the digest starts afresh.
    digest.update("abc");
    EXPECT_EQ(digest.hex_digest(), sha256_hex("abc"));
    // A second read with no update in between gives the empty-input digest.
    EXPECT_EQ(digest.hex_digest(), sha256_hex(""));
}

}  // namespace
}  // namespace parlomo
