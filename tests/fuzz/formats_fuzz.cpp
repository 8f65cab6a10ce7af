// libFuzzer target for the readers of outside bytes in formats/: property lists of every form,
// JSON and Base64. Besides not crashing, what a reader accepts must survive its writer: written
// XML reads back and writes the same bytes, compact JSON reads back to the same text, decoded
// Base64 encodes and decodes to the same bytes. Build and run with tests/fuzz/run-formats-fuzz.
#include <cstdint>
#include <string_view>

#include "formats/base64.hpp"
#include "formats/json.hpp"
#include "formats/plist.hpp"

using namespace package::formats;

namespace {

void property_lists(std::string_view bytes) {
    plist::parse_binary(bytes);
    plist::parse_openstep(bytes);
    plist::parse_xml(bytes);
    auto value = plist::parse(bytes);
    if (!value) return;
    auto xml = plist::write_xml(*value);
    if (!xml) return;
    auto again = plist::parse_xml(*xml);
    if (!again || plist::write_xml(*again) != xml) __builtin_trap();
}

void json_documents(std::string_view bytes) {
    auto value = json::parse(bytes, json::Keys::RefuseDuplicates);
    if (!value) return;
    auto text = json::compact(*value);
    if (!text) return;
    auto again = json::parse(*text);
    if (!again || json::compact(*again) != text || !json::pretty(*again)) __builtin_trap();
}

void base64_texts(std::string_view bytes) {
    auto decoded = base64::decode(bytes, base64::Whitespace::Skip);
    if (!decoded) return;
    if (base64::decode(base64::encode(*decoded)) != decoded) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    property_lists(bytes);
    json_documents(bytes);
    base64_texts(bytes);
    return 0;
}
