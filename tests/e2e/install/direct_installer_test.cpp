// "Install Vesk.app" built from a Developer ID release of the sample checkout, in the simulated Mac.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "formats/plist.hpp"
#include "packaging/macos/install/direct_installer.hpp"
#include "packaging/macos/install/installer.hpp"
#include "packaging/macos/plist_dictionary.hpp"
#include "packaging/settings.hpp"
#include "tests/support/outcome.hpp"
#include "tests/support/release_build.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::direct_installer {
namespace {

namespace fs = std::filesystem;
using formats::plist::Dictionary;

// Builds the direct-download installer bundle from a Developer ID release inside the simulated Mac
// and checks the result: the refusals that stop before anything is written, the exact key list of
// the wrapper's Info.plist, that the metadata it carries reads back as the release, and that its
// code signature covers the wrapped app. The fixture supplies a scratch folder and a plain
// SystemHost. Altered copies give the builder releases it must reject, and LooseningSigner stands
// in for the host to change the payload during signing. text_of turns an absent or non-string
// plist value into "(missing)", so Expected::create later fails on that text instead of reading
// nothing.
std::string text_of(const Dictionary& info, std::string_view key) {
    const auto* value = info.find(key);
    return value && value->as_string() ? *value->as_string() : std::string("(missing)");
}

// The system host whose signing of an installer bundle also opens a folder of its payload to the
// group: a change no code signature covers, which only the payload's fingerprint shows.
class LooseningSigner : public SystemHost {
public:
    // A call counts as signing the wrapper only when it is codesign whose first argument is
    // --force and whose last argument ends in BUNDLE_NAME; the payload's own signing and any
    // verify call pass through untouched.
    Result<std::string> run(Invocation invocation) override {
        const bool signing = invocation.program == "/usr/bin/codesign" && !invocation.arguments.empty() &&
                             invocation.arguments.front() == "--force" && invocation.arguments.back().ends_with(BUNDLE_NAME);
        // The bundle path is copied out here because the invocation is moved into SystemHost::run
        // below and cannot be read after that.
        const std::string bundle = invocation.arguments.empty() ? std::string() : invocation.arguments.back();
        auto result = SystemHost::run(std::move(invocation));
        // The folder is loosened only after a signing that succeeded, so the wrapper's signature
        // is already made and still verifies; only a check of the payload's fingerprint can notice
        // the added group-write bit.
        if (result && signing)
            fs::permissions(bundle + "/Contents/Resources/Vesk.app/Contents/Resources", fs::perms::group_write,
                            fs::perm_options::add);
        return result;
    }
};

// Each test gets its own scratch folder in work_, and host_ runs the real programs both for the
// builder and for the test's own checks.
class InstallerBundle : public ::testing::Test {
protected:
    testing::TempDir work_;
    SystemHost host_;

    // A release app whose Info.plist value is replaced, re-signed as the build signs it.
    std::string altered(const testing::Release& release, const std::string& name, std::string_view key,
                        const std::string& value) {
        // The copy is made with ditto inside work_, and only the one Info.plist key is rewritten;
        // a caller that needs the copy signed signs it after this returns, as the moved-commit
        // case does.
        const std::string copy = work_ / name;
        EXPECT_TRUE(run(host_, "/usr/bin/ditto", {release.bundle, copy}));
        auto info = *replacement::dictionary(testing::read_file(copy + "/Contents/Info.plist"));
        info.set(std::string(key), value);
        EXPECT_TRUE(replacement::write_plist(copy + "/Contents/Info.plist", info));
        return copy;
    }
};

TEST_F(InstallerBundle, WrapsTheReleaseAndProvesIt) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    setenv("VESK_SIMULATED_PACKAGE_BINARY", VESK_PACKAGE_BINARY, 1);
    const testing::Release release = testing::build_release(testing::run_here, std::getenv("VESK_SIMULATED_ROOT"),
                                                            testing::environment_here(), work_.path(), true);
    ASSERT_FALSE(release.bundle.empty());
    const std::string checkout = work_ / "vesk";
    // The builder runs with work_/vesk as its working folder and with PATH set to CLEAN_PATH.
    fs::current_path(checkout);
    setenv("PATH", std::string(CLEAN_PATH).c_str(), 1);
    BuildSettings settings;
    settings.target = work_ / "target";
    // The kit the release was signed with (making another would replace its trust anchors).
    std::string identity = testing::read_file(work_ / "kit/identities/developer-id.sha1");
    while (!identity.empty() && identity.back() == '\n') identity.pop_back();
    // The trailing newlines are stripped above so that the identity is the bare text read from the
    // kit file.
    settings.developer_id = identity;
    settings.release = true;

