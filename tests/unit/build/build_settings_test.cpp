/*
 * Tests how Mac build settings are parsed from command words and environment variables, and in
 * what order the checks run. build_arguments first accepts exactly one of four word lists and
 * reports usage before reading any variable. It then checks, in a fixed order, runtime overrides,
 * the Intel ONNX input, signing, Developer ID, the update feed, the target directory and notary
 * inputs, and only the first failing step is reported. release_arguments may ask the Keychain
 * through the security tool, before the override check, and only when no Developer ID is
 * configured. replacement_settings wraps a lookup so that most of the VESK_ variables are hidden
 * from it.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "formats/digest.hpp"
#include "packaging/macos/build/build_settings.hpp"
#include "packaging/settings.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/scripted_lookup.hpp"

namespace package::macos {
namespace {

using testing::lookup_of;
using testing::ScriptedHost;
using testing::ScriptedLookup;
using testing::Variables;

// The default target directory is keyed by the SHA-256 hex of this root.
const std::string ROOT = "/work/vesk";
// The uppercase form is the one the settings store. A lowercase certificate digest is accepted and
// comes back as this value.
const std::string SHA1 = "0123456789ABCDEF0123456789ABCDEF01234567";
const std::string SHA1_LOWER = "0123456789abcdef0123456789abcdef01234567";
// HOME is required; without it build_arguments fails with a named error.
const Variables BASE{{"HOME", "/Users/dev"}};

Variables with(const Variables& more) { return testing::merged(BASE, more); }

std::string override_refusal(std::string_view name) {
    return fmt::format("Unset {} before building the Mac app; ambient ONNX runtime overrides are not qualified", name);
}

std::string stable_feed() {
    return fmt::format("https://{}/mac-rust/updates/stable/appcast.xml", settings::RELEASE_HOST);
}

// The accepted flag lists are --build or --run, optionally followed by --release. Anything else is
// a usage error, including a different order, a change of case, an extra space, an =value suffix
// or an empty extra word.
struct GrammarCase {
    std::vector<std::string> words;
    bool accepted;
    bool release = false;
    bool launch = false;
};

class Grammar : public ::testing::TestWithParam<GrammarCase> {};

TEST_P(Grammar, FourListsOnly) {
    const GrammarCase& c = GetParam();
    auto settings = build_arguments(ROOT, c.words, lookup_of(BASE));
    if (!c.accepted) {
        ASSERT_FALSE(settings);
        EXPECT_EQ(settings.error(), PackageError::usage());
        return;
    }
    ASSERT_TRUE(settings) << settings.error().text();
    EXPECT_EQ(settings->release, c.release);
    EXPECT_EQ(settings->launch, c.launch);
    // These word lists never set an architecture.
    EXPECT_FALSE(settings->architecture);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Grammar,
    ::testing::Values(GrammarCase{{"--build"}, true, false, false}, GrammarCase{{"--build", "--release"}, true, true, false},
                      GrammarCase{{"--run"}, true, false, true}, GrammarCase{{"--run", "--release"}, true, true, true},
                      GrammarCase{{}, false}, GrammarCase{{"--release"}, false},
                      GrammarCase{{"--release", "--build"}, false}, GrammarCase{{"--build", "--release", "--run"}, false},
                      GrammarCase{{"--build", "--debug"}, false}, GrammarCase{{"--BUILD"}, false},
                      GrammarCase{{"--build "}, false}, GrammarCase{{"--build=1"}, false},
                      GrammarCase{{"--bu\xffild"}, false}, GrammarCase{{"--build", ""}, false}));

// ScriptedLookup records every variable asked for. An empty record proves the words were rejected
// before the environment was read.
TEST(Grammar, UsageComesBeforeEveryLookup) {
    ScriptedLookup scripted{with({{"ORT_LIB_PATH", "/x"}})};
    EXPECT_EQ(build_arguments(ROOT, {"--release"}, scripted.lookup()).error(), PackageError::usage());
    EXPECT_TRUE(scripted.asked->empty());
}

// An empty refused value means the variables pass the override check.
struct OverrideCase {
    Variables variables;
    std::string refused;  // empty: passes
};

class NativeRuntime : public ::testing::TestWithParam<OverrideCase> {};

TEST_P(NativeRuntime, FirstOverrideInTableOrderIsNamed) {
    auto checked = native_runtime_environment(lookup_of(GetParam().variables));
    if (GetParam().refused.empty()) {
        EXPECT_TRUE(checked);
    } else {
        ASSERT_FALSE(checked);
        EXPECT_EQ(checked.error(), PackageError::invalid(override_refusal(GetParam().refused)));
    }
}

// Emptiness is judged per variable. An empty ORT_CXX_STDLIB passes, but an empty DOCS_RS or
// ORT_DYLIB_PATH is refused. When two are set, the one earlier in the table is named, so
// ORT_LIB_PATH and CXXSTDLIB both come before ORT_DYLIB_PATH. Unlisted names such as ORT_OTHER
// pass.
INSTANTIATE_TEST_SUITE_P(
    Table, NativeRuntime,
    ::testing::Values(OverrideCase{{}, ""}, OverrideCase{{{"ORT_CXX_STDLIB", ""}}, ""},
                      OverrideCase{{{"ORT_CXX_STDLIB", "c++"}}, "ORT_CXX_STDLIB"},
                      OverrideCase{{{"DOCS_RS", ""}}, "DOCS_RS"},
                      OverrideCase{{{"ORT_DYLIB_PATH", "/a"}, {"ORT_LIB_PATH", "/b"}}, "ORT_LIB_PATH"},
                      OverrideCase{{{"ORT_DYLIB_PATH", "/a"}, {"CXXSTDLIB", "c++"}}, "CXXSTDLIB"},
                      OverrideCase{{{"ORT_CUDA_VERSION", "12"}}, "ORT_CUDA_VERSION"},
                      OverrideCase{{{"ORT_LIB_LOCATION", "x"}}, "ORT_LIB_LOCATION"},
                      OverrideCase{{{"ORT_LIB_PROFILE", "x"}}, "ORT_LIB_PROFILE"},
                      OverrideCase{{{"ORT_VCPKG_TARGET", "x"}}, "ORT_VCPKG_TARGET"},
                      OverrideCase{{{"ORT_PREFER_DYNAMIC_LINK", "1"}}, "ORT_PREFER_DYNAMIC_LINK"},
                      OverrideCase{{{"ORT_IOS_XCFWK_PATH", "x"}}, "ORT_IOS_XCFWK_PATH"},
                      OverrideCase{{{"ORT_IOS_XCFWK_LOCATION", "x"}}, "ORT_IOS_XCFWK_LOCATION"},
                      OverrideCase{{{"ORT_EXT_IOS_XCFWK_PATH", "x"}}, "ORT_EXT_IOS_XCFWK_PATH"},
                      OverrideCase{{{"ORT_EXT_IOS_XCFWK_LOCATION", "x"}}, "ORT_EXT_IOS_XCFWK_LOCATION"},
                      OverrideCase{{{"ORT_DYLIB_PATH", ""}}, "ORT_DYLIB_PATH"},
                      OverrideCase{{{"ORT_OTHER", "x"}}, ""}));

// Each row: the variables beyond HOME and the error of a plain --build (empty: it succeeds).
struct StepCase {
    std::string name;
    Variables variables;
    std::string error;
};

// gtest prints each parameter by its row name instead of its bytes. The same name also labels the
// instantiated test.
void PrintTo(const StepCase& c, std::ostream* out) { *out << c.name; }

class BuildSteps : public ::testing::TestWithParam<StepCase> {};

TEST_P(BuildSteps, FirstFailingStepDecides) {
    auto settings = build_arguments(ROOT, {"--build"}, lookup_of(with(GetParam().variables)));
    if (GetParam().error.empty()) {
        EXPECT_TRUE(settings) << settings.error().text();
    } else {
        ASSERT_FALSE(settings);
        EXPECT_EQ(settings.error().text(), GetParam().error);
    }
}

const std::string ORT_REFUSAL = "Qualified Intel ONNX input requires an absolute normal UTF-8 path";
const std::string SAME_CERTIFICATE = "Provisioned and Developer ID signing must use the same certificate";
const std::string FEED_NEEDS_ID =
    "VESK_MAC_UPDATE_FEED applies to Developer ID builds; set VESK_MAC_DEVELOPER_ID";
const std::string NOTARY_COMBINATION =
    "Set VESK_NOTARY_KEY, VESK_NOTARY_KEY_ID and VESK_NOTARY_ISSUER together, or VESK_NOTARY_PROFILE alone";
const Variables PROVISIONED{{"VESK_MAC_SIGNING_IDENTITY", SHA1},
                            {"VESK_MAC_PROVISIONING_PROFILE", "/p/profile"},
                            {"VESK_MAC_ENTITLEMENTS", "/p/entitlements"}};

// Rows set two variables that fail at different steps to fix their order: override before ORT
// input, ORT input before signing, signing before Developer ID, certificate match before feed,
// feed before target, target before notary. An incomplete signing set (entitlements alone) fails
// on VESK_MAC_SIGNING_IDENTITY. Certificates are compared without regard to case. The feed needs a
// Developer ID even when the feed is empty.
INSTANTIATE_TEST_SUITE_P(
    Table, BuildSteps,
    ::testing::Values(
        StepCase{"plain", {}, ""},
        StepCase{"override_before_ort_input", {{"ORT_LIB_PATH", "/x"}, {"VESK_ORT_INTEL_INPUT", "relative"}},
                 override_refusal("ORT_LIB_PATH")},
        StepCase{"bad_ort_input", {{"VESK_ORT_INTEL_INPUT", "relative"}}, ORT_REFUSAL},
        StepCase{"ort_input_before_signing", testing::merged({{"VESK_ORT_INTEL_INPUT", ""}}, {{"VESK_MAC_ENTITLEMENTS", "/e"}}),
                 ORT_REFUSAL},
        StepCase{"signing_before_developer_id",
                 {{"VESK_MAC_ENTITLEMENTS", "/e"}, {"VESK_MAC_DEVELOPER_ID", "short"}},
                 "VESK_MAC_SIGNING_IDENTITY must be the exact 40-digit certificate SHA-1"},
        StepCase{"bad_developer_id", {{"VESK_MAC_DEVELOPER_ID", "short"}},
                 "VESK_MAC_DEVELOPER_ID must be the exact 40-digit certificate SHA-1"},
        StepCase{"empty_developer_id", {{"VESK_MAC_DEVELOPER_ID", ""}},
                 "VESK_MAC_DEVELOPER_ID must be the exact 40-digit certificate SHA-1"},
        StepCase{"different_certificates", testing::merged(PROVISIONED, {{"VESK_MAC_DEVELOPER_ID", std::string(40, 'A')}}),
                 SAME_CERTIFICATE},
        StepCase{"same_certificate_any_case", testing::merged(PROVISIONED, {{"VESK_MAC_DEVELOPER_ID", SHA1_LOWER}}), ""},
        StepCase{"certificates_before_feed",
                 testing::merged(PROVISIONED, {{"VESK_MAC_DEVELOPER_ID", std::string(40, 'A')}, {"VESK_MAC_UPDATE_FEED", "x"}}),
                 SAME_CERTIFICATE},
        StepCase{"empty_feed_without_developer_id", {{"VESK_MAC_UPDATE_FEED", ""}}, FEED_NEEDS_ID},
        StepCase{"feed_without_developer_id", {{"VESK_MAC_UPDATE_FEED", "https://x"}}, FEED_NEEDS_ID},
        StepCase{"malformed_feed", {{"VESK_MAC_DEVELOPER_ID", SHA1}, {"VESK_MAC_UPDATE_FEED", "https://x"}},
                 fmt::format("VESK_MAC_UPDATE_FEED must be https://{}/mac-rust/updates/stable/appcast.xml or a "
                             "qa-<name> channel there",
                             settings::RELEASE_HOST)},
        StepCase{"feed_before_target", {{"VESK_MAC_UPDATE_FEED", ""}, {"CARGO_TARGET_DIR", "relative"}}, FEED_NEEDS_ID},
        StepCase{"relative_target", {{"CARGO_TARGET_DIR", "relative"}},
                 "CARGO_TARGET_DIR must be an absolute UTF-8 path without parent traversal"},
        StepCase{"empty_target", {{"CARGO_TARGET_DIR", ""}},
                 "CARGO_TARGET_DIR must be an absolute UTF-8 path without parent traversal"},
        StepCase{"target_before_inputs", {{"CARGO_TARGET_DIR", ""}, {"VESK_NOTARY_KEY_ID", "A"}},
                 "CARGO_TARGET_DIR must be an absolute UTF-8 path without parent traversal"},
        StepCase{"one_notary_variable", {{"VESK_NOTARY_KEY_ID", "A"}}, NOTARY_COMBINATION}),
    [](const auto& info) { return info.param.name; });

// An empty lookup has no HOME, and that is reported before any target path is derived.
TEST(BuildArguments, MissingHomeIsNamed) {
    auto settings = build_arguments(ROOT, {"--build"}, lookup_of({}));
    EXPECT_EQ(settings.error(), PackageError::invalid("Set HOME to an absolute path before building the Mac app"));
}

TEST(BuildArguments, PlainBuildRecord) {
    auto settings = build_arguments(ROOT, {"--build"}, lookup_of(BASE));
    ASSERT_TRUE(settings);
    // With no CARGO_TARGET_DIR, the target is a cache directory under HOME named by the root's
    // hash. A debug build lands in <target>/macos/debug/Vesk.app.
    EXPECT_EQ(settings->target, "/Users/dev/Library/Caches/Vesk/Build/" + formats::digest::sha256_hex(ROOT));
    EXPECT_FALSE(settings->ort_input);
    EXPECT_FALSE(settings->signing);
    EXPECT_FALSE(settings->developer_id);
    EXPECT_FALSE(settings->update_feed);
    update_release::Inputs expected = update_release::Inputs::default_inputs();
    expected.home = "/Users/dev";
    EXPECT_EQ(settings->update_inputs, expected);
    EXPECT_EQ(settings->destination(), settings->target + "/macos/debug/Vesk.app");
    EXPECT_EQ(settings->bundle_directory(), settings->target + "/macos/debug");
}

// The lowercase Developer ID is stored uppercase and brings the stable feed by default.
// CARGO_TARGET_DIR is kept verbatim, so "/./" is not normalised away, and a release build uses
// macos/release.
TEST(BuildArguments, DeveloperIdCarriesTheDefaultFeed) {
    auto settings = build_arguments(ROOT, {"--build", "--release"},
                                    lookup_of(with({{"VESK_MAC_DEVELOPER_ID", SHA1_LOWER},
                                                    {"CARGO_TARGET_DIR", "/out/./target"},
                                                    {"VESK_ORT_INTEL_INPUT", "/inputs/ort.json"}})));
    ASSERT_TRUE(settings) << settings.error().text();
    EXPECT_EQ(settings->developer_id, SHA1);
    ASSERT_TRUE(settings->update_feed);
    EXPECT_EQ(settings->update_feed->url(), stable_feed());
    EXPECT_EQ(settings->target, "/out/./target");
    EXPECT_EQ(settings->ort_input, "/inputs/ort.json");
    EXPECT_EQ(settings->destination(), "/out/./target/macos/release/Vesk.app");
    EXPECT_EQ(settings->bundle_directory(), "/out/./target/macos/release");
}

// A complete provisioned set gives a signing identity but no Developer ID.
TEST(BuildArguments, ProvisionedSigningIsCarried) {
    auto settings = build_arguments(ROOT, {"--run"}, lookup_of(with(PROVISIONED)));
    ASSERT_TRUE(settings && settings->signing);
    EXPECT_EQ(settings->signing->identity, SHA1);
    EXPECT_FALSE(settings->developer_id);
}

// The wrapped lookup hides the signing, Developer ID, feed, notary and account variables, so their
// bad values cause no error. VESK_ORT_INTEL_INPUT still passes through and is validated. The
// account falls back to its default, while the token and HOME are taken from the environment.
TEST(ReplacementLookup, HidesTheVeskFamilyButTheIntelInput) {
    Variables environment = with({{"VESK_MAC_SIGNING_IDENTITY", "bad"},
                                  {"VESK_MAC_DEVELOPER_ID", "bad"},
                                  {"VESK_MAC_UPDATE_FEED", "bad"},
                                  {"VESK_NOTARY_KEY_ID", "A"},
                                  {"VESK_SPARKLE_ACCOUNT", "a b"},
                                  {"VESK_ORT_INTEL_INPUT", "/inputs/ort.json"},
                                  {"BLOB_READ_WRITE_TOKEN", std::string(settings::RELEASE_STORE_TOKEN_PREFIX)}});
    auto settings = build_arguments(ROOT, {"--build", "--release"},
                                    replacement::replacement_settings(lookup_of(environment)));
    ASSERT_TRUE(settings) << settings.error().text();
    EXPECT_FALSE(settings->signing);
    EXPECT_FALSE(settings->developer_id);
    EXPECT_FALSE(settings->update_feed);
    EXPECT_EQ(settings->ort_input, "/inputs/ort.json");
    EXPECT_EQ(settings->update_inputs.account, "vesk-rust-mac-updates");
    EXPECT_EQ(settings->update_inputs.token, std::string(settings::RELEASE_STORE_TOKEN_PREFIX));
    EXPECT_EQ(settings->update_inputs.home, "/Users/dev");

    environment["VESK_ORT_INTEL_INPUT"] = "relative";
    EXPECT_EQ(build_arguments(ROOT, {"--build"}, replacement::replacement_settings(lookup_of(environment))).error(),
              PackageError::invalid(ORT_REFUSAL));
}

// Arguments of the security call that lists valid code-signing identities.
const std::vector<std::string> FIND_IDENTITY{"find-identity", "-v", "-p", "codesigning"};

// The listed lowercase digest is taken from the Keychain line and stored uppercase.
// release_arguments always sets release, never launch, and uses the stable channel.
TEST(ReleaseArguments, KeychainIdentityPassesTheValueCheck) {
    ScriptedHost host;
    host.answer("/usr/bin/security", FIND_IDENTITY,
                "  1) " + SHA1_LOWER + " \"Developer ID Application: Vesk (ABCDE12345)\"\n");
    auto settings = release_arguments(host, ROOT, lookup_of(BASE));
    ASSERT_TRUE(settings) << settings.error().text();
    EXPECT_EQ(settings->developer_id, SHA1);
    EXPECT_TRUE(settings->release);
    EXPECT_FALSE(settings->launch);
    ASSERT_TRUE(settings->update_feed);
    EXPECT_EQ(settings->update_feed->channel(), "stable");
}

// The Keychain is asked before overrides are checked, so with no identity the Keychain error wins
// over ORT_LIB_PATH.
TEST(ReleaseArguments, KeychainFailureComesBeforeOverrides) {
    ScriptedHost host;
    host.answer("/usr/bin/security", FIND_IDENTITY, "     0 valid identities found\n");
    auto settings = release_arguments(host, ROOT, lookup_of(with({{"ORT_LIB_PATH", "/x"}})));
    EXPECT_EQ(settings.error(),
              PackageError::invalid("No Developer ID Application certificate is in the Keychain; install the release "
                                    "certificate or set VESK_MAC_DEVELOPER_ID"));
}

// A configured VESK_MAC_DEVELOPER_ID, even an empty and therefore invalid one, means security is
// never run.
TEST(ReleaseArguments, ConfiguredDeveloperIdNeverAsksTheKeychain) {
    ScriptedHost host;
    auto settings = release_arguments(host, ROOT, lookup_of(with({{"VESK_MAC_DEVELOPER_ID", SHA1}})));
    ASSERT_TRUE(settings) << settings.error().text();
    EXPECT_EQ(settings->developer_id, SHA1);
    auto empty = release_arguments(host, ROOT, lookup_of(with({{"VESK_MAC_DEVELOPER_ID", ""}})));
    EXPECT_EQ(empty.error(), PackageError::invalid("VESK_MAC_DEVELOPER_ID must be the exact 40-digit certificate SHA-1"));
    EXPECT_TRUE(host.recorded().empty());
}

// Even after the Developer ID is settled, the override check still runs and names DOCS_RS.
TEST(ReleaseArguments, OverridesAreStillRefusedAfterTheKeychain) {
    ScriptedHost host;
    auto settings = release_arguments(host, ROOT, lookup_of(with({{"VESK_MAC_DEVELOPER_ID", SHA1}, {"DOCS_RS", "1"}})));
    EXPECT_EQ(settings.error(), PackageError::invalid(override_refusal("DOCS_RS")));
}

}  // namespace
}  // namespace package::macos
