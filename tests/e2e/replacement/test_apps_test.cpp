// The two signed test apps built from the sample checkout inside the simulated Mac: the cargo
// stand-in's real arm64 executables, the signing kit's keychain and profiles, the codesign stand-in.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "formats/digest.hpp"
#include "formats/json.hpp"
#include "formats/plist.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/replacement/test_apps.hpp"
#include "packaging/settings.hpp"
#include "tests/support/release_build.hpp"
#include "tests/support/signing_kit.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/vesk_checkout.hpp"

namespace package::macos::test_app {
namespace {

using testing::read_file;
using testing::SigningKit;
using testing::TempDir;
using testing::write_file;

// The system host, recording each command and running a hook after it.
class RecordingHost : public SystemHost {
public:
    std::vector<Invocation> recorded;
    std::function<void(const Invocation&)> after;
    // Each invocation is recorded as a copy before it is moved into the real run, and the hook
    // gets that recorded copy after the command returns.
    Result<std::string> run(Invocation invocation) override {
        recorded.push_back(invocation);
        auto result = SystemHost::run(std::move(invocation));
        if (after) after(recorded.back());
        return result;
    }
};

// Runs git through /bin/sh with the checkout path in single quotes, expects exit status 0, and
// strips every trailing newline. For example, "abc\n" becomes "abc".
std::string git(const std::string& checkout, const std::string& arguments) {
    const testing::RunResult result =
        testing::run_here({"/bin/sh", "-c", "git -C '" + checkout + "' " + arguments}, testing::environment_here(), "/");
    EXPECT_EQ(result.status, 0) << result.describe();
    std::string text = result.standard_output;
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

// lstat does not follow links, so a dangling symlink still counts as present.
bool present(const std::string& path) {
    struct stat status {};
    return ::lstat(path.c_str(), &status) == 0;
}

// One checkout, the kit, and the manifests of one test.
struct World {
    // The Mac's own tools only: cargo is the stand-in, not the machine's.
    bool path_set = ::setenv("PATH", std::string(CLEAN_PATH).c_str(), 1) == 0;
    // Members are initialized in declaration order, so PATH is set before the kit is made and the
    // checkout is created, and the commit and tree are read only once the checkout exists.
    TempDir work;
    SigningKit kit;
    std::string checkout = testing::vesk_checkout(work / "vesk");
    std::string commit = git(checkout, "rev-parse HEAD");
    std::string tree = git(checkout, "rev-parse 'HEAD^{tree}'");
    RecordingHost host;

    // Writes work/<name>.json with the kit's development SHA-1 in lower case, and points the
    // output and build directories at work/<name>-out and work/<name>-build. The extra text goes
    // in verbatim before the closing brace, so it must start with a comma, as in
    // ,"channel":"direct". The doubled braces are fmt escapes for literal braces.
    std::string manifest(const std::string& name, const std::string& profile, const std::string& extra = "") {
        std::string sha1 = kit.sha1("development");
        for (char& c : sha1) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        const std::string path = work / (name + ".json");
        write_file(path, fmt::format(R"({{"source_commit":"{}","source_tree":"{}","certificate_sha1":"{}","profile":"{}",)"
                                     R"("output_directory":"{}","build_directory":"{}"{}}})",
                                     commit, tree, sha1, profile, work / (name + "-out"), work / (name + "-build"), extra));
        return path;
    }
    std::string output(const std::string& name) const { return work / (name + "-out"); }

    // Reduces a build to "ok" or its error text, so every expectation is a single string
    // comparison.
    std::string outcome(Kind kind, const std::string& manifest_path) {
        const Status status = build(kind, host, checkout, manifest_path);
        return status ? "ok" : status.error().text();
    }
};

// Hands back the raw text through the reference so callers can also check key order and
// formatting. If parsing fails, the expectation fails and an empty Value is returned.
formats::json::Value receipt_of(const std::string& path, std::string& text) {
    text = read_file(path);
    auto value = formats::json::parse(text);
    EXPECT_TRUE(value) << text;
    return value ? *value : formats::json::Value();
}

// Collects only keys indented by exactly two spaces, which are the top-level keys. Each match of
// newline, two spaces and a quote is four characters, so at += 4 lands on the key's first letter.
// For example, "\n  \"team\": ..." yields "team".
std::vector<std::string> keys_in_order(const std::string& text) {
    std::vector<std::string> keys;
    for (std::size_t at = 0; (at = text.find("\n  \"", at)) != std::string::npos;) {
        at += 4;
        keys.push_back(text.substr(at, text.find('"', at) - at));
    }
    return keys;
}

// The receipt's top-level keys, in the order they must appear in the file, which is alphabetical.
const std::vector<std::string> RECEIPT_KEYS = {
    "bundle", "bundle_identifier", "certificate_sha1", "distribution", "executable_sha256", "info_sha256",
    "native_identity_access", "notarized", "os_probe", "profile_sha256", "source_clean", "source_commit",
    "source_tree", "team", "telemetry"};

TEST(TestAppsOnTheMac, CredentialAppIsBuiltSignedAndDescribedOnceFromCleanSource) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    World w;
    ASSERT_TRUE(w.kit.made());

    // A dirty checkout stops before either directory exists.
    write_file(w.checkout + "/untracked.txt", "dirty\n");
    // The dirty build must fail before either its output or its build directory is created.
    const std::string dirty = w.manifest("dirty", w.kit.profile("test-apps"));
    EXPECT_EQ(w.outcome(Kind::credential, dirty), "Fixture binary must come from the exact clean source");
    EXPECT_FALSE(present(w.output("dirty")));
    EXPECT_FALSE(present(w.work / "dirty-build"));
    // Removing the untracked file makes the checkout clean again for the builds below.
    std::filesystem::remove(w.checkout + "/untracked.txt");

    // A profile for the debug app alone does not authorize the test app's identity.
    EXPECT_EQ(w.outcome(Kind::credential, w.manifest("debug", w.kit.profile("debug-only"))),
              "Profile does not authorize the isolated fixture identity");

    // This manifest is reused below to show that a second run is refused.
    const std::string manifest = w.manifest("credential", w.kit.profile("test-apps"), R"(,"channel":"direct")");
    ASSERT_EQ(w.outcome(Kind::credential, manifest), "ok");
    const std::string bundle = w.output("credential") + "/Vesk Credential Fixture.app";
    std::string text;
    const auto receipt = receipt_of(w.output("credential") + "/signing-receipt.json", text);
    EXPECT_EQ(keys_in_order(text), RECEIPT_KEYS);
    // The last character being '}' means the receipt has no trailing newline.
    EXPECT_EQ(text.back(), '}');
    EXPECT_EQ(receipt["bundle"], bundle);
    EXPECT_EQ(receipt["bundle_identifier"], std::string(settings::STORE_APP_IDENTIFIER) + ".parity07-credentials-fixture");
    EXPECT_EQ(receipt["certificate_sha1"], w.kit.sha1("development"));
    EXPECT_EQ(receipt["source_commit"], w.commit);
    EXPECT_EQ(receipt["source_tree"], w.tree);
    EXPECT_EQ(receipt["profile_sha256"], formats::digest::sha256_hex(read_file(w.kit.profile("test-apps"))));
    EXPECT_EQ(receipt["executable_sha256"],
              formats::digest::sha256_hex(read_file(bundle + "/Contents/MacOS/parity-fixture")));
    EXPECT_EQ(receipt["notarized"], false);
    // Besides the bundle, the output folder must hold these supporting files.
    for (const char* name : {"profile.provisionprofile", "profile-certificate.der", "leaf-certificate-0", "fixture.entitlements"})
        EXPECT_TRUE(present(w.output("credential") + "/" + name)) << name;

    // Signed without a secure timestamp, hardened, and the strict requirement holds afterwards.
    bool signed_once = false;
    // Only codesign calls whose first argument is --timestamp=none count as signing calls. Each
    // one must carry no plain --timestamp and must end with the bundle, and at least one must
    // occur.
    for (const Invocation& invocation : w.host.recorded)
        if (invocation.program == "/usr/bin/codesign" && !invocation.arguments.empty() &&
            invocation.arguments[0] == "--timestamp=none") {
            signed_once = true;
            EXPECT_EQ(std::ranges::count(invocation.arguments, std::string("--timestamp")), 0);
            EXPECT_EQ(invocation.arguments.back(), bundle);
        }
    EXPECT_TRUE(signed_once);
    const std::string requirement = fmt::format(
        "=anchor apple generic and identifier \"{}.parity07-credentials-fixture\" and certificate leaf[subject.OU] = \"{}\"",
        settings::STORE_APP_IDENTIFIER, settings::TEAM_IDENTIFIER);
    // The strict requirement must hold for this fixture's identifier and team, and the permission
    // fixture's identifier must fail against the same bundle, which shows the check depends on the
    // identifier.
    EXPECT_TRUE(run(w.host, "/usr/bin/codesign", {"--verify", "--deep", "--strict", "-R", requirement, bundle}));
    const std::string other = fmt::format(
        "=anchor apple generic and identifier \"{}.parity12-fixture\" and certificate leaf[subject.OU] = \"{}\"",
        settings::STORE_APP_IDENTIFIER, settings::TEAM_IDENTIFIER);
    EXPECT_FALSE(run(w.host, "/usr/bin/codesign", {"--verify", "--deep", "--strict", "-R", other, bundle}));

    // The same manifest again finds its output directory taken.
    EXPECT_EQ(w.outcome(Kind::credential, manifest), "Fixture output must be new and outside the source checkout");

    // The command itself prints the receipt path alone.
    const std::string printed = w.manifest("printed", w.kit.profile("test-apps"));
    // Runs the packaging binary itself, with the checkout as its working directory, and requires
    // standard output to be only the receipt path plus a newline.
    const testing::RunResult result = testing::run_here({VESK_PACKAGE_BINARY, "--credential-fixture", printed},
                                                        testing::environment_here(), w.checkout);
    EXPECT_EQ(result.status, 0) << result.describe();
    EXPECT_EQ(result.standard_output, w.output("printed") + "/signing-receipt.json\n");
}

TEST(TestAppsOnTheMac, PermissionAppCarriesTheContractKeysAndDescribesTheProfileItEmbeds) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    World w;
    ASSERT_TRUE(w.kit.made());
    // A profile of our own that is replaced right after the tool decoded its copy.
    const std::string profile = w.work / "replaced.provisionprofile";
    const std::string original = read_file(w.kit.profile("test-apps"));
    write_file(profile, original);
    // Overwrites the profile with the debug-only one right after each security cms call. The
    // embedded profile and the receipt's hash must still match the original, so the build has to
    // use the copy it decoded rather than read the file again.
    w.host.after = [&](const Invocation& invocation) {
        if (invocation.program == "/usr/bin/security" && invocation.arguments[0] == "cms")
            write_file(profile, read_file(w.kit.profile("debug-only")));
    };
    ASSERT_EQ(w.outcome(Kind::permission, w.manifest("permission", profile)), "ok");
    const std::string output = w.output("permission");
    const std::string bundle = output + "/Vesk Permission Fixture.app";
    // The build directory named in the manifest must not exist, while the cargo target tree does
    // appear under the output folder.
    EXPECT_FALSE(present(w.work / "permission-build"));
    EXPECT_TRUE(present(output + "/build/aarch64-apple-darwin/release/parity-fixture"));

