#pragma once
#include <string>
#include <string_view>

#include "formats/json.hpp"
#include "packaging/macos/error.hpp"

// The gates a replacement release passes before anything is built.
namespace package::macos::replacement {

// The tool's own provenance says it was built clean, in release mode, from this commit and tree
// (it becomes the installer helper of a direct release).
Status helper_provenance(const formats::json::Value& provenance, std::string_view source_commit,
                         std::string_view tree);

}  // namespace package::macos::replacement