    // Refusals before anything is built.
    const std::string output = work_ / "out";
    fs::create_directories(output);
    BuildSettings unsigned_settings = settings;
    unsigned_settings.developer_id.reset();
    // Each refusal is checked by its exact error text, and all three are aimed at the same output
    // folder.
    EXPECT_EQ(build(host_, checkout, unsigned_settings, release.bundle, output, Scope::universal).error().text(),
              "Installer requires a Developer ID signing identity");
    EXPECT_EQ(build(host_, checkout, settings, altered(release, "Beta.app", "VeskTelemetryChannel", "beta"), output, Scope::universal)
                  .error()
                  .text(),
              "Installer requires the production Rust Mac app");
    EXPECT_EQ(build(host_, checkout, settings,
                    altered(release, "Store.app", "CFBundleIdentifier", std::string(settings::STORE_APP_IDENTIFIER)),
                    output, Scope::universal)
                  .error()
                  .text(),
              "Installer requires the production Rust Mac app");
    // An empty output folder proves that none of the three refusals left a partial bundle behind.
    EXPECT_TRUE(fs::is_empty(output));

    auto built = build(host_, checkout, settings, release.bundle, output, Scope::universal);
    ASSERT_TRUE(built) << built.error().text();
    EXPECT_EQ(*built, output + "/Install Vesk.app");
    auto info = replacement::dictionary(testing::read_file(*built + "/Contents/Info.plist"));
    ASSERT_TRUE(info);
    std::vector<std::string> keys;
    for (const auto& entry : *info) keys.push_back(entry.first);
    // The keys are compared as an ordered vector, so this fixes both which keys the wrapper's
    // Info.plist has and the order they are iterated in; an added, dropped or reordered key fails
    // here.
    EXPECT_EQ(keys, (std::vector<std::string>{
                        "CFBundleIdentifier", "CFBundleName", "CFBundleDisplayName", "CFBundleExecutable",
                        "CFBundlePackageType", "CFBundleInfoDictionaryVersion", "CFBundleIconFile",
                        "LSMinimumSystemVersion", "CFBundleShortVersionString", "CFBundleVersion",
                        "VeskInstallerBundleIdentifier", "VeskInstallerAppVersion", "VeskInstallerBuildNumber",
                        "VeskInstallerSourceCommit", "VeskInstallerSourceTree", "NSHighResolutionCapable",
                        "VeskInstallerArchitectures"}));
    // What the installer reads back is the release it was built for.
    auto expected = installer::Expected::create(text_of(*info, "VeskInstallerAppVersion"),
                                                text_of(*info, "VeskInstallerBuildNumber"),
                                                text_of(*info, "VeskInstallerSourceCommit"),
                                                text_of(*info, "VeskInstallerSourceTree"), {"arm64"});
    ASSERT_TRUE(expected);
    // with_identifier adds the app identity from VeskInstallerBundleIdentifier, and the result
    // must name the same commit and version that the release was built from.
    auto direct = installer::Expected::with_identifier(*expected, text_of(*info, "VeskInstallerBundleIdentifier"));
    ASSERT_TRUE(direct);
    EXPECT_EQ(direct->commit, release.commit);
    EXPECT_EQ(direct->version, release.version);
    // The embedded app is verified against an expectation assembled only from the wrapper's own
    // Info.plist.
    EXPECT_TRUE(installer::verified_app(host_, *built + "/Contents/Resources/Vesk.app", *direct));
    const std::string icon = testing::read_file(*built + "/Contents/Resources/Vesk.icns");
    // The icon is pinned by its exact byte size and its four-byte icns header, so a different or
    // truncated icon fails.
    EXPECT_EQ(icon.size(), 380937u);
    EXPECT_EQ(icon.substr(0, 4), "icns");
    EXPECT_TRUE(run(host_, "/usr/bin/codesign", {"--verify", "--deep", "--strict", "-R", requirement(), *built}));
    // The bundle is signed: one changed payload byte breaks it.
    testing::write_file(*built + "/Contents/Resources/Vesk.app/Contents/Resources/extra", "x");
    // The extra file sits inside the wrapped app, so the deep strict check against requirement()
    // must now fail even though the wrapper's top-level files are unchanged.
    EXPECT_FALSE(run(host_, "/usr/bin/codesign", {"--verify", "--deep", "--strict", "-R", requirement(), *built}));

    // An installer compiled from another commit than the app stops before any file is written.
    const std::string other = work_ / "other";
    fs::create_directories(other);
    // The copy gets a commit of forty 'a' characters, which is well formed but differs from the
    // release's, and it is then re-signed with the same identity and options so that only the
    // commit mismatch can cause the refusal.
    const std::string moved = altered(release, "Moved.app", "VeskSourceCommit", std::string(40, 'a'));
    ASSERT_TRUE(run(host_, "/usr/bin/codesign",
                    {"--force", "--sign", *settings.developer_id, "--options", "runtime", "--timestamp", moved}));
    const auto refused = build(host_, checkout, settings, moved, other, Scope::universal);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Installer and app were built from different source");
    // The separate folder stays empty, which shows the source comparison happens before the
    // wrapper is written.
    EXPECT_TRUE(fs::is_empty(other));

    // A signing that changes the payload it wraps is caught after the bundle's own signature checks out.
    LooseningSigner loosening;
    const std::string loosened = work_ / "loosened";
    fs::create_directories(loosened);
    // This build uses Scope::arm64, and testing::outcome renders the build result as text so that
    // the expected message can be compared directly.
    EXPECT_EQ(testing::outcome(build(loosening, checkout, settings, release.bundle, loosened, Scope::arm64)),
              "Signing the installer changed the Sparkle app payload");
}

}  // namespace
}  // namespace package::macos::direct_installer
