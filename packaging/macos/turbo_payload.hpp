#pragma once
// The optional Zadar helper payload of an app bundle, as the architecture-scope check sees it.
#include <string>

#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/runtime_closure.hpp"

namespace package::macos::turbo_payload {

// The canonical paths of the bundle's Zadar helper executables: empty for a bundle without the
// payload. A payload without its signed inventory is refused. This build cannot audit a
// present payload yet and refuses it rather than pass it unproved.
Result<PathSet> verify_bundle(Host& host, const std::string& bundle);

}  // namespace package::macos::turbo_payload
