/*
 * Tests verify, which checks a base64 Ed25519 signature of a message against a base64 public key
 * and reports one of three errors. Published test vectors must verify and must fail once the
 * message or signature changes by a byte, or under another vector's key. Malformed keys and
 * signatures must be told apart from failed checks, and the configured trusted key is compared
 * with every published key so only the simulated build may use one.
 */
#include <gtest/gtest.h>

#include "formats/base64.hpp"
#include "packaging/settings.hpp"
#include "packaging/sparkle_signature.hpp"

namespace package::sparkle_signature {
namespace {

// Turns hex into raw bytes two digits at a time; an odd last digit is dropped and an empty string
// gives no bytes, as the first vector's empty message needs.
std::string bytes_of(std::string_view hex) {
    std::string bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    return bytes;
}

// verify takes keys and signatures as base64 text, so the hex vectors are encoded here.
std::string base64_of(std::string_view hex) { return formats::base64::encode(bytes_of(hex)); }

// RFC 8032, section 7.1, tests 1 to 3.
struct Vector {
    std::string name;
    std::string public_key;
    std::string message;
    std::string signature;
};

const Vector VECTORS[] = {
    {"test1", "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a", "",
     "e5564300c360ac729086e2cc806e828a84877f1eb8e5d974d873e065224901555fb8821590a33bacc61e39701cf9b46bd25bf5f0595bbe2465"
     "5141438e7a100b"},
    {"test2", "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c", "72",
     "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aee"
     "b00d291612bb0c00"},
    {"test3", "fc51cd8e6218a1a38da47ed00230f0580816ed13ba3303ac5deb911548908025", "af82",
     "6291d657deec24024827e69c3abe01a30ce548a284743a445e3680d7db5ac3ac18ff9b538d16f290ae67f760984dc6594a7c15e9716ed28d"
     "c027beceea1ec40a"},
};

class Rfc8032 : public ::testing::TestWithParam<Vector> {};

TEST_P(Rfc8032, TheVectorVerifies) {
    const Vector& v = GetParam();
    EXPECT_TRUE(verify(base64_of(v.public_key), base64_of(v.signature), bytes_of(v.message)));
}

TEST_P(Rfc8032, AnyChangedByteFails) {
    const Vector& v = GetParam();
    // Appending one byte to the message must be reported as a failed check, not as malformed
    // input.
    std::string message = bytes_of(v.message) + "x";
    EXPECT_EQ(verify(base64_of(v.public_key), base64_of(v.signature), message).error(),
              SignatureError::VerificationFailed);
    std::string signature = bytes_of(v.signature);
    // Flipping the lowest bit of byte 10 keeps the signature 64 bytes long and valid base64, so
    // only the check itself can reject it.
    signature[10] = static_cast<char>(signature[10] ^ 1);
    EXPECT_EQ(verify(base64_of(v.public_key), formats::base64::encode(signature), bytes_of(v.message)).error(),
              SignatureError::VerificationFailed);
}

INSTANTIATE_TEST_SUITE_P(Vectors, Rfc8032, ::testing::ValuesIn(VECTORS),
                         [](const auto& info) { return info.param.name; });

TEST(SparkleSignature, AnotherKeyDoesNotVerify) {
    // The second vector's key with the first vector's signature and empty message: well-formed
    // input that must not verify.
    EXPECT_EQ(verify(base64_of(VECTORS[1].public_key), base64_of(VECTORS[0].signature), "").error(),
              SignatureError::VerificationFailed);
}

// The other test keys of RFC 8032, section 7.1, whose secrets the RFC prints as well.
const std::string_view TEST_1024_KEY = "278117fc144c72340f67d0f2316e8386ceffbf2b2428c9c51fef7c597f1d426e";
const std::string_view TEST_SHA_ABC_KEY = "ec172b93ad5e563bf4932c70e1245034c35467ef2efd4d64ebf819683467e2bf";

// The simulated sign_update signs with the first vector's secret; a production build trusts none
// of the published keys.
TEST(SparkleSignature, OnlyTheSimulatedFlavourTrustsAPublishedKey) {
    // The expected trust of the first key follows the build flavour, so the test holds in
    // simulated and production builds alike.
    const bool simulated = settings::FLAVOUR == "simulated";
    const std::pair<std::string_view, bool> keys[] = {{VECTORS[0].public_key, simulated},
                                                      {VECTORS[1].public_key, false},
                                                      {VECTORS[2].public_key, false},
                                                      {TEST_1024_KEY, false},
                                                      {TEST_SHA_ABC_KEY, false}};
    // Compares the configured key with each published key in base64 form; at most the first may
    // match, and only when simulated.
    for (auto [key, trusted] : keys) EXPECT_EQ(settings::UPDATE_PUBLIC_KEY == base64_of(key), trusted) << key;
}

struct Malformed {
    std::string name;
    std::string public_key;
    std::string signature;
    SignatureError error;
};

TEST(SparkleSignature, MalformedTextsAreNamed) {
    const std::string key = base64_of(VECTORS[0].public_key);
    const std::string signature = base64_of(VECTORS[0].signature);
    // Keys must decode to exactly 32 bytes and signatures to exactly 64, padded and with no stray
    // characters: 31 bytes, a dropped pad, a leading "!", 63 or 65 bytes or a trailing line feed
    // each give the matching Invalid error rather than VerificationFailed.
    const Malformed cases[] = {
        {"short key", formats::base64::encode(std::string(31, 'k')), signature, SignatureError::InvalidPublicKey},
        {"unpadded key", key.substr(0, key.size() - 1), signature, SignatureError::InvalidPublicKey},
        {"not base64 key", "!" + key.substr(1), signature, SignatureError::InvalidPublicKey},
        {"short signature", key, formats::base64::encode(std::string(63, 's')), SignatureError::InvalidSignature},
        {"long signature", key, formats::base64::encode(std::string(65, 's')), SignatureError::InvalidSignature},
        {"signature with a line break", key, signature + "\n", SignatureError::InvalidSignature},
    };
    // An empty message suffices because each case must be refused before any verification is
    // tried.
    for (const Malformed& c : cases) EXPECT_EQ(verify(c.public_key, c.signature, "").error(), c.error) << c.name;
}

TEST(SparkleSignature, ErrorTexts) {
    // Pins the sentence reported for each of the three errors.
    EXPECT_EQ(text(SignatureError::InvalidPublicKey), "the trusted key is not a base64 Ed25519 public key");
    EXPECT_EQ(text(SignatureError::InvalidSignature), "the signature is not a base64 Ed25519 signature");
    EXPECT_EQ(text(SignatureError::VerificationFailed), "the trusted key does not verify the signature");
}

}  // namespace
}  // namespace package::sparkle_signature
