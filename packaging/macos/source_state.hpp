#pragma once
#include <string>

#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"

namespace package::macos {

// The git state of a checkout. Builds compare the state before and after to prove the
// source did not move.
struct SourceState {
    std::string commit;  // 40 hex digits, in the case git printed
    std::string status;  // porcelain status, trimmed; empty when clean

    bool clean() const { return status.empty(); }
    bool operator==(const SourceState&) const = default;
};

// Asks git (through the host) for the status, then the commit, of the checkout at `root`.
Result<SourceState> source_state(Host& host, const std::string& root);

}  // namespace package::macos
