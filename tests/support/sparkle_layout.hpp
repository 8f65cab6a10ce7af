#pragma once
#include <string>
#include <vector>

namespace package::testing {

// The identity that the pinned update framework's Info.plist carries.
extern const std::string SPARKLE_IDENTITY_PLIST;

// The framework's five executables, relative to the framework, the framework's own binary first.
extern const std::vector<std::string> SPARKLE_EXECUTABLES;

// Lays out a framework at `root` as the pinned release holds it, each executable holding `bytes`.
void lay_sparkle_framework(const std::string& root, const std::string& bytes);

}  // namespace package::testing
