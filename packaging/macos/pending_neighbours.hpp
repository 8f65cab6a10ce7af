#pragma once
// Stand-ins for the steps of neighbouring components that this build does not carry yet. Each
// fails with "... is not available in this build"; the component's own header replaces it.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "packaging/macos/build_settings.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"

namespace package::macos {

// Signing (not built yet): only the unsigned road prepares nothing.
struct PreparedSignature {};
Result<std::optional<PreparedSignature>> prepare_signing(Host& host, const BuildSettings& settings);
std::vector<std::string> code_signing_arguments(const std::string& path, const std::string& identity, bool hardened);
std::vector<std::string> app_signing_arguments(const std::string& path, const PreparedSignature* signing);
Status verify_login_capability(Host& host, const std::string& info_plist);

// Licences (not built yet).
struct Licenses {
    std::string native_directory;
    std::string crates;
    std::string root;
};
Result<std::string> native_license_texts(Host& host, const std::string& directory);
Status write_product_licenses(const std::string& bundle, const Licenses& licences);

// Update framework (not built yet).
namespace sparkle {
Result<std::string> distribution(Host& host, const std::string& target);
Status embed(Host& host, const std::string& distribution, const std::string& bundle, const std::string& identity);
}  // namespace sparkle

// Runtime closure (not built yet).
using PathSet = std::set<std::filesystem::path>;
Status verify_runtime_closure(Host& host, const std::string& bundle);
Status verify_deployment(Host& host, const std::string& bundle);
Status verify_deployment_with_optional(Host& host, const std::string& bundle, const PathSet& excused);
Status verify_loaded_runtime(std::string_view output, const std::string& bundle);

}  // namespace package::macos
