#pragma once
// Stand-ins for the steps of neighbouring components that this build does not carry yet. Each
// fails with "... is not available in this build"; the component's own header replaces it.
#include <string>

#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"

namespace package::macos {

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

}  // namespace package::macos
