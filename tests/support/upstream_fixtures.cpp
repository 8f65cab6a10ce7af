#include "tests/support/upstream_fixtures.hpp"

#include <filesystem>

namespace package::testing {

namespace {

constexpr std::string_view UPSTREAM = "file:///var/lib/vesk-simulated/root/upstream/";

}  // namespace

std::string argument_after(const Invocation& invocation, std::string_view option) {
    const auto& arguments = invocation.arguments;
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == option) return arguments[i + 1];
    return {};
}

std::string fixture_path(const std::string& relative) {
    return std::string(VESK_SOURCE_DIR) + "/simulated-mac/fixtures/" + relative;
}

void copy_fixture(const std::string& relative, const std::string& destination) {
    std::filesystem::create_directories(std::filesystem::path(destination).parent_path());
    std::filesystem::copy(fixture_path(relative), destination,
                          std::filesystem::copy_options::recursive | std::filesystem::copy_options::copy_symlinks);
}

std::string upstream_fixture(std::string_view url) {
    if (!url.starts_with(UPSTREAM)) return {};
    return fixture_path("upstream/" + std::string(url.substr(UPSTREAM.size())));
}

std::string published_upstream(const std::string& root, std::string_view url) {
    if (!url.starts_with(UPSTREAM)) return {};
    return root + "/upstream/" + std::string(url.substr(UPSTREAM.size()));
}

void publish_upstream(const std::string& root) { copy_fixture("upstream", root + "/upstream"); }

void serve_upstream(ScriptedHost& host) {
    host.on("/usr/bin/curl", std::nullopt, [](const Invocation& invocation) -> Result<std::string> {
        const std::string source = upstream_fixture(invocation.arguments.back());
        std::error_code error;
        if (source.empty() ||
            !std::filesystem::copy_file(source, argument_after(invocation, "--output"),
                                        std::filesystem::copy_options::overwrite_existing, error))
            return std::unexpected(PackageError::command("/usr/bin/curl", "exit status: 37: "));
        return std::string();
    });
}

}  // namespace package::testing
