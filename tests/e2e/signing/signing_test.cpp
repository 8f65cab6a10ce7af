/*
 * End-to-end tests of signing preparation and the signature proofs, run inside the simulated Mac
 * with the certificates, profiles and entitlements that SigningKit makes. The SimulatedSigning
 * fixture owns a temporary directory and builds BuildSettings from kit names, turning identity
 * names into SHA-1 hashes. prepare_signing turns those settings into one of the prepared variants,
 * and each test counts the scratch directories under the target to check cleanup.
 * SimulatedRefusals runs one table of refusal rows through the same path and compares the error
 * text, or the kind and subject. SignedApp builds a small app of real Mach-O files, signs the
 * library before the app, then alters one argument or file at a time so that verify_developer_id
 * or verify_signed_identity must reject it.
 */
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "packaging/macos/build/build_settings.hpp"
#include "packaging/macos/signing/entitlements.hpp"
#include "packaging/macos/signing/signature_verification.hpp"
#include "packaging/macos/signing/signing_input.hpp"
#include "packaging/macos/signing/sparkle.hpp"
#include "tests/support/signing_kit.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"

// Signing preparation and the signature proofs against the simulated Mac's security, openssl and
// codesign, with certificates and profiles made by the fixture kit.
namespace package::macos {
namespace {

using testing::SigningKit;
using testing::TempDir;

// The exact text expected for the three identity and profile matching refusals in the table below;
// it is compared whole, so it must match the library's message word for word.
const std::string MATCHING =
    "Developer ID distribution requires a matching profile for all Macs without development access";
// The one message expected for each signature breach in
// DeveloperIdProofPassesAndCatchesEachBreach: an ad hoc library, a missing timestamp, a missing
// runtime flag and a wrong team all produce it.
const std::string SIGNATURE =
    "Distribution signature requires Developer ID, the expected team, Hardened Runtime and a secure timestamp";

class SimulatedSigning : public ::testing::Test {
public:
    TempDir directory;
    // The build target sits under the temporary directory, and scratch_directories counts beneath
    // it, so each test's cleanup check only sees its own tree.
    std::string target = directory / "target";

    // identity and developer_id are kit names that are resolved to SHA-1 hashes; profile and
    // entitlements are paths used as given. With no identity, signing is left unset, so one call
    // can ask for a provisioned signing only, Developer ID only, or both.
    BuildSettings settings(const SigningKit& kit, std::optional<std::string> identity, const std::string& profile,
                           const std::string& entitlements, std::optional<std::string> developer_id) const {
        BuildSettings s;
        s.target = target;
        if (identity) s.signing = SigningInput{kit.sha1(*identity), profile, entitlements};
        if (developer_id) s.developer_id = kit.sha1(*developer_id);
        return s;
    }

