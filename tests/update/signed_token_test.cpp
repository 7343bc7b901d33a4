/*
 * Exercises verify_signed_token, the lower-level rsa_pkcs1_sha256_verify and the build's update
 * settings, using tokens made by the test signers. The helpers build a signing block byte by byte
 * so that sign_block can sign a block that differs from a correct one in exactly one respect.
 * kind_and_message_of turns each outcome into one string. A table of rows can therefore state the
 * exception kind and message it expects, both from verification and from persist_update_notice,
 * which must archive nothing when verification fails. The last tests cover the environment
 * switches for developer mode and the developer endpoint.
 */
#include "update/signed_token.h"

#include <gtest/gtest.h>

#include <functional>

#include "core/base64.h"
#include "core/errors.h"
#include "support/temp_dir.h"
#include "update/notice_archive.h"
#include "update/update_policy.h"
#include "update/update_test_support.h"

namespace parlomo {
namespace {

using testing::other_signer;
using testing::test_signer;

// Unpadded base64url of raw bytes; the Json overload encodes the compact JSON text, which is what
// a token part holds.
std::string b64(const std::string& bytes) { return base64url_encode(bytes); }
std::string b64(const Json& value) { return base64url_encode(json_compact(value)); }

// The header of every correctly formed token in the table; the header rows vary alg, typ or the
// header's shape against it.
const Json GOOD_HEADER{{"alg", "RS256"}, {"typ", "JWT"}};

// Raw binary SHA-256 of `data`, not hex; EVP_Digest sets `length`, which is 32 for SHA-256, so the
// string is 32 bytes long.
std::string sha256_raw(const std::string& data) {
    unsigned char digest[32];
    unsigned int length = 0;
    EVP_Digest(data.data(), data.size(), digest, &length, EVP_sha256(), nullptr);
    return std::string(reinterpret_cast<char*>(digest), length);
}

// The block a correct signature of `signed_text` yields, with the filler length and the
// DigestInfo replaced as a forger would.
std::string block(const std::string& signed_text, size_t filler, const std::string& digest_info,
                  const std::string& after = "", const std::string& start = std::string("\x00\x01", 2)) {
    // Layout in order: `start` (00 01 by default), `filler` bytes of 0xFF, one zero byte,
    // `digest_info`, the 32-byte digest and `after`. A row that lengthens one piece shortens
    // another by the same amount, so the block keeps the key's size k.
    std::string out = start + std::string(filler, '\xff') + std::string(1, '\0') + digest_info + sha256_raw(signed_text) +
                      after;
    return out;
}

// Joins the signed header.payload text and a base64url signature, so signature rows can attach any
// bytes to an unchanged signed text.
std::string token_with_signature(const std::string& signed_text, const std::string& signature) {
    return signed_text + "." + b64(signature);
}

// Reduces a call to one comparable string. RuntimeError keeps its message, and ValueError is
// reported by kind alone, so rows need not spell out its text. Any other exception keeps its
// message under "other", and a normal return gives "no error".
std::string kind_and_message_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const RuntimeError& error) {
        return std::string("RuntimeError: ") + error.what();
    } catch (const ValueError& error) {
        return "ValueError";
    } catch (const std::exception& error) {
        return std::string("other: ") + error.what();
    }
    return "no error";
}

