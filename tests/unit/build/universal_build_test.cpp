// The proofs of the explicit builds and the installer executable's dependency check.
#include <gtest/gtest.h>

#include "packaging/macos/build/universal_build.hpp"
#include "packaging/settings.hpp"
#include "tests/support/macho_fixtures.hpp"
#include "tests/support/scripted_host.hpp"

namespace package::macos::universal {
namespace {

using Json = nlohmann::json;
using testing::macho_fixture;

// Each row gives the arguments that `macho_fixture` turns into a test binary and the architectures
// the check is told to expect. An empty `message` means the check must succeed. Any other text
// must equal the whole `invalid` error.
struct DependencyCase {
    std::string name;
    std::vector<std::string> fixture;
    std::vector<Architecture> expected;
    std::string message;  // empty: accepted
};

class InstallerDependencies : public ::testing::TestWithParam<DependencyCase> {};

// A row that should pass streams the error text into the failure message, so a wrong refusal shows
// its sentence.
TEST_P(InstallerDependencies, OnlySystemExecutablesForMacOS14) {
    const DependencyCase& c = GetParam();
    auto checked = verify_installer_dependencies(macho_fixture(c.fixture), c.expected);
    if (c.message.empty()) EXPECT_TRUE(checked) << checked.error().text();
    else EXPECT_EQ(checked.error(), PackageError::invalid(c.message));
}

// These are shared expectations for the table below. The same two refusal sentences are reused by
// several rows, so those rows differ only in their input.
const std::vector<Architecture> ARM = {Architecture::arm64};
const std::vector<Architecture> BOTH = {Architecture::arm64, Architecture::x86_64};
const std::string SLICES = "Installer helper has unexpected architecture slices";
const std::string LIBRARIES = "Installer helper must use only macOS system runtime libraries";
// Minimum OS 13.0 is accepted and 14.1 is refused, so 14.0 is the ceiling. The slice set must
// match the expected list exactly: one slice for two, Intel for arm64, and two for one are all
// refused. A dylib kind, a library under /opt/homebrew and an `@executable_path` rpath are
// refused, while the rpath /usr/lib/swift is accepted. The last argument names each test after its
// row, so names must stay unique identifiers.
INSTANTIATE_TEST_SUITE_P(
    Table, InstallerDependencies,
    ::testing::Values(
        DependencyCase{"arm64", {"--arch", "arm64"}, ARM, ""},
        DependencyCase{"universal", {"--arch", "arm64", "--arch", "x86_64"}, BOTH, ""},
        DependencyCase{"older_minimum", {"--arch", "arm64", "--minos", "13.0"}, ARM, ""},
        DependencyCase{"newer_minimum", {"--arch", "arm64", "--minos", "14.1"}, ARM,
                       "Installer helper requires macOS newer than 14.0"},
        DependencyCase{"one_slice_for_two", {"--arch", "arm64"}, BOTH, SLICES},
        DependencyCase{"intel_for_arm", {"--arch", "x86_64"}, ARM, SLICES},
        DependencyCase{"two_for_one", {"--arch", "arm64", "--arch", "x86_64"}, ARM, SLICES},
        DependencyCase{"library", {"--arch", "arm64", "--kind", "dylib"}, ARM,
                       "Installer helper must contain only executable slices"},
        DependencyCase{"homebrew", {"--arch", "arm64", "--dylib", "/opt/homebrew/lib/libintl.8.dylib"}, ARM, LIBRARIES},
        DependencyCase{"relative_rpath", {"--arch", "arm64", "--rpath", "@executable_path/../Frameworks"}, ARM,
                       LIBRARIES},
        DependencyCase{"system_rpath", {"--arch", "arm64", "--rpath", "/usr/lib/swift"}, ARM, ""}),
    [](const auto& info) { return info.param.name; });

const std::string COMMIT = "0123456789abcdef0123456789abcdef01234567";
const std::string TREE = "89abcdef0123456789abcdef0123456789abcdef";

// This is the accepted record. It has exactly five keys, and they match COMMIT, TREE, x86_64, a
// non-release profile and a clean checkout, which are the arguments the test passes to `proof`.
Json provenance() {
    return {{"architecture", "x86_64"}, {"clean", true}, {"commit", COMMIT}, {"release", false}, {"tree", TREE}};
}

TEST(Proof, AcceptsExactlyTheCleanSourceProfileAndArchitecture) {
    EXPECT_TRUE(proof(provenance(), COMMIT, TREE, Architecture::x86_64, false));
    const std::string differs = "Compiled slice provenance differs from the exact clean source, profile or architecture";
    std::vector<Json> refused;
    // Each pair changes or adds one key in a fresh copy. An extra sixth key, the string "false"
    // where a boolean belongs, the other profile, an unclean tree, another architecture, another
    // commit and a null tree all get the same sentence. So both the key set and the JSON types
    // must match exactly.
    for (const auto& [key, value] : std::vector<std::pair<std::string, Json>>{
             {"sixth", 1}, {"release", "false"}, {"release", true}, {"clean", false}, {"architecture", "arm64"},
             {"commit", std::string(40, 'f')}, {"tree", nullptr}}) {
        Json changed = provenance();
        changed[key] = value;
        EXPECT_EQ(proof(changed, COMMIT, TREE, Architecture::x86_64, false).error().text(), differs) << key;
    }
    // A missing key and a symbolic commit such as "HEAD" are refused too; only their failure is
    // checked, not their text.
    Json missing = provenance();
    missing.erase("clean");
    EXPECT_FALSE(proof(missing, COMMIT, TREE, Architecture::x86_64, false));
    EXPECT_FALSE(proof(provenance(), "HEAD", TREE, Architecture::x86_64, false));
}

TEST(ExecutableProof, RunsUnderTheArchitectureAndReadsOneJsonValue) {
    testing::ScriptedHost host;
    // The binary is started through /usr/bin/arch with the architecture flag, so the chosen slice
    // is the one that runs. Surrounding whitespace and the trailing newline around the JSON are
    // accepted.
    host.answer("/usr/bin/arch", {"-x86_64", "/b/vesk", "--app-provenance"}, " {\"a\":1}\n");
    host.answer("/usr/bin/arch", {"-arm64", "/b/vesk", "--app-provenance"}, "");
    EXPECT_EQ(*executable_proof(host, "/b/vesk", Architecture::x86_64, "--app-provenance"), Json({{"a", 1}}));
    // The first recorded run is the x86_64 one, and it must use a clean environment.
    EXPECT_TRUE(host.recorded()[0].clean_environment);
    // Empty output is not a JSON value, so the call is refused with the "Invalid compiled
    // provenance: " prefix.
    auto empty = executable_proof(host, "/b/vesk", Architecture::arm64, "--app-provenance");
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().text().starts_with("Invalid compiled provenance: ")) << empty.error().text();
}

TEST(SourceTree, IsFortyHexDigitsAsGitPrintedThem) {
    testing::ScriptedHost host;
    // The output is trimmed but its case is kept: the uppercase digits come back exactly as git
    // printed them.
    host.answer("git", {"-C", "/r", "rev-parse", "--verify", "HEAD^{tree}"}, "  89ABCDEF0123456789abcdef0123456789abcdef\n");
    EXPECT_EQ(*source_tree(host, "/r"), "89ABCDEF0123456789abcdef0123456789abcdef");
    testing::ScriptedHost other;
    // Output that echoes the ref instead of forty hex digits is refused as unavailable.
    other.answer("git", {"-C", "/r", "rev-parse", "--verify", "HEAD^{tree}"}, "HEAD^{tree}\n");
    EXPECT_EQ(source_tree(other, "/r").error().text(), "Source tree is unavailable");
}

TEST(SliceSettings, KeepOnlyWhatASliceBuildNeeds) {
    BuildSettings settings;
    settings.target = "/t";
    settings.ort_input = "/ort.json";
    settings.developer_id = std::string(40, 'A');
    settings.release = true;
    settings.launch = true;
    settings.update_inputs.account = "team-updates";
    settings.update_inputs.token = "token";
    // The slice target nests under replacement-slices/ plus the target triple. ORT input and the
    // release profile carry over. Developer ID and launch are dropped, and the architecture is set
    // from the argument.
    const BuildSettings slice = slice_settings(settings, Architecture::x86_64);
    EXPECT_EQ(slice.target, "/t/replacement-slices/x86_64-apple-darwin");
    EXPECT_EQ(slice.ort_input, "/ort.json");
    EXPECT_FALSE(slice.developer_id);
    EXPECT_TRUE(slice.release);
    EXPECT_FALSE(slice.launch);
    EXPECT_EQ(slice.architecture, Architecture::x86_64);
    // The default inputs, not the caller's and not empty ones.
    EXPECT_EQ(slice.update_inputs.account, "vesk-rust-mac-updates");
    EXPECT_EQ(slice.update_inputs.public_key, settings::UPDATE_PUBLIC_KEY);
    EXPECT_FALSE(slice.update_inputs.notes || slice.update_inputs.token || slice.update_inputs.home ||
                 slice.update_inputs.notary);
}

}  // namespace
}  // namespace package::macos::universal