    std::string text;
    const auto receipt = receipt_of(output + "/signing-receipt.json", text);
    EXPECT_EQ(keys_in_order(text), RECEIPT_KEYS);
    EXPECT_EQ(receipt["bundle_identifier"], std::string(settings::STORE_APP_IDENTIFIER) + ".parity12-fixture");
    EXPECT_EQ(read_file(bundle + "/Contents/embedded.provisionprofile"), original);
    EXPECT_EQ(receipt["profile_sha256"], formats::digest::sha256_hex(original));

    auto info = formats::plist::parse(read_file(bundle + "/Contents/Info.plist"));
    ASSERT_TRUE(info) << info.error();
    std::vector<std::string> keys;
    // Keys are collected in the order the parsed dictionary gives them, and the vector comparison
    // below is order-sensitive, so both the set of keys and their order must match.
    for (const auto& [key, value] : *info->as_dictionary()) keys.push_back(key);
    const std::vector<std::string> expected = {
        "CFBundleIdentifier", "CFBundleName", "CFBundleDisplayName", "CFBundleShortVersionString", "CFBundleVersion",
        "CFBundlePackageType", "LSMinimumSystemVersion", "LSApplicationCategoryType", "VeskPublicAppURL",
        "LSArchitecturePriority", "NSBluetoothAlwaysUsageDescription", "NSCalendarsFullAccessUsageDescription",
        "NSCameraUsageDescription", "NSLocalNetworkUsageDescription", "NSLocationUsageDescription",
        "NSLocationWhenInUseUsageDescription", "NSMicrophoneUsageDescription", "NSRemindersFullAccessUsageDescription",
        "NSSpeechRecognitionUsageDescription", "VeskLinkRendezvousURL", "LSMultipleInstancesProhibited",
        "ITSAppUsesNonExemptEncryption", "CFBundleExecutable", "VeskSourceCommit", "VeskSourceTree", "VeskGitCommit",
        "VeskTelemetryChannel", "LSUIElement", "VeskLoginItemRegistrationAllowed"};
    EXPECT_EQ(keys, expected);
}

}  // namespace
}  // namespace package::macos::test_app
