// The default Mach-O answers of a host, through otool and lipo.
#include "packaging/macos/host.hpp"

namespace package::macos {

namespace {
std::unexpected<PackageError> unavailable() {
    return invalid("Mach-O inspection through otool and lipo is not available in this build");
}
}  // namespace

Result<LoadMetadata> Host::load_metadata(const std::string&, std::optional<Architecture>) { return unavailable(); }
Result<std::vector<MacVersion>> Host::deployment_minima(const std::string&) { return unavailable(); }
Status Host::verify_executable(const std::string&) { return unavailable(); }
Status Host::verify_architectures(const std::string&, const std::vector<Architecture>&) { return unavailable(); }

}  // namespace package::macos