TEST(SignedToken, verifies_a_token_signed_by_the_trusted_key_and_returns_its_payload) {
    const Json payload{{"product", "x"}, {"n", 5}, {"nested", {{"a", {1, 2}}}}};
    const std::string token = test_signer().token(payload);
    // The returned payload must equal the original Json, nested arrays and objects included.
    EXPECT_EQ(verify_signed_token(token, test_signer().trust()), payload);

    // Further header members, and "=" padding that was signed, are fine.
    const Json header{{"alg", "RS256"}, {"typ", "JWT"}, {"kid", "2026-01"}};
    EXPECT_EQ(verify_signed_token(test_signer().token(payload, header), test_signer().trust()), payload);
    std::string padded_header = b64(header);
    // Guard: if the encoded header's length were already a multiple of 4 there would be no padding
    // to add, and the check below would prove nothing.
    ASSERT_NE(padded_header.size() % 4, 0u);
    // Pads to the next multiple of 4. For example, a length of 38 gives (4 - 38 % 4) % 4 = 2 '='
    // characters; a multiple of 4 would give 0.
    padded_header.append((4 - padded_header.size() % 4) % 4, '=');
    // token_of_parts signs the padded header as given, so the '=' characters are inside the signed
    // text.
    const std::string padded = test_signer().token_of_parts(padded_header, b64(payload));
    EXPECT_EQ(verify_signed_token(padded, test_signer().trust()), payload);
    // The padding is part of what was signed: the same token without it no longer verifies.
    const std::string stripped = b64(header) + padded.substr(padded.find('.'));
    // The unpadded header plus the padded token's payload and signature. The header decodes to the
    // same JSON, yet verification fails because the signature covers the exact text with '='.
    EXPECT_THROW(verify_signed_token(stripped, test_signer().trust()), RuntimeError);
}

TEST(SignedToken, refuses_the_same_token_signed_by_any_other_key) {
    const Json payload{{"product", "x"}};
    // Both directions are checked: a foreign signature against the test key's trust, and a test
    // signature against the foreign key's trust.
    const std::string foreign = other_signer().token(payload);
    EXPECT_EQ(kind_and_message_of([&] { verify_signed_token(foreign, test_signer().trust()); }),
              "RuntimeError: Signature invalide.");
    EXPECT_EQ(kind_and_message_of([&] { verify_signed_token(test_signer().token(payload), other_signer().trust()); }),
              "RuntimeError: Signature invalide.");
    // The build's own key (a placeholder in development builds) trusts neither test key.
    EXPECT_EQ(kind_and_message_of([&] { verify_signed_token(foreign); }), "RuntimeError: Signature invalide.");
}

