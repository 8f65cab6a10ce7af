#include "packaging/macos/pending_neighbours.hpp"

#include <fmt/format.h>

namespace package::macos {

namespace {

std::unexpected<PackageError> missing(std::string_view step) {
    return invalid(fmt::format("{} is not available in this build", step));
}

}  // namespace

Result<std::optional<PreparedSignature>> prepare_signing(Host&, const BuildSettings& settings) {
    if (!settings.signing && !settings.developer_id) return std::nullopt;
    return missing("Signing preparation");
}

std::vector<std::string> code_signing_arguments(const std::string& path, const std::string& identity, bool hardened) {
    std::vector<std::string> arguments{"--force", "--sign", identity};
    if (hardened) arguments.insert(arguments.end(), {"--options", "runtime", "--timestamp"});
    arguments.push_back(path);
    return arguments;
}

std::vector<std::string> app_signing_arguments(const std::string& path, const PreparedSignature*) {
    return code_signing_arguments(path, "-", false);
}

Status verify_login_capability(Host&, const std::string&) { return missing("The login-capability check"); }

Result<std::string> native_license_texts(Host&, const std::string&) { return missing("The native licence cache"); }
Status write_product_licenses(const std::string&, const Licenses&) { return missing("The licence folder"); }

Result<std::string> sparkle::distribution(Host&, const std::string&) { return missing("The update framework"); }
Status sparkle::embed(Host&, const std::string&, const std::string&, const std::string&) {
    return missing("The update framework");
}

Status verify_runtime_closure(Host&, const std::string&) { return missing("The runtime closure check"); }
Status verify_deployment(Host&, const std::string&) { return missing("The deployment check"); }
Status verify_deployment_with_optional(Host&, const std::string&, const PathSet&) {
    return missing("The deployment check");
}
Status verify_loaded_runtime(std::string_view, const std::string&) { return missing("The readiness check"); }

}  // namespace package::macos
