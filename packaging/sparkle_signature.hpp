#pragma once
#include <expected>
#include <string_view>

// The check installed copies of the app apply to an update archive: an Ed25519 signature
// (RFC 8032) over the archive's bytes by the key the app trusts.
namespace package::sparkle_signature {

enum class SignatureError { InvalidPublicKey, InvalidSignature, VerificationFailed };

// "the trusted key is not a base64 Ed25519 public key" and the other two texts.
std::string_view text(SignatureError error);

// Both texts are padded standard Base64: a 32-byte public key and a 64-byte signature.
std::expected<void, SignatureError> verify(std::string_view public_key, std::string_view signature,
                                           std::string_view bytes);

}  // namespace package::sparkle_signature
