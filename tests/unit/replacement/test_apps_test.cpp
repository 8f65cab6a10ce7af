/*
 * Unit tests for building the credential and permission fixture apps. A JSON manifest is read and
 * checked in stages: every member is read before it is judged, hash members before path members,
 * then the git checkout must be clean and at the stated commit and tree, then the output and build
 * directories must be new. Only then are directories made and the profile copied. The
 * `ScriptedHost` answers just the git queries, so a manifest that passes every rule fails at the
 * first unscripted tool, `security cms`. Further tests cover copying the fixture binary, which
 * profile entitlements authorize the app, the entitlement keys and the Info.plist key order.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "packaging/macos/replacement/test_apps.hpp"
#include "packaging/settings.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::test_app {
namespace {

using formats::plist::Array;
using formats::plist::Dictionary;
using testing::ScriptedHost;
using testing::TempDir;
using testing::write_file;

// Filler hashes of one repeated hex digit. COMMIT and TREE are what the scripted git reports, and
// SHA1 is only a well-formed certificate hash.
const std::string COMMIT(40, 'a');
const std::string TREE(40, 'b');
const std::string SHA1(40, 'c');
const std::string TEAM(settings::TEAM_IDENTIFIER);

// Uses `lstat`, so a dangling symlink still counts as present.
bool present(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// A checkout whose git answers the commit, the tree and a status; everything past the profile
// copy is unscripted, so a manifest that passes every rule ends at `security cms`.
class TestAppManifests : public ::testing::Test {
public:
    TempDir checkout;
    TempDir outside;
    ScriptedHost host;
    // The porcelain status git reports. Empty means a clean checkout, and any text makes it dirty.
    std::string status;

    TestAppManifests() {
        host.on("git", std::vector<std::string>{"-C", checkout.path(), "status", "--porcelain", "--untracked-files=normal"},
                [this](const Invocation&) -> Result<std::string> { return status; });
        // The answers end in a newline, which must be stripped before they can equal COMMIT and
        // TREE.
        host.answer("git", {"-C", checkout.path(), "rev-parse", "--verify", "HEAD"}, COMMIT + "\n");
        host.answer("git", {"-C", checkout.path(), "rev-parse", "HEAD^{tree}"}, TREE + "\n");
        // The profile lives outside the checkout, so the path checks accept it.
        write_file(outside / "profile", "profile bytes");
    }

    // Writes the manifest outside the checkout and runs `build`, giving "ok" or the error
    // sentence.
    std::string outcome(Kind kind, const std::string& text) {
        const std::string path = outside / "manifest.json";
        write_file(path, text);
        const Status result = build(kind, host, checkout.path(), path);
        return result ? "ok" : result.error().text();
    }

    // A manifest of the members given, the others good unless named with an empty value.
    std::string manifest(std::map<std::string, std::string> changes) const {
        // Defaults that pass every rule: hashes equal to the scripted git answers, and absolute
        // paths outside the checkout that do not exist yet.
        std::map<std::string, std::string> members{{"source_commit", COMMIT},          {"source_tree", TREE},
                                                   {"certificate_sha1", SHA1},         {"profile", outside / "profile"},
                                                   {"output_directory", outside / "out"}, {"build_directory", outside / "build"}};
        // A value of "-" drops the member from the JSON, while an empty string is written as "".
        for (auto& [key, value] : changes) members[key] = value;
        std::string text = "{";
        for (const auto& [key, value] : members)
            if (value != "-") text += (text.size() > 1 ? "," : "") + ("\"" + key + "\":\"" + value + "\"");
        return text + "}";
    }
};

// Only a manifest that clears every rule reaches this unscripted call, so its error marks success.
constexpr std::string_view PASSED = "/usr/bin/security: not scripted: /usr/bin/security cms";

// Each row expects its error sentence as a prefix. Pairs of rows fix the order of checks: a
// missing certificate_sha1 outranks an invalid commit, and a bad tree outranks a missing
// build_directory. Output and build paths are compared after normalising "./" and a trailing
// slash. The permission kind never reads build_directory.
TEST_F(TestAppManifests, EachRuleStopsTheCommandWithItsSentence) {
    const std::string hashes = "Fixture requires exact source, tree and certificate hashes";
    const std::string traversal = "Fixture paths must be absolute without traversal";
    const std::string not_new = "Fixture output must be new and outside the source checkout";
    const std::string build_not_new = "Fixture build directory must be new and outside source and output";
    struct Row {
        std::string name;
        Kind kind;
        std::string text;
        std::string expected;  // a prefix of the error
    };
    std::string upper = COMMIT;
    // The upper-case commit is well-formed but not byte-equal to git's lower-case answer, so hash
    // comparison is case-sensitive.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const Row rows[] = {
        {"not json", Kind::credential, "{", "Invalid fixture manifest: "},
        {"not an object", Kind::credential, "[]", "Replacement manifest needs source_commit"},
        {"too large", Kind::credential, std::string(65'537, ' '), "Signing input exceeds the supported size"},
        {"empty commit", Kind::credential, manifest({{"source_commit", ""}}), "Replacement manifest needs source_commit"},
        {"hashes read before judged", Kind::credential, manifest({{"source_commit", "x"}, {"certificate_sha1", "-"}}),
         "Replacement manifest needs certificate_sha1"},
        {"short tree", Kind::credential, manifest({{"source_tree", TREE.substr(1)}}), hashes},
        {"hashes judged before paths", Kind::credential, manifest({{"source_tree", "x"}, {"build_directory", "-"}}), hashes},
        {"no build directory", Kind::credential, manifest({{"build_directory", "-"}}), "Replacement manifest needs build_directory"},
        {"paths read before judged", Kind::credential, manifest({{"profile", "relative"}, {"build_directory", "-"}}),
         "Replacement manifest needs build_directory"},
        {"relative profile", Kind::credential, manifest({{"profile", "relative"}}), traversal},
        {"traversal", Kind::credential, manifest({{"output_directory", outside / "a/../out"}}), traversal},
        {"build traversal", Kind::credential, manifest({{"build_directory", outside / "../build"}}), traversal},
        {"upper-case commit", Kind::credential, manifest({{"source_commit", upper}}),
         "Fixture binary must come from the exact clean source"},
        {"other tree", Kind::credential, manifest({{"source_tree", std::string(40, 'd')}}),
         "Fixture binary must come from the exact clean source"},
        {"root output", Kind::credential, manifest({{"output_directory", "/"}}), "Fixture output has no parent"},
        {"output in the checkout", Kind::credential, manifest({{"output_directory", checkout / "out"}}), not_new},
        {"output exists", Kind::credential, manifest({{"output_directory", outside.path()}}), not_new},
        {"root build", Kind::credential, manifest({{"build_directory", "/"}}), "Fixture build directory has no parent"},
        {"build in the checkout", Kind::credential, manifest({{"build_directory", checkout / "build"}}), build_not_new},
        {"build in the output", Kind::credential, manifest({{"build_directory", outside / "out/build"}}),
         outside / "out: "},
        {"build is the output", Kind::credential, manifest({{"build_directory", outside / "out"}}), build_not_new},
        {"build is the output and a slash", Kind::credential, manifest({{"build_directory", outside / "out/"}}),
         build_not_new},
        {"build is the output through a dot", Kind::credential, manifest({{"build_directory", outside / "./out"}}),
         build_not_new},
        {"output through a dot is the build", Kind::credential,
         manifest({{"output_directory", outside / "./out/"}, {"build_directory", outside / "out"}}), build_not_new},
        {"build exists", Kind::credential, manifest({{"build_directory", checkout.path()}}), build_not_new},
        {"extra member", Kind::credential, manifest({{"channel", "direct"}}), std::string(PASSED)},
        {"permission ignores the build directory", Kind::permission, manifest({{"build_directory", "relative"}}),
         std::string(PASSED)},
        {"permission without one", Kind::permission, manifest({{"build_directory", "-"}}), std::string(PASSED)},
        {"permission output in the checkout", Kind::permission, manifest({{"output_directory", checkout / "out"}}), not_new},
    };
    for (const Row& row : rows) {
        // Passing rows make these directories, so each row starts without them.
        std::filesystem::remove_all(outside / "out");
        std::filesystem::remove_all(outside / "build");
        // gtest streams the message only on failure, so `build` runs a second time just to show
        // the failing text.
        EXPECT_TRUE(outcome(row.kind, row.text).starts_with(row.expected))
            << row.name << ": " << outcome(row.kind, row.text);
        // A refused manifest makes nothing.
        if (row.expected != PASSED) {
            EXPECT_FALSE(present(outside / "out")) << row.name;
        }
    }
}

// Untracked files alone make the checkout dirty, and the check happens before either directory is
// made.
TEST_F(TestAppManifests, ADirtyCheckoutStopsBeforeAnythingIsWritten) {
    status = "?? new-file";
    EXPECT_EQ(outcome(Kind::credential, manifest({})), "Fixture binary must come from the exact clean source");
    EXPECT_FALSE(present(outside / "out"));
    EXPECT_FALSE(present(outside / "build"));
}

// For the credential kind, both directories exist and the profile is copied into the output under
// a fixed name before the signing step. The permission kind, run after cleanup, makes no build
// directory.
TEST_F(TestAppManifests, APassingManifestMakesBothDirectoriesAndCopiesTheProfile) {
    EXPECT_TRUE(outcome(Kind::credential, manifest({})).starts_with(PASSED));
    EXPECT_TRUE(present(outside / "build"));
    EXPECT_EQ(testing::read_file(outside / "out/profile.provisionprofile"), "profile bytes");
    std::filesystem::remove_all(outside / "out");
    std::filesystem::remove_all(outside / "build");
    EXPECT_TRUE(outcome(Kind::permission, manifest({})).starts_with(PASSED));
    // cargo makes the permission app's build directory itself.
    EXPECT_FALSE(present(outside / "out/build"));
    EXPECT_FALSE(present(outside / "build"));
}

// A relative manifest path is refused before git or any other tool runs.
TEST_F(TestAppManifests, ARelativeManifestPathIsRefused) {
    EXPECT_EQ(build(Kind::credential, host, checkout.path(), "manifest.json").error().text(),
              "Fixture manifest must be absolute");
    EXPECT_TRUE(host.recorded().empty());
}

// The missing source binary is reported as ENOENT against the executable's destination path inside
// the kind's bundle, not the source path.
TEST(TestAppAssembly, AFixtureBinaryThatCannotBeCopiedIsAnIoErrorNamingTheExecutable) {
    TempDir output;
    ScriptedHost host;
    Input input;
    input.output_directory = output.path();
    for (const Kind kind : {Kind::credential, Kind::permission}) {
        // The bundle name depends on the kind.
        const std::string bundle = output / (kind == Kind::credential ? "Vesk Credential Fixture.app" : "Vesk Permission Fixture.app");
        EXPECT_EQ(assemble(kind, host, input, output / "missing-binary", "profile").error(),
                  PackageError::io(bundle + "/Contents/MacOS/parity-fixture", IoError::from_errno(ENOENT)));
    }
    EXPECT_TRUE(host.recorded().empty());
}

// Builds a profile with only the entitlements given; nullopt leaves that key out.
Dictionary profile(std::optional<std::string> application, std::optional<Array> groups) {
    Dictionary entitlements;
    if (application) entitlements.insert("com.apple.application-identifier", *application);
    if (groups) entitlements.insert("keychain-access-groups", *groups);
    Dictionary dictionary;
    dictionary.insert("Entitlements", entitlements);
    return dictionary;
}

// An identifier matches if it is exact, or if it ends in a single ".*" whose prefix starts the
// fixture identity. A lone star, a second star, an inner star, or another app's identifier are
// denied. At least one keychain group must also match, while non-matching entries such as "x" or a
// lone "*" are ignored.
TEST(ProfileIdentity, AnExactIdentityOrOneTrailingStarAuthorizesTheApp) {
    const std::string credential = TEAM + "." + std::string(settings::STORE_APP_IDENTIFIER) + ".parity07-credentials-fixture";
    const std::string denied = "Profile does not authorize the isolated fixture identity";
    struct Row {
        std::string name;
        Dictionary profile;
        std::string expected;
    };
    const Row rows[] = {
        {"exact", profile(credential, Array{credential}), "ok"},
        {"team pattern", profile(TEAM + ".*", Array{TEAM + ".*"}), "ok"},
        {"store pattern", profile(TEAM + "." + std::string(settings::STORE_APP_IDENTIFIER) + ".*", Array{"x", TEAM + ".*"}), "ok"},
        {"lone star", profile("*", Array{"*"}), denied},
        {"second star", profile(TEAM + ".*.*", Array{TEAM + ".*"}), denied},
        {"inner star", profile(TEAM + ".app*.*", Array{TEAM + ".*"}), denied},
        {"debug only", profile(TEAM + "." + std::string(settings::DEBUG_APP_IDENTIFIER), Array{TEAM + ".*"}), denied},
        {"no identifier", profile(std::nullopt, Array{TEAM + ".*"}), denied},
        {"group not covered", profile(TEAM + ".*", Array{"*", TEAM + ".other"}), denied},
        {"no groups", profile(TEAM + ".*", std::nullopt), "Profile needs keychain-access-groups"},
        {"group not a string", profile(TEAM + ".*", Array{true}), "Invalid profile array"},
        {"no entitlements", Dictionary{}, "Fixture profile entitlements missing"},
    };
    for (const Row& row : rows) {
        const Status status = profile_identity(Kind::credential, row.profile);
        EXPECT_EQ(status ? "ok" : status.error().text(), row.expected) << row.name;
    }
    // A profile made for the credential fixture does not authorize the permission fixture.
    EXPECT_FALSE(profile_identity(Kind::permission, profile(credential, Array{credential})));
}

// The dictionary keeps insertion order, so the four keys must appear in exactly this order. The
// keychain group list is the app's own identifier alone.
TEST(TestAppEntitlements, FourKeysForTheAppsOwnIdentity) {
    const Dictionary entitlements = permission_fixture::entitlements();
    std::vector<std::string> keys;
    for (const auto& [key, value] : entitlements) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"com.apple.security.app-sandbox", "com.apple.developer.team-identifier",
                                              "com.apple.application-identifier", "keychain-access-groups"}));
    const std::string application = TEAM + "." + std::string(settings::STORE_APP_IDENTIFIER) + ".parity12-fixture";
    EXPECT_EQ(*entitlements.find("com.apple.application-identifier")->as_string(), application);
    EXPECT_EQ(*entitlements.find("keychain-access-groups")->as_array(), Array{application});
}

// Only the commit and tree are set, which is enough to produce all fourteen keys, checked here in
// order.
TEST(TestAppInfo, TheCredentialAppHasItsFourteenKeysInOrder) {
    Input input;
    input.manifest.source_commit = COMMIT;
    input.source_tree = TREE;
    std::vector<std::string> keys;
    for (const auto& [key, value] : info(Kind::credential, input)) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"CFBundleIdentifier", "CFBundlePackageType", "CFBundleShortVersionString",
                                              "CFBundleVersion", "LSMinimumSystemVersion", "CFBundleExecutable",
                                              "CFBundleName", "CFBundleDisplayName", "VeskSourceCommit", "VeskSourceTree",
                                              "VeskGitCommit", "VeskTelemetryChannel", "LSUIElement",
                                              "VeskLoginItemRegistrationAllowed"}));
}

}  // namespace
}  // namespace package::macos::test_app
