#pragma once
#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packaging/macos/host.hpp"

// The restricted command runs every subsystem may use: the installer's allow-list, which the
// idleness check applies to its own commands too, and the bounded runner of the two origin
// inspections, which the system host offers every command first. They keep the installer's
// names; install/installer_origin builds its origin checks on them.
namespace package::macos::installer {

// The eight system programs the installer may run, in order.
extern const std::vector<std::string_view> ALLOWED_PROGRAMS;

// Refuses any command outside the allow-list, not clean, or with an override other than LANG.
Status command_allowed(const Invocation& invocation);

namespace origin {

// Numbers every attempt to create an inspection directory, across the process.
extern std::atomic<std::uint64_t> NEXT;

// When the invocation is one of the two origin inspections, runs it under its limits and gives
// its answer; otherwise nothing, and the caller runs it its ordinary way.
std::optional<Result<std::string>> run_origin_command(const Invocation& invocation);

// Runs an invocation with its outputs written to private files and measured while it runs.
Result<std::string> bounded(const Invocation& invocation, unsigned seconds, std::uint64_t byte_limit);

// A path printed by or handed to an inspection: absolute, at most 4,096 bytes, no control characters.
Result<std::string> absolute_path(std::string_view text);

}  // namespace origin
}  // namespace package::macos::installer