TEST(SignedToken, forged_and_malformed_tokens_fail_with_their_message_and_archive_nothing) {
    const auto& signer = test_signer();
    // k is the key size in bytes, the length every signature and every signing block must have.
    const size_t k = signer.size();
    const std::string payload_part = b64(testing::notice_payload());
    const std::string header_part = b64(GOOD_HEADER);
    const std::string signed_text = header_part + "." + payload_part;
    const std::string good = signer.token_of_parts(header_part, payload_part);
    // The correct signature over the signed text. Rows that keep the signature while changing the
    // text reuse it, and it is compared below with a hand-built block.
    const std::string good_signature = signer.sign(signed_text);
    const std::string info(SHA256_DIGEST_INFO);
    // The modulus as k bytes, so one row can offer a signature whose integer value equals the
    // modulus.
    const std::string modulus = signer.modulus_bytes();
    // The same DigestInfo with its outer length written in DER's long form (0x81 0x31).
    const std::string long_form = std::string("\x30\x81\x31", 3) + info.substr(2);
    // A shorter DigestInfo of 15 bytes; its row widens the filler by four to make up the
    // difference, so the block stays at k bytes.
    const std::string sha1_info("\x30\x21\x30\x09\x06\x05\x2b\x0e\x03\x02\x1a\x05\x00\x04\x14", 15);
    // Filler length of a correct block: k minus the DigestInfo, the 32-byte digest and the three
    // fixed bytes (00, 01 and the zero separator). For a 256-byte key and a 19-byte DigestInfo
    // this is 256 - 19 - 32 - 3 = 202.
    const size_t filler = k - info.size() - 32 - 3;

    // `name` labels a failure through SCOPED_TRACE; `expected` is the string kind_and_message_of
    // should return for the token.
    struct Row {
        const char* name;
        std::string token;
        const char* expected;
    };
    // The expected outcomes fix the order of the checks. A wrong part count gives "illisible".
    // Non-ASCII text or an undecodable signature part gives ValueError before any signature check.
    // A bad signature is reported even when alg is none or the payload part is not base64url. Only
    // a correctly signed token reaches the header check ("Algorithme") and then the payload check
    // ("Contenu"). Undecodable, non-UTF-8, non-JSON or too deeply nested parts raise ValueError
    // after the signature has passed.
    const std::vector<Row> rows{
        {"empty text", "", "RuntimeError: Jeton signé illisible."},
        {"two parts", header_part + "." + payload_part, "RuntimeError: Jeton signé illisible."},
        {"four parts", good + ".", "RuntimeError: Jeton signé illisible."},
        {"four parts, all signed", good + "." + b64(good_signature), "RuntimeError: Jeton signé illisible."},
        {"three empty parts", "..", "RuntimeError: Signature invalide."},
        {"alg none, no signature", b64(Json{{"alg", "none"}, {"typ", "JWT"}}) + "." + payload_part + ".",
         "RuntimeError: Signature invalide."},
        {"alg none, signed", signer.token(testing::notice_payload(), Json{{"alg", "none"}, {"typ", "JWT"}}),
         "RuntimeError: Algorithme de jeton invalide."},
        {"alg HS256, signed", signer.token(testing::notice_payload(), Json{{"alg", "HS256"}, {"typ", "JWT"}}),
         "RuntimeError: Algorithme de jeton invalide."},
        {"alg in lower case", signer.token(testing::notice_payload(), Json{{"alg", "rs256"}, {"typ", "JWT"}}),
         "RuntimeError: Algorithme de jeton invalide."},
        {"typ missing", signer.token(testing::notice_payload(), Json{{"alg", "RS256"}}),
         "RuntimeError: Algorithme de jeton invalide."},
        {"typ JWS", signer.token(testing::notice_payload(), Json{{"alg", "RS256"}, {"typ", "JWS"}}),
         "RuntimeError: Algorithme de jeton invalide."},
        {"header an array", signer.token(testing::notice_payload(), Json::array({"RS256", "JWT"})),
         "RuntimeError: Algorithme de jeton invalide."},
        {"header null", signer.token(testing::notice_payload(), Json(nullptr)),
         "RuntimeError: Algorithme de jeton invalide."},
        {"payload an array", signer.token(Json::array({1})), "RuntimeError: Contenu du jeton invalide."},
        {"payload a number", signer.token(Json(5)), "RuntimeError: Contenu du jeton invalide."},
        {"payload null", signer.token(Json(nullptr)), "RuntimeError: Contenu du jeton invalide."},
        {"signature part not base64url", signed_text + ".AA*A", "ValueError"},
        {"signature with a stray character", signed_text + "." + b64(good_signature).insert(5, "+"), "ValueError"},
        {"header part not base64url, signed", signer.token_of_parts("e30*", payload_part), "ValueError"},
        {"header not UTF-8, signed", signer.token_of_parts(b64(std::string("{\"alg\":\"\xff\"}")), payload_part),
         "ValueError"},
        {"header not JSON, signed", signer.token_of_parts(b64(std::string("{alg:RS256}")), payload_part),
         "ValueError"},
        {"payload nested too deeply, signed",
         signer.token_of_parts(header_part, b64(std::string(200, '[') + std::string(200, ']'))), "ValueError"},
        {"character outside ASCII in the payload part", header_part + "." + payload_part + "\xc3\xa9." +
                                                           b64(good_signature),
         "ValueError"},
        {"header changed by one character", "f" + good.substr(1), "RuntimeError: Signature invalide."},
        {"payload changed into a non-base64url character",
         header_part + "." + "*" + payload_part.substr(1) + "." + b64(good_signature),
         "RuntimeError: Signature invalide."},
        {"signature one byte short", token_with_signature(signed_text, good_signature.substr(1)),
         "RuntimeError: Signature invalide."},
        {"signature one byte long", token_with_signature(signed_text, std::string(1, '\0') + good_signature),
         "RuntimeError: Signature invalide."},
        {"signature equal to the modulus", token_with_signature(signed_text, modulus),
         "RuntimeError: Signature invalide."},
        {"signature above the modulus", token_with_signature(signed_text, std::string(k, '\xff')),
         "RuntimeError: Signature invalide."},
        {"signature of zero", token_with_signature(signed_text, std::string(k, '\0')),
         "RuntimeError: Signature invalide."},
        {"valid signature over different bytes", token_with_signature(signed_text, signer.sign(signed_text + " ")),
         "RuntimeError: Signature invalide."},
        {"signature of the decoded payload", token_with_signature(signed_text, signer.sign(json_compact(testing::notice_payload()))),
         "RuntimeError: Signature invalide."},
        {"filler of 7 bytes, garbage after the digest",
         token_with_signature(signed_text,
                              signer.sign_block(block(signed_text, 7, info, std::string(filler - 7, '\x42')))),
         "RuntimeError: Signature invalide."},
        {"filler one byte short, one byte after the digest",
         token_with_signature(signed_text, signer.sign_block(block(signed_text, filler - 1, info, std::string(1, '\0')))),
         "RuntimeError: Signature invalide."},
        {"long-form DER length in the DigestInfo",
         token_with_signature(signed_text, signer.sign_block(block(signed_text, filler - 1, long_form))),
         "RuntimeError: Signature invalide."},
        {"SHA-1 DigestInfo",
         token_with_signature(signed_text, signer.sign_block(block(signed_text, filler + 4, sha1_info))),
         "RuntimeError: Signature invalide."},
        {"block type 2",
         token_with_signature(signed_text,
                              signer.sign_block(block(signed_text, filler, info, "", std::string("\x00\x02", 2)))),
         "RuntimeError: Signature invalide."},
        {"a filler byte that is not 0xFF",
         token_with_signature(signed_text, [&] {
             std::string b = block(signed_text, filler, info);
             // With the default two start bytes, index 100 is filler byte 98, so one filler byte
             // changes while the block keeps its length.
             b[100] = '\xfe';
             return signer.sign_block(b);
         }()),
         "RuntimeError: Signature invalide."},
    };

    // The block built by hand is the one a correct signature gives.
    ASSERT_EQ(signer.sign_block(block(signed_text, filler, info)), good_signature);
    // Together with the assertion above, this shows each hand-built row block differs from an
    // accepted one only in what that row changes.
    ASSERT_NO_THROW(verify_signed_token(good, signer.trust()));

    // Parsed once to learn notice_id, which names the .jwt and .txt files an accepted notice would
    // be archived under.
    const UpdatePolicy policy = parse_update_policy(testing::notice_payload(), signer.trust());
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(kind_and_message_of([&] { verify_signed_token(row.token, signer.trust()); }), row.expected);
        // A fresh data directory per row, so a file left by one row cannot be mistaken for
        // another's.
        testing::TempDir data;
        EXPECT_EQ(kind_and_message_of([&] { persist_update_notice(policy, row.token, data.path(), signer.trust()); }),
                  row.expected);
        // persist_update_notice must fail with the same outcome as plain verification and write
        // neither archived file.
        EXPECT_FALSE(std::filesystem::exists(data / "updates/notices" / (policy.notice_id + ".jwt")));
        EXPECT_FALSE(std::filesystem::exists(data / "updates/notices" / (policy.notice_id + ".txt")));
    }
}

