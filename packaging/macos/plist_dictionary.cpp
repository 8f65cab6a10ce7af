/*
 * Turns property-list bytes into their top dictionary and a dictionary back into XML text, with
 * parser and writer failures reported as invalid-input errors; write_plist encodes in full before
 * it writes anything.
 */
#include "packaging/macos/plist_dictionary.hpp"

#include <fmt/format.h>

#include "formats/utf8.hpp"
#include "packaging/macos/files.hpp"

namespace package::macos::replacement {

namespace {

// Wraps the dictionary as a plist value so the shared XML writer can encode it; on failure the
// string is the writer's own reason.
std::expected<std::string, std::string> xml(const formats::plist::Dictionary& dictionary) {
    return formats::plist::write_xml(formats::plist::Value(dictionary));
}

}  // namespace

Result<formats::plist::Dictionary> dictionary(std::string_view bytes) {
    auto value = formats::plist::parse(bytes);
    if (!value) return invalid(fmt::format("Invalid property list: {}", value.error()));
    formats::plist::Dictionary* top = value->as_dictionary();
    // A list whose top value is an array or a scalar parses without error but is refused here.
    if (!top) return invalid("Property list must contain a dictionary");
    return std::move(*top);
}

Result<std::string> plist_bytes(const formats::plist::Dictionary& dictionary) {
    auto text = xml(dictionary);
    if (!text) return invalid(std::move(text.error()));
    return std::move(*text);
}

Status write_plist(const std::string& path, const formats::plist::Dictionary& dictionary) {
    // Encoded before the file is touched, so a writer failure leaves an existing file whole.
    auto failed = [&](const std::string& reason) {
        return invalid(fmt::format("Could not write {}: {}", formats::utf8::lossy(path), reason));
    };
    auto text = xml(dictionary);
    if (!text) return failed(text.error());
    auto written = write_whole(path, *text);
    if (!written) return failed(written.error().detail());
    return {};
}

}  // namespace package::macos::replacement