    // The number of signing scratch directories currently present under target, as the test
    // support counts them.
    int scratch_directories() const { return testing::signing_scratch_directories(target); }
};

TEST_F(SimulatedSigning, PreparesTheThreeKindsAndLeavesNoScratch) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    SigningKit kit;
    ASSERT_TRUE(kit.made());
    SystemHost host;
    {
        auto provisioned = prepare_signing(
            host, settings(kit, "development", kit.profile("development"), kit.entitlements("app"), std::nullopt));
        ASSERT_TRUE(provisioned) << provisioned.error().text();
        // The result is dereferenced twice to reach the prepared variant. get_if gives null rather
        // than throwing when prepare_signing chose another kind, and the ASSERT then catches that.
        auto* signing = std::get_if<PreparedSigning>(&**provisioned);
        ASSERT_TRUE(signing);
        EXPECT_EQ(signing->team, "SIMTEAM001");
        EXPECT_FALSE(signing->distribution);
        // The prepared profile holds the profile file's bytes, not its path.
        EXPECT_EQ(signing->profile, testing::read_file(kit.profile("development")));

        // No identity, with an empty profile and entitlements: only the Developer ID hash is set,
        // so the result is a DeveloperIdSigning with no provisioning.
        auto developer = prepare_signing(host, settings(kit, std::nullopt, "", "", "developer-id"));
        ASSERT_TRUE(developer) << developer.error().text();
        EXPECT_EQ(std::get<DeveloperIdSigning>(**developer).team, "SIMTEAM001");

        auto both = prepare_signing(
            host, settings(kit, "developer-id", kit.profile("distribution"), kit.entitlements("app"), "developer-id"));
        ASSERT_TRUE(both) << both.error().text();
        // std::get throws if the variant holds the other kind, and that fails the test.
        auto& combined = std::get<DeveloperIdSigning>(**both);
        ASSERT_TRUE(combined.provisioned);
        EXPECT_TRUE(combined.provisioned->distribution);
        // With three prepared results alive the test expects four scratch directories, and none
        // once the block ends. The scratch directories therefore live exactly as long as the
        // prepared values.
        EXPECT_EQ(scratch_directories(), 4);
    }
    EXPECT_EQ(scratch_directories(), 0);
}

// One row of the refusal table: the settings to prepare and the failure expected from them.
struct Refusal {
    std::string name;
    std::optional<std::string> identity;
    std::string profile;       // a kit profile, or "fifo" / "oversized"
    std::string entitlements;  // a kit entitlements file
    std::optional<std::string> developer_id;
    std::string error;  // empty: an Io error at the profile path
};

// Makes gtest print a failing parameter by its name instead of dumping its bytes.
void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

class SimulatedRefusals : public SimulatedSigning, public ::testing::WithParamInterface<Refusal> {};

TEST_P(SimulatedRefusals, MessageAndNoScratchLeft) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    SigningKit kit;
    ASSERT_TRUE(kit.made());
    const Refusal& refusal = GetParam();
    // For the two special names, the kit path is replaced below by a file that the test makes
    // itself.
    std::string profile = kit.profile(refusal.profile);
    if (refusal.profile == "fifo") {
        profile = directory / "fifo.provisionprofile";
        // A named pipe takes the profile's place. The table expects an Io error whose subject is
        // exactly this path.
        ASSERT_EQ(mkfifo(profile.c_str(), 0600), 0);
    } else if (refusal.profile == "oversized") {
        profile = directory / "large.provisionprofile";
        // 2 * 1024 * 1024 + 1 = 2,097,153 bytes, one byte past two mebibytes. The table expects it
        // to be refused as too large.
        testing::write_file(profile, std::string(2 * 1024 * 1024 + 1, 'x'));
    }
    SystemHost host;
    auto prepared = prepare_signing(
        host, settings(kit, refusal.identity, profile, kit.entitlements(refusal.entitlements), refusal.developer_id));
    // Every row must fail. A row with empty error text checks the kind and subject; every other
    // row checks the whole message.
    ASSERT_FALSE(prepared);
    if (refusal.error.empty()) {
        EXPECT_EQ(prepared.error().kind(), PackageError::Kind::Io);
        EXPECT_EQ(prepared.error().subject(), profile);
    } else {
        EXPECT_EQ(prepared.error().text(), refusal.error);
    }
    // A refused preparation must also leave no scratch directory behind.
    EXPECT_EQ(scratch_directories(), 0);
}

// The rows in order are: two incompatible profiles; three MATCHING cases (wrong team, development
// profile with Developer ID, and different certificates); one extra entitlement key; a certificate
// missing from the profile; an expired Developer ID; a FIFO; and an oversized profile.
INSTANTIATE_TEST_SUITE_P(
    Kit, SimulatedRefusals,
    ::testing::Values(
        Refusal{"expired_profile", "developer-id", "expired", "app", std::nullopt,
                "Provisioning profile is expired or incompatible with this Mac app"},
        Refusal{"wrong_platform", "developer-id", "wrong-platform", "app", std::nullopt,
                "Provisioning profile is expired or incompatible with this Mac app"},
        Refusal{"team_mismatch", "other-team", "wrong-team", "other-team", "developer-id", MATCHING},
        Refusal{"development_profile_for_developer_id", "developer-id", "development", "app", "developer-id",
                MATCHING},
        Refusal{"different_certificates", "development", "distribution", "app", "developer-id", MATCHING},
        Refusal{"entitlements_add_a_key", "developer-id", "distribution", "added-key", std::nullopt,
                "VESK_MAC_ENTITLEMENTS: Signing entitlements must contain only this Vesk app's identity, team, "
                "private Keychain group, Calendar access, audio input and Mail automation. "
                "com.apple.security.device.audio-input and com.apple.security.automation.apple-events must each be "
                "a single Boolean true when supplied; a missing value is added only to generated signing metadata."},
        Refusal{"certificate_not_in_profile", "other-team", "distribution", "app", std::nullopt,
                "Provisioning profile does not authorize the requested signing certificate"},
        Refusal{"expired_identity", std::nullopt, "", "app", "expired-developer-id",
                "The requested valid Developer ID Application identity is unavailable or ambiguous"},
        Refusal{"fifo_profile", "developer-id", "fifo", "app", std::nullopt, ""},
        Refusal{"oversized_profile", "developer-id", "oversized", "app", std::nullopt,
                "Signing input exceeds the supported size"}));