TEST(SignedToken, verification_compares_the_whole_block_without_parsing_it) {
    const auto& signer = test_signer();
    const std::string text = "header.payload";
    // The verifier takes arbitrary bytes, not only a token, so plain text is signed here.
    const std::string signature = signer.sign(text);
    EXPECT_TRUE(rsa_pkcs1_sha256_verify(text, signature, signer.trust().public_key));
    EXPECT_FALSE(rsa_pkcs1_sha256_verify(text + "x", signature, signer.trust().public_key));
    // Every single bit of the signature matters.
    for (size_t byte : {size_t{0}, size_t{1}, size_t{127}, signature.size() - 1}) {
        std::string flipped = signature;
        // Flips the lowest bit of the first, second, 128th and last byte; each altered signature
        // must be rejected.
        flipped[byte] = static_cast<char>(flipped[byte] ^ 0x01);
        EXPECT_FALSE(rsa_pkcs1_sha256_verify(text, flipped, signer.trust().public_key)) << byte;
    }
    // The block's length follows the key: a 3072-bit key verifies its own signatures too.
    const testing::TestSigner large(3072);
    // A 3072-bit key gives 384-byte signatures, so the expected block length comes from the key
    // rather than a fixed size.
    EXPECT_TRUE(rsa_pkcs1_sha256_verify(text, large.sign(text), large.trust().public_key));
    // The same signature fails against the test key.
    EXPECT_FALSE(rsa_pkcs1_sha256_verify(text, large.sign(text), signer.trust().public_key));
}

