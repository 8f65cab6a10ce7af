#include "tests/support/release_build.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "formats/plist.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/upstream_fixtures.hpp"
#include "tests/support/vesk_checkout.hpp"

namespace package::testing {

namespace {

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string plist_string(const formats::plist::Value& info, std::string_view key) {
    const formats::plist::Dictionary* top = info.as_dictionary();
    const formats::plist::Value* value = top ? top->find(key) : nullptr;
    return value && value->as_string() ? *value->as_string() : std::string();
}

Runner runner_of(const SimulatedMac& mac) {
    return [&mac](const std::vector<std::string>& command, const Environment& environment,
                  const std::string& directory) { return mac.run(command, environment, directory); };
}

}  // namespace

RunResult run_here(const std::vector<std::string>& command, const Environment& environment,
                   const std::string& directory) {
    std::vector<std::string> arguments = {"-i", "-C", directory, "--"};
    for (const auto& [name, value] : environment) arguments.push_back(name + "=" + value);
    arguments.insert(arguments.end(), command.begin(), command.end());
    macos::PreparedCommand prepared{"/usr/bin/env", std::move(arguments), {}};
    auto captured = macos::capture(prepared);
    if (!captured) return RunResult{-1, "", captured.error().text()};
    const int status = WIFEXITED(captured->status) ? WEXITSTATUS(captured->status) : 128 + WTERMSIG(captured->status);
    return RunResult{status, std::move(captured->standard_output), std::move(captured->standard_error)};
}

Environment environment_here() {
    Environment environment{{"PATH", std::string(macos::CLEAN_PATH)}};
    for (const char* name : {"HOME", "TMPDIR", "VESK_SIMULATED_ROOT"})
        if (const char* value = std::getenv(name)) environment.emplace_back(name, value);
    return environment;
}

std::string developer_id(const std::string& root, const std::string& kit) {
    const std::string command = "/bin/bash '" + std::string(VESK_SOURCE_DIR) +
                                "/simulated-mac/fixtures/signing/make-signing-kit' '" + kit + "' '" + root +
                                "' >/dev/null";
    EXPECT_EQ(std::system(command.c_str()), 0);
    return trimmed(read_file(kit + "/identities/developer-id.sha1"));
}

std::string developer_id(const SimulatedMac& mac, const std::string& kit) { return developer_id(mac.root(), kit); }

Release build_release(const Runner& run, const std::string& root, const Environment& base, const std::string& work,
                      bool direct_distribution) {
    publish_upstream(root);
    const std::string checkout = vesk_checkout(work + "/vesk");
    Environment environment = base;
    environment.emplace_back("CARGO_TARGET_DIR", work + "/target");
    const std::string identity = developer_id(root, work + "/kit");
    environment.emplace_back("VESK_MAC_DEVELOPER_ID", identity);
    if (direct_distribution) {
        environment.emplace_back("VESK_MAC_SIGNING_IDENTITY", identity);
        environment.emplace_back("VESK_MAC_PROVISIONING_PROFILE", work + "/kit/profiles/distribution.provisionprofile");
        environment.emplace_back("VESK_MAC_ENTITLEMENTS", work + "/kit/entitlements/app.entitlements");
    }
    const std::string package = VESK_PACKAGE_BINARY;
    RunResult notices = run({package, "--notices"}, environment, checkout);
    EXPECT_EQ(notices.status, 0) << notices.describe();
    RunResult built = run({package, "--build", "--release"}, environment, checkout);
    EXPECT_EQ(built.status, 0) << built.describe();
    if (built.status != 0) return {};
    Release release;
    release.bundle = trimmed(built.standard_output);
    auto info = formats::plist::parse(read_file(release.bundle + "/Contents/Info.plist"));
    EXPECT_TRUE(info) << info.error();
    if (!info) return {};
    release.version = plist_string(*info, "CFBundleShortVersionString");
    release.build = plist_string(*info, "CFBundleVersion");
    release.commit = plist_string(*info, "VeskSourceCommit");
    release.tree = plist_string(*info, "VeskSourceTree");
    return release;
}

Release build_release(const SimulatedMac& mac) { return build_release(runner_of(mac), mac.root(), mac.environment(), mac.work()); }

}  // namespace package::testing