// A Developer ID app made of real Mach-O files and signed through the codesign stand-in.
class SignedApp : public SimulatedSigning {
public:
    std::string app = directory / "Vesk.app";
    // The one dylib in Frameworks. sign seals it before the app, so the app's signature covers a
    // library that is already signed.
    std::string library = app + "/Contents/Frameworks/libsentencepiece.0.dylib";
    SystemHost host;

    // Writes Info.plist and a resource, then makes the arm64 executable and the dylib. It returns
    // false if either Mach-O could not be made. The plist names vesk as the executable, which
    // matches the Mach-O path under MacOS.
    bool build() {
        testing::write_file(app + "/Contents/Info.plist",
                            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
                            "<key>CFBundleExecutable</key><string>vesk</string><key>CFBundleIdentifier</key>"
                            "<string>app.vesk.mac.direct</string><key>VeskLoginItemRegistrationAllowed</key><false/>"
                            "</dict></plist>\n");
        testing::write_file(app + "/Contents/Resources/notices.txt", "notices\n");
        return testing::make_macho(app + "/Contents/MacOS/vesk", {"--arch", "arm64"}) &&
               testing::make_macho(library, {"--arch", "arm64", "--kind", "dylib", "--install-name",
                                             "@rpath/libsentencepiece.0.dylib"});
    }

    // Runs codesign through the host and keeps only success or the first error; TRY returns early
    // on failure, and the output is dropped.
    Status codesign(std::vector<std::string> arguments) {
        TRY(run(host, "codesign", std::move(arguments)));
        return {};
    }

    // Signs the library and then the app the way the build does.
    Status sign(const std::string& identity, const PreparedSignature& signature,
                std::function<void(std::vector<std::string>&)> app_change = {}) {
        // The library is signed first, with true as the third argument, so the app signature made
        // next seals a library that is already signed.
        TRY_VOID(codesign(code_signing_arguments(library, identity, true)));
        std::vector<std::string> arguments = app_signing_arguments(app, &signature);
        // app_change edits the app's argument list just before the run. A test can drop or replace
        // one word while everything else stays as the build produces it.
        if (app_change) app_change(arguments);
        return codesign(arguments);
    }
};