TEST(SignedToken, the_build_settings_give_the_programs_own_trust) {
    const UpdateTrust& trust = built_in_update_trust();
    // The trust comes from the build constants. The modulus text decodes to the 256 bytes of a
    // 2048-bit key.
    EXPECT_EQ(trust.public_key.size(), b64url_decode(build::UPDATE_PUBLIC_MODULUS).size());
    EXPECT_EQ(trust.public_key.size(), 256u);
    EXPECT_EQ(trust.service_api_root, build::UPDATE_API_ROOT);
    EXPECT_EQ(trust.update_hosts, split_update_hosts(build::UPDATE_HOSTS));
    EXPECT_EQ(trust.update_hosts.size(), 2u);
    // 342 characters is unpadded base64url for 256 bytes: 256 × 8 / 6 = 341.3, rounded up.
    EXPECT_EQ(std::string_view(build::UPDATE_PUBLIC_MODULUS).size(), 342u);
    // Four base64url characters decode to three bytes of exponent.
    EXPECT_EQ(std::string_view(build::UPDATE_PUBLIC_EXPONENT).size(), 4u);

    EXPECT_EQ(split_update_hosts("Updates.Example.org; downloads.example.org"),
              (std::vector<std::string>{"updates.example.org", "downloads.example.org"}));
    // split_update_hosts lower-cases, splits on ';', trims the surrounding spaces and drops empty
    // entries, so "a;;b;" gives two hosts.
    EXPECT_EQ(split_update_hosts("a;;b;"), (std::vector<std::string>{"a", "b"}));
}

TEST(SignedToken, developer_mode_is_exactly_the_value_1) {
    for (const auto& [value, on] : std::vector<std::pair<std::string, bool>>{
             {"1", true}, {"0", false}, {" 1", false}, {"1 ", false}, {"true", false}, {"", false}, {"01", false}}) {
        // Only the exact string "1" turns developer mode on; spaces, "01" and "true" do not.
        EXPECT_EQ(developer_mode_from(fixed_environment({{"PARLOMO_DEVELOPER_MODE", value}})), on) << value;
    }
    // An unset variable means off.
    EXPECT_FALSE(developer_mode_from(fixed_environment({})));
}

TEST(SignedToken, developer_endpoint_follows_the_variable_only_in_developer_mode) {
    const std::string root = "https://updates.parlomo.test";
    struct Row {
        bool developer_mode;
        std::optional<std::string> variable;
        std::string root;
        std::string expected;
    };
    // Outside developer mode the root is returned with its trailing slashes removed, whatever the
    // variable says. In developer mode a set variable wins even when empty, with its trailing
    // slashes removed too, so "///" becomes "".
    const std::vector<Row> rows{
        {false, "https://elsewhere.test", root, root},
        {false, std::nullopt, root, root},
        {true, std::nullopt, root, root},
        {true, "https://dev.test/", root, "https://dev.test"},
        {true, "https://dev.test///", root, "https://dev.test"},
        {true, "", root, ""},
        {true, "///", root, ""},
        {false, std::nullopt, root + "//", root},
    };
    for (const auto& row : rows) {
        std::map<std::string, std::string> env;
        // An unset variable is left out of the map rather than set empty, because the two cases
        // give different results.
        if (row.variable) env["PARLOMO_UPDATE_API"] = *row.variable;
        EXPECT_EQ(developer_endpoint("PARLOMO_UPDATE_API", row.developer_mode, fixed_environment(env), row.root),
                  row.expected)
            << row.developer_mode << " " << row.variable.value_or("(unset)");
    }
}

}  // namespace
}  // namespace parlomo
