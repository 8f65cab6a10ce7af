// The strict Base64 codec on outside text: what decodes must encode to text that decodes to the
// same bytes, and strict decoding accepts only what its own encoder writes.
#include <cstdint>
#include <string_view>

#include "formats/base64.hpp"

using namespace package::formats;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto skipping = base64::decode(bytes, base64::Whitespace::Skip);
    if (skipping && base64::decode(base64::encode(*skipping)) != skipping) __builtin_trap();
    auto strict = base64::decode(bytes);
    if (strict && base64::encode(*strict) != bytes) __builtin_trap();
    base64::encode(bytes);
    return 0;
}
