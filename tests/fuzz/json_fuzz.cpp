// The JSON reader on outside bytes, with the layer that refuses duplicate keys and without it.
// What it accepts must survive the writers: compact text reads back to the same text.
#include <cstdint>
#include <string_view>

#include "formats/json.hpp"

using namespace package::formats;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto last_wins = json::parse(bytes);
    auto value = json::parse(bytes, json::Keys::RefuseDuplicates);
    // Refusing duplicates only ever refuses more.
    if (value && !last_wins) __builtin_trap();
    if (!value) return 0;
    auto text = json::compact(*value);
    if (!text) return 0;
    auto again = json::parse(*text);
    if (!again || json::compact(*again) != text || !json::pretty(*again)) __builtin_trap();
    return 0;
}
