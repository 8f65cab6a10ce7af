#pragma once
// The installer's restricted host: allow-listed system programs only, always with a clean
// environment and LANG=C, and Mach-O questions answered from the file itself, never by a tool.
#include <optional>
#include <string>
#include <vector>

#include "packaging/macos/host.hpp"

namespace package::macos::installer {

class RuntimeHost : public Host {
public:
    // Lends the wrapped host (a SystemHost, or another RuntimeHost) for the life of this one.
    explicit RuntimeHost(Host& host) : host_(host) {}

    Result<std::string> run(Invocation invocation) override;
    Result<LoadMetadata> load_metadata(const std::string& path, std::optional<Architecture> architecture) override;
    Result<std::vector<MacVersion>> deployment_minima(const std::string& path) override;
    Status verify_executable(const std::string& path) override;
    Status verify_architectures(const std::string& path, const std::vector<Architecture>& expected) override;

private:
    Host& host_;
};

}  // namespace package::macos::installer
