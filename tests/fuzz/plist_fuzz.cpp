// Every property-list reader on outside bytes: binary, XML, old text and the detecting reader.
// Besides not crashing, what a reader accepts must survive the writer: written XML reads back
// and writes the same bytes.
#include <cstdint>
#include <string_view>

#include "formats/plist.hpp"
#include "packaging/macos/plist_dictionary.hpp"

using namespace package::formats;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    plist::parse_binary(bytes);
    plist::parse_openstep(bytes);
    plist::parse_xml(bytes);
    package::macos::replacement::dictionary(bytes);
    auto value = plist::parse(bytes);
    if (!value) return 0;
    auto xml = plist::write_xml(*value);
    if (!xml) return 0;
    auto again = plist::parse_xml(*xml);
    if (!again || plist::write_xml(*again) != xml) __builtin_trap();
    return 0;
}
