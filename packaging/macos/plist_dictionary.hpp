#pragma once
#include <string>
#include <string_view>

#include "formats/plist.hpp"
#include "packaging/macos/error.hpp"

// Info.plist and entitlements as dictionaries that keep their key order, written as XML. The
// replacement pipeline proves a staged Info.plist by reading and writing it again: the two
// writers agree, and a second round reproduces the bytes.
namespace package::macos::replacement {

// The top dictionary of a property list in any form (XML, binary, OpenStep text).
Result<formats::plist::Dictionary> dictionary(std::string_view bytes);

// The XML form of the dictionary.
Result<std::string> plist_bytes(const formats::plist::Dictionary& dictionary);

// The XML form of the dictionary, written to a file that is created or truncated.
Status write_plist(const std::string& path, const formats::plist::Dictionary& dictionary);

}  // namespace package::macos::replacement
