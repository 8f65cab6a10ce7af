#pragma once
#include <expected>
#include <optional>
#include <string>

#include "packaging/macos/error.hpp"

// The quarantine attribute that macOS puts on downloaded files. On Linux it lives in the user
// namespace of extended attributes.
namespace package::platform {

extern const char* const QUARANTINE_ATTRIBUTE;

// The attribute's value, or nothing when the file has none. Links are not followed.
std::expected<std::optional<std::string>, macos::IoError> quarantine(const std::string& path);
std::expected<void, macos::IoError> set_quarantine(const std::string& path, const std::string& value);
// Removing an absent attribute is not an error.
std::expected<void, macos::IoError> remove_quarantine(const std::string& path);

// The descriptor-based forms, for callers that walk by handle.
std::expected<std::optional<std::string>, macos::IoError> quarantine(int fd);
std::expected<void, macos::IoError> remove_quarantine(int fd);

}  // namespace package::platform