TEST_F(SignedApp, DeveloperIdProofPassesAndCatchesEachBreach) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    SigningKit kit;
    ASSERT_TRUE(kit.made());
    ASSERT_TRUE(build());
    // Developer ID alone, with no provisioning profile, so the proof checks the entitlement set of
    // an unprovisioned build.
    auto prepared = prepare_signing(host, settings(kit, std::nullopt, "", "", "developer-id"));
    ASSERT_TRUE(prepared) << prepared.error().text();
    const auto& signing = std::get<DeveloperIdSigning>(**prepared);
    const std::string identity = kit.sha1("developer-id");

    ASSERT_TRUE(sign(identity, **prepared));
    // Every proof in this test passes false as the last argument; the update-framework test passes
    // true once Sparkle is embedded.
    auto proved = verify_developer_id(host, app, signing, false);
    EXPECT_TRUE(proved) << proved.error().text();
    // codesign's own deep strict verification must pass on the same bundle as well.
    EXPECT_TRUE(codesign({"--verify", "--deep", "--strict", app}));
    // verify_login_capability must accept this Info.plist, whose VeskLoginItemRegistrationAllowed
    // key is false.
    EXPECT_TRUE(verify_login_capability(host, app + "/Contents/Info.plist"));

    // Each breach below re-signs from scratch and then expects the same proof to fail with the
    // given text; name labels the failure output.
    auto expect_breach = [&](const std::string& name, const std::string& error) {
        auto result = verify_developer_id(host, app, signing, false);
        ASSERT_FALSE(result) << name;
        EXPECT_EQ(result.error().text(), error) << name;
    };

    // The library is signed ad hoc with identity -, then the app is re-signed with the prepared
    // arguments, so only the library's signature is wrong.
    ASSERT_TRUE(codesign({"--force", "--sign", "-", library}));
    ASSERT_TRUE(codesign(app_signing_arguments(app, &**prepared)));
    expect_breach("ad hoc library", SIGNATURE);

    // std::erase removes every occurrence of the word from the argument list.
    ASSERT_TRUE(sign(identity, **prepared, [](auto& a) { std::erase(a, std::string("--timestamp")); }));
    expect_breach("missing timestamp", SIGNATURE);

    // --options and runtime are two separate words, and removing both leaves no Hardened Runtime
    // flag.
    ASSERT_TRUE(sign(identity, **prepared, [](auto& a) {
        std::erase(a, std::string("--options"));
        std::erase(a, std::string("runtime"));
    }));
    expect_breach("missing runtime flag", SIGNATURE);

    const std::string other = kit.sha1("other-team");
    // Overwrites the third argument, which this test treats as the identity, with a certificate
    // from another team. at() throws if the list is shorter.
    ASSERT_TRUE(sign(identity, **prepared, [&](auto& a) { a.at(2) = other; }));
    expect_breach("wrong team", SIGNATURE);

    const std::string extra = directory / "extra.entitlements";
    std::string text = resource_entitlement_xml();
    // The sandbox key goes just before the last closing dict, so the file stays a valid plist with
    // one key more than the generated set.
    text.insert(text.rfind("</dict>"), "<key>com.apple.security.app-sandbox</key><true/>");
    testing::write_file(extra, text);
    // Overwrites the second-to-last argument, which this test treats as the entitlements path,
    // with the extended file.
    ASSERT_TRUE(sign(identity, **prepared, [&](auto& a) { a.at(a.size() - 2) = extra; }));
    expect_breach("extra entitlement", "Unprovisioned distribution contains unexpected entitlements");

    // A clean re-sign restores a passing proof before the final check.
    ASSERT_TRUE(sign(identity, **prepared));
    EXPECT_TRUE(verify_developer_id(host, app, signing, false));
    // Changing a sealed resource after signing must make codesign's deep strict verification fail.
    testing::write_file(app + "/Contents/Resources/notices.txt", "changed\n");
    EXPECT_FALSE(codesign({"--verify", "--deep", "--strict", app}));
}

TEST_F(SignedApp, ProvisionedProofReadsTheEmbeddedProfile) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    SigningKit kit;
    ASSERT_TRUE(kit.made());
    ASSERT_TRUE(build());
    auto prepared = prepare_signing(
        host, settings(kit, "development", kit.profile("development"), kit.entitlements("app"), std::nullopt));
    ASSERT_TRUE(prepared) << prepared.error().text();
    const auto& signing = std::get<PreparedSigning>(**prepared);
    // The profile bytes from preparation are written where the embedded profile belongs, and
    // verify_signed_identity reads them from there.
    testing::write_file(app + "/Contents/embedded.provisionprofile", signing.profile);
    // The library is signed with false as the third argument here, unlike in the Developer ID
    // tests.
    ASSERT_TRUE(codesign(code_signing_arguments(library, signing.identity, false)));
    ASSERT_TRUE(codesign(app_signing_arguments(app, &**prepared)));
    auto proved = verify_signed_identity(host, app, signing);
    EXPECT_TRUE(proved) << proved.error().text();

    // Re-signs the app with the Developer ID certificate and the same entitlements, so the only
    // difference from the prepared identity is the leaf certificate.
    ASSERT_TRUE(codesign({"--force", "--sign", kit.sha1("developer-id"), "--entitlements", signing.entitlements, app}));
    auto other = verify_signed_identity(host, app, signing);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(), "The built app's leaf signing certificate differs from the requested identity");
}

