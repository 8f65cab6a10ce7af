#pragma once
#include <expected>
#include <string>

#include "packaging/macos/error.hpp"

// The Mac's exclusive and swapping renames. Linux has both as renameat2 flags.
namespace package::platform {

// Renames `from` to `to`, failing with EEXIST when `to` exists (RENAME_EXCL on the Mac).
std::expected<void, macos::IoError> rename_exclusive(int from_directory, const std::string& from,
                                                     int to_directory, const std::string& to);

// Atomically exchanges `a` and `b`, which must both exist (RENAME_SWAP on the Mac).
std::expected<void, macos::IoError> rename_swap(int a_directory, const std::string& a, int b_directory,
                                                const std::string& b);

}  // namespace package::platform
