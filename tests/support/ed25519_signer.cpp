/*
 * Signs with OpenSSL's one-shot EVP_DigestSign over a raw Ed25519 key, since Ed25519 takes the
 * whole message and no separate digest. The 64-byte signature comes back Base64-encoded. The hex
 * variant converts its seed to raw bytes and delegates.
 */
#include "tests/support/ed25519_signer.hpp"

#include <memory>

#include <openssl/evp.h>

#include "formats/base64.hpp"

namespace package::testing {

std::string ed25519_signature(std::string_view seed, std::string_view message) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, reinterpret_cast<const unsigned char*>(seed.data()),
                                     seed.size()),
        EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    unsigned char signature[64];
    // This length is in/out: it passes the buffer size in and receives the signature length, which
    // sets how many bytes are encoded.
    std::size_t length = sizeof signature;
    EVP_DigestSignInit(context.get(), nullptr, nullptr, nullptr, key.get());
    EVP_DigestSign(context.get(), signature, &length, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    return formats::base64::encode(std::string_view(reinterpret_cast<const char*>(signature), length));
}

std::string ed25519_signature_hex(std::string_view seed_hex, std::string_view message) {
    std::string seed;
    // Each pair of digits becomes one byte in base 16, for example "0a" gives 10. A trailing odd
    // digit is ignored.
    for (std::size_t i = 0; i + 1 < seed_hex.size(); i += 2)
        seed += static_cast<char>(std::stoi(std::string(seed_hex.substr(i, 2)), nullptr, 16));
    return ed25519_signature(seed, message);
}

}  // namespace package::testing