TEST_F(SignedApp, UpdateFrameworkPiecesAreProved) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    SigningKit kit;
    ASSERT_TRUE(kit.made());
    ASSERT_TRUE(build());
    const std::string framework = app + "/Contents/Frameworks/Sparkle.framework";
    const std::string version = framework + "/Versions/B";
    // One plain arm64 executable, whose bytes are copied into every helper below.
    const std::string tool = directory / "tool";
    ASSERT_TRUE(testing::make_macho(tool, {"--arch", "arm64"}));
    ASSERT_TRUE(testing::make_macho(version + "/Sparkle", {"--arch", "arm64", "--kind", "dylib", "--install-name",
                                                          "@rpath/Sparkle.framework/Versions/B/Sparkle"}));
    // Writes a minimal helper bundle whose executable name and identifier follow name. Its
    // executable is the tool's bytes with mode 0755.
    auto bundle = [&](const std::string& path, const std::string& name) {
        testing::write_file(path + "/Contents/Info.plist",
                            "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>" + name +
                                "</string><key>CFBundleIdentifier</key><string>org.sparkle-project." + name +
                                "</string></dict></plist>\n");
        testing::write_file(path + "/Contents/MacOS/" + name, testing::read_file(tool), 0755);
    };
    bundle(version + "/XPCServices/Installer.xpc", "Installer");
    bundle(version + "/XPCServices/Downloader.xpc", "Downloader");
    bundle(version + "/Updater.app", "Updater");
    testing::write_file(version + "/Autoupdate", testing::read_file(tool), 0755);
    testing::write_file(version + "/Resources/Info.plist",
                        "<plist version=\"1.0\"><dict><key>CFBundleExecutable</key><string>Sparkle</string>"
                        "<key>CFBundleIdentifier</key><string>org.sparkle-project.Sparkle</string></dict></plist>\n");
    // Relative links laid out as a versioned framework: Current points to B, and the top-level
    // Sparkle and Resources reach their targets through Current.
    ASSERT_EQ(symlink("B", (framework + "/Versions/Current").c_str()), 0);
    ASSERT_EQ(symlink("Versions/Current/Sparkle", (framework + "/Sparkle").c_str()), 0);
    ASSERT_EQ(symlink("Versions/Current/Resources", (framework + "/Resources").c_str()), 0);
    // Entitlements given only to the Autoupdate piece; the last check depends on them being there.
    const std::string autoupdate = directory / "autoupdate.entitlements";
    testing::write_file(autoupdate,
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict><key>"
                        "com.apple.application-identifier</key><string>org.sparkle-project.Sparkle.Autoupdate"
                        "</string></dict></plist>\n");

    auto prepared = prepare_signing(host, settings(kit, std::nullopt, "", "", "developer-id"));
    ASSERT_TRUE(prepared) << prepared.error().text();
    const auto& signing = std::get<DeveloperIdSigning>(**prepared);
    // Signs each piece that sparkle::signed_code lists, in the order it returns them, before the
    // app itself is signed.
    for (const auto& code : sparkle::signed_code(framework)) {
        auto arguments = code_signing_arguments(code.path, signing.identity, true);
        // For the Autoupdate piece only, inserts the entitlements option before the last argument,
        // which is the code path.
        if (code.kind == "Versions/B/Autoupdate") arguments.insert(arguments.end() - 1, {"--entitlements", autoupdate});
        ASSERT_TRUE(codesign(arguments)) << code.path;
    }
    ASSERT_TRUE(sign(signing.identity, **prepared));
    // true here, with the framework embedded; the other proofs in this document pass false.
    auto proved = verify_developer_id(host, app, signing, true);
    EXPECT_TRUE(proved) << proved.error().text();
    EXPECT_TRUE(codesign({"--verify", "--deep", "--strict", app}));

    // Re-signs Autoupdate without the entitlements it was given above, then the framework and the
    // app from the inside out so every outer seal stays valid. Only that one signature differs,
    // and the proof must refuse the framework.
    ASSERT_TRUE(codesign(code_signing_arguments(version + "/Autoupdate", signing.identity, true)));
    ASSERT_TRUE(codesign(code_signing_arguments(framework, signing.identity, true)));
    ASSERT_TRUE(codesign(app_signing_arguments(app, &**prepared)));
    auto bare = verify_developer_id(host, app, signing, true);
    ASSERT_FALSE(bare);
    EXPECT_EQ(bare.error().text(), "Distribution's Sparkle framework carries unexpected entitlements");
}

}  // namespace
}  // namespace package::macos
