#pragma once
#include <optional>
#include <string_view>
#include <vector>

#include "formats/plist.hpp"
#include "packaging/macos/error.hpp"

// The Info.plist contract of the replacement app, stamped over the dictionary the app build made.
// Setting a key keeps its place (or appends it); removing one moves the last entry into the hole.
namespace package::macos::replacement_metadata {

// A property-list array of the texts, in order.
formats::plist::Array strings(const std::vector<std::string_view>& texts);

// Stamps the contract for the store or the debug identity; any other identifier is refused
// before the dictionary is touched.
Status metadata(formats::plist::Dictionary& dictionary, std::string_view identifier, std::string_view version,
                std::string_view build);

// One imported document-type declaration.
formats::plist::Dictionary imported_type(std::string_view identifier, std::string_view description,
                                         const std::vector<std::string_view>& extensions,
                                         std::optional<std::string_view> mime_type);

// Which architectures the bundle prefers: arm64 alone, or arm64 then x86_64.
void architecture_scope(formats::plist::Dictionary& dictionary, bool universal);

}  // namespace package::macos::replacement_metadata
