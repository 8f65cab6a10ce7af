#pragma once
#include <string>
#include <string_view>

namespace package::testing {

// The Base64 Ed25519 signature of `message` by the 32-byte secret key `seed` (raw bytes), as the
// update signer prints it.
std::string ed25519_signature(std::string_view seed, std::string_view message);

// The same by a seed written as 64 hexadecimal digits.
std::string ed25519_signature_hex(std::string_view seed_hex, std::string_view message);

}  // namespace package::testing
