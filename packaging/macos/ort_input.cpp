/*
 * Checks the configured Intel ONNX Runtime input path, binds a prepared archive copy to one exact
 * build command, and proves the copy by digest. validate_invocation ends by calling verify, so
 * every accepted invocation hashes the copy again. build_with_pins runs any build that is not
 * x86_64 through the host with no receipt and refuses the x86_64 one. record_bundle_input refuses
 * every call.
 */
#include "packaging/macos/ort_input.hpp"

#include <algorithm>

#include "formats/digest.hpp"
#include "formats/utf8.hpp"
#include "packaging/macos/build_settings.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/source_state.hpp"

namespace package::macos::ort_input {

namespace {

// The one error for every command whose arguments or environment do not bind it to the Intel
// build.
std::unexpected<PackageError> unbound() {
    return invalid("Qualified ONNX input is bound only to the exact Intel build invocation");
}

}  // namespace

// An unset variable gives no path. A set value is returned unchanged once it passes both checks.
Result<std::optional<std::string>> configured(const std::optional<std::string>& value) {
    if (!value) return std::nullopt;
    // The shared configured-path rule, and no control character at all.
    if (!configured_path("VESK_ORT_INTEL_INPUT", value) || formats::utf8::has_control(*value))
        return invalid("Qualified Intel ONNX input requires an absolute normal UTF-8 path");
    return value;
}

Status Prepared::validate_invocation(const Invocation& invocation) const {
    const std::string& program = invocation.program;
    if (!formats::utf8::valid(program) || (program != "cargo" && program != "dx"))
        return invalid("Qualified input requires an application build command");
    const auto& arguments = invocation.arguments;
    // Cargo must start with "build", and dx with "bundle".
    const std::string first = program == "cargo" ? "build" : "bundle";
    if (arguments.empty() || arguments.front() != first) return unbound();
    if (std::find(arguments.begin(), arguments.end(), "--locked") == arguments.end()) return unbound();
    // Every "--target" is counted. "--target x86_64-apple-darwin --target aarch64-apple-darwin"
    // gives 2 targets, and a trailing "--target" gives no Intel target; both are refused.
    std::size_t targets = 0;
    std::size_t intel_targets = 0;
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] != "--target") continue;
        ++targets;
        if (i + 1 < arguments.size() && arguments[i + 1] == "x86_64-apple-darwin") ++intel_targets;
    }
    if (targets != 1 || intel_targets != 1) return unbound();
    const auto& overrides = invocation.environment;
    // The only environment override must be ORT_LIB_PATH, set to exactly the copy's path.
    if (overrides.size() != 1 || overrides[0].first != "ORT_LIB_PATH" || overrides[0].second != archive_copy_)
        return unbound();
    return verify();
}

Status Prepared::verify() const {
    // Hashes the whole file; an I/O failure is reported at the copy's path.
    auto digest = io_at(archive_copy_, formats::digest::file_sha256_hex(archive_copy_));
    if (!digest) return std::unexpected(digest.error());
    if (*digest != archive_sha256_) return invalid("Qualified Intel ONNX input copy changed");
    return {};
}

Result<std::optional<nlohmann::json>> build_with_pins(Host& host, const std::string&, const BuildSettings& settings,
                                                      Invocation invocation) {
    if (settings.architecture != Architecture::x86_64) {
        TRY(host.run(std::move(invocation)));
        return std::nullopt;
    }
    return invalid("The qualified Intel build is not available in this build");
}

Status record_bundle_input(const std::string&, const std::string&, const SourceState&, const nlohmann::json&) {
    return invalid("The Intel bundle input record is not available in this build");
}

}  // namespace package::macos::ort_input
