/*
 * Verifies an Ed25519 signature with OpenSSL. Both Base64 texts are decoded and length-checked,
 * the raw key is loaded as an EVP_PKEY, and a single EVP_DigestVerify checks the signature over
 * the given bytes. Each failure maps to one SignatureError, which text turns into a message. The
 * unique_ptr deleters free the key and the context on every return.
 */
#include "packaging/sparkle_signature.hpp"

#include <memory>
#include <string>

#include <openssl/evp.h>

#include "formats/base64.hpp"

namespace package::sparkle_signature {

namespace {

constexpr std::size_t KEY_BYTES = 32;
constexpr std::size_t SIGNATURE_BYTES = 64;

// A decode failure and a wrong length both give the caller's error, so bad Base64 and a 31-byte
// key are reported alike.
std::expected<std::string, SignatureError> decoded(std::string_view text, std::size_t length, SignatureError error) {
    auto bytes = formats::base64::decode(text);
    if (!bytes || bytes->size() != length) return std::unexpected(error);
    return std::move(*bytes);
}

struct KeyFree {
    void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct ContextFree {
    void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

}  // namespace

// VerificationFailed breaks out of the switch, so its text is also what any other value gets.
std::string_view text(SignatureError error) {
    switch (error) {
        case SignatureError::InvalidPublicKey: return "the trusted key is not a base64 Ed25519 public key";
        case SignatureError::InvalidSignature: return "the signature is not a base64 Ed25519 signature";
        case SignatureError::VerificationFailed: break;
    }
    return "the trusted key does not verify the signature";
}

std::expected<void, SignatureError> verify(std::string_view public_key, std::string_view signature,
                                           std::string_view bytes) {
    // The key is checked before the signature, so when both are bad the error is InvalidPublicKey.
    auto key_bytes = decoded(public_key, KEY_BYTES, SignatureError::InvalidPublicKey);
    if (!key_bytes) return std::unexpected(key_bytes.error());
    auto signature_bytes = decoded(signature, SIGNATURE_BYTES, SignatureError::InvalidSignature);
    if (!signature_bytes) return std::unexpected(signature_bytes.error());
    std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_PKEY_new_raw_public_key(
        EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(key_bytes->data()), key_bytes->size()));
    // A key that OpenSSL will not load is reported like one that failed to decode.
    if (!key) return std::unexpected(SignatureError::InvalidPublicKey);
    std::unique_ptr<EVP_MD_CTX, ContextFree> context(EVP_MD_CTX_new());
    // Ed25519 is one-shot: the whole message goes through a single EVP_DigestVerify.
    const bool checked =
        context && EVP_DigestVerifyInit(context.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
        EVP_DigestVerify(context.get(), reinterpret_cast<const unsigned char*>(signature_bytes->data()),
                         signature_bytes->size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                         bytes.size()) == 1;
    // A failed context allocation, init or verify all report VerificationFailed.
    if (!checked) return std::unexpected(SignatureError::VerificationFailed);
    return {};
}

}  // namespace package::sparkle_signature
