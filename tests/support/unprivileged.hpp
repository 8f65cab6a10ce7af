#pragma once
#include <functional>
#include <optional>
#include <string>

namespace package::testing {

// Runs `body` in a child process without privileges over this machine's files, so that file
// permissions bind even when the tests run as root (as CI does): a root caller's child enters a
// new user namespace that maps no one, an unprivileged caller's child runs as it is. Returns
// what `body` returned, or nothing when no such child could be made.
std::optional<std::string> unprivileged(const std::function<std::string()>& body);

}  // namespace package::testing
