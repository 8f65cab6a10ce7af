#pragma once
// SystemHost over the simulated Mac's stand-ins without entering the simulated Mac: for unit
// tests that ask otool and lipo about real Mach-O fixtures.
#include <optional>
#include <string>

#include "packaging/macos/host.hpp"

namespace package::testing {

// The absolute /usr/bin/otool and /usr/bin/lipo of the default forms become the stand-ins of
// the same name, as under the simulated Mac's overlay; everything else runs as asked.
class StandInHost : public macos::Host {
public:
    macos::Result<std::string> run(macos::Invocation invocation) override;

private:
    macos::SystemHost system_;
};

// Puts the stand-ins first on PATH (bare "otool" resolves to them) for the guard's life.
class StandInPath {
public:
    StandInPath();
    ~StandInPath();
    StandInPath(const StandInPath&) = delete;
    StandInPath& operator=(const StandInPath&) = delete;

private:
    std::optional<std::string> saved_;
};

}  // namespace package::testing
