/*
 * Exercises the signing checks of a replacement release inside the simulated Mac: profile,
 * identity and certificate validation in the order the replacement command runs them, signature
 * read-back on single and universal app bundles, and helper signing proved against its parent app.
 * The ReleaseSigning fixture holds a fresh temporary directory and a SystemHost that runs the
 * simulated `security`, `codesign` and `openssl`. Its helpers build a profile through the signing
 * kit, a minimal bundle with a real Mach-O executable, and a codesign run with chosen options. One
 * more helper mints a second Developer ID certificate of the same team into the simulated
 * keychain. Each test needs a SigningKit that reports `made()`, and compares outcomes as one
 * string: "ok" or the error's text.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "packaging/macos/host.hpp"
#include "packaging/macos/plist_dictionary.hpp"
#include "packaging/macos/signing/helper_signature.hpp"
#include "packaging/macos/signing/release_checks.hpp"
#include "packaging/macos/signing/release_signature.hpp"
#include "packaging/settings.hpp"
#include "tests/support/replacement_release.hpp"
#include "tests/support/signing_kit.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::replacement {
namespace {

using formats::plist::Array;
using formats::plist::Data;
using formats::plist::Date;
using formats::plist::Dictionary;
using testing::SigningKit;
using testing::TempDir;

// Copied into std::string so it can be concatenated into the openssl subject and into helper
// identifiers.
const std::string TEAM(settings::TEAM_IDENTIFIER);
const std::string STORE(settings::STORE_APP_IDENTIFIER);
const std::string DEBUG_ID(settings::DEBUG_APP_IDENTIFIER);
// Shared by the expired-date and wrong-platform cases, which both end in this one sentence.
constexpr std::string_view NOT_AUTHORISED = "Profile does not authorize the native identity and private Keychain group";

// Only the channel and the certificate SHA-1 are set; every other Manifest field keeps its
// default, so the checks here can depend only on these two.
Manifest manifest(DistributionChannel channel, std::string sha1) {
    Manifest m;
    m.channel = channel;
    m.certificate_sha1 = std::move(sha1);
    return m;
}

// Runs a command through the shell and collects its standard output in 4096-byte reads; standard
// error is not captured. If popen fails, an empty string is returned and no expectation is
// recorded. A nonzero exit status is a non-fatal failure that names the command, and the output
// read so far is still returned.
std::string shell(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return output;
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    EXPECT_EQ(pclose(pipe), 0) << command;
    return output;
}

// Folds a Result into "ok" or its error text, so every expectation compares one string.
template <typename T>
std::string text(const Result<T>& result) {
    return result ? std::string("ok") : result.error().text();
}

// Each test gets its own directory, removed with the fixture, so bundles and profiles of one test
// never meet another's.
class ReleaseSigning : public ::testing::Test {
public:
    TempDir directory;
    SystemHost host;

    // A profile for the channel, signed like Apple's with the kit's profile signer.
    std::string profile(const SigningKit& kit, DistributionChannel channel, const std::function<void(Dictionary&)>& change,
                        const std::vector<std::string>& certificates = {"developer-id", "development", "distribution"}) {
        // Every call writes the same release.provisionprofile path, so a profile must be checked
        // before the next one is made. The certificates list names which kit certificates the
        // profile authorizes; the default list allows all three channel certificates.
        return testing::replacement_profile(kit, channel, change, directory / "release.provisionprofile", certificates);
    }

    // What the replacement command does with a release profile, in its order.
    std::string checks(const std::string& profile_path, const Manifest& release) {
        // `security cms -D` strips the CMS signature and yields the profile's plist text, which
        // dictionary() then parses.
        const std::string decoded = *run(host, "/usr/bin/security", {"cms", "-D", "-i", profile_path});
        const auto profile = dictionary(decoded);
        if (!profile) return profile.error().text();
        // The clock is read once, so the expiry comparison in validate_profile uses one fixed
        // instant.
        const auto now = std::chrono::system_clock::now();
        // The order is profile, then identity, then certificate, and each step returns its first
        // error, so a case whose profile fails is never compared against the keychain.
        if (auto valid = validate_profile(*profile, release, now); !valid) return valid.error().text();
        // `find-identity -v -p codesigning` lists only valid code-signing identities; a
        // certificate outside that list, such as the kit's mail-only one, is expected to fail as
        // an unavailable identity.
        const auto identities = run(host, "/usr/bin/security", {"find-identity", "-v", "-p", "codesigning"});
        if (!identities) return identities.error().text();
        if (auto valid = validate_identity(*identities, release); !valid) return valid.error().text();
        // The scratch directory given to validate_certificate is removed when checks returns.
        TempDir scratch;
        return text(validate_certificate(host, *profile, release, scratch.path()));
    }

    // A second Developer ID certificate of the team, issued by the kit's authority.
    std::string second_identity(const SigningKit& kit) {
        const std::string ids = kit.directory() + "/identities";
        const std::string ca = kit.directory() + "/ca/developer-id-ca";
        const std::string extensions = directory / "second.ext";
        // Extensions for a non-CA leaf limited to digital signatures and code signing, plus the
        // extension line given as is.
        testing::write_file(extensions,
                            "basicConstraints = critical,CA:false\nkeyUsage = critical,digitalSignature\n"
                            "extendedKeyUsage = critical,codeSigning\n1.2.840.113635.100.6.1.13 = ASN1:NULL\n");
        const std::string key = ids + "/second.key", pem = ids + "/second.pem";
        // Makes a P-256 key, a request whose common name and OU both carry TEAM, and a 30-day
        // certificate issued by the kit's Developer ID CA. The steps are joined by &&, so a
        // failure skips the rest and shell records the nonzero status.
        shell("openssl ecparam -name prime256v1 -genkey -noout -out '" + key + "' 2>/dev/null && openssl req -new -key '" + key +
              "' -subj '/CN=Developer ID Application: Vesk Simulated Second (" + TEAM + ")/OU=" + TEAM +
              "/O=Vesk Simulated/C=US' -out '" + ids + "/second.csr' && openssl x509 -req -in '" + ids + "/second.csr' -CA '" +
              ca + ".pem' -CAkey '" + ca + ".key' -CAcreateserial -days 30 -extfile '" + extensions + "' -out '" + pem +
              "' 2>/dev/null");
        // Placing the PEM and key in the simulated keychain directory is what lets the simulated
        // `security` and `codesign` find the new identity.
        const std::string keychain = std::string(std::getenv("VESK_SIMULATED_ROOT")) + "/security/keychain/";
        std::filesystem::copy_file(pem, keychain + "second.pem");
        std::filesystem::copy_file(key, keychain + "second.key");
        // The fingerprint line reads as a label, '=', then colon-separated hex; sed drops
        // everything up to '=' and all colons, so "...=AB:CD:EF" becomes "ABCDEF".
        std::string sha1 = shell("openssl x509 -in '" + pem + "' -noout -sha1 -fingerprint | sed 's/.*=//; s/://g'");
        while (!sha1.empty() && sha1.back() == '\n') sha1.pop_back();
        return sha1;
    }

    // Vesk.app with a universal main executable and the store identifier.
    std::string app(const std::string& name, const std::string& identifier, const std::string& channel,
                    std::vector<std::string> architectures = {"arm64", "x86_64"}) {
        // Each bundle name is a separate directory under the fixture's directory, so several
        // bundles can coexist in one test.
        const std::string bundle = directory / name;
        std::filesystem::create_directories(bundle + "/Contents/MacOS");
        std::filesystem::create_directories(bundle + "/Contents/Resources");
        // A resource file gives the bundle something for the signature's resource seal to cover.
        testing::write_file(bundle + "/Contents/Resources/notes.txt", "notes\n");
        Dictionary info;
        info.insert("CFBundleExecutable", "vesk");
        info.insert("CFBundleIdentifier", identifier);
        info.insert("CFBundlePackageType", "APPL");
        info.insert("VeskDistributionChannel", channel);
        // A failed plist write is a non-fatal failure; the bundle is still returned.
        EXPECT_TRUE(write_plist(bundle + "/Contents/Info.plist", info));
        std::vector<std::string> options;
        // One `--arch` pair per architecture; the default two make a universal main executable.
        for (const auto& a : architectures) {
            options.push_back("--arch");
            options.push_back(a);
        }
        EXPECT_TRUE(testing::make_macho(bundle + "/Contents/MacOS/vesk", options));
        return bundle;
    }

    // Builds a codesign command from flags: `--force` replaces any existing signature, so the same
    // path can be re-signed, as the helper test does three times.
    std::string sign(const std::string& path, const std::string& identity, const Dictionary* entitlements,
                     bool runtime = true, bool timestamp = true, const std::string& identifier = "") {
        std::vector<std::string> arguments{"--force", "--sign", identity};
        if (!identifier.empty()) arguments.insert(arguments.end(), {"--identifier", identifier});
        if (runtime) arguments.insert(arguments.end(), {"--options", "runtime"});
        if (timestamp) arguments.push_back("--timestamp");
        if (entitlements) {
            // The entitlements file is one shared path, overwritten on each signing call.
            const std::string file = directory / "signing.entitlements";
            EXPECT_TRUE(write_plist(file, *entitlements));
            // `--generate-entitlement-der` asks codesign to embed the DER form of the entitlements
            // beside the plist form.
            arguments.insert(arguments.end(), {"--generate-entitlement-der", "--entitlements", file});
        }
        arguments.push_back(path);
        return text(run(host, "/usr/bin/codesign", arguments));
    }
};

// Each channel first passes with its own certificate; every later case changes one input and
// expects the first sentence the check order produces.
TEST_F(ReleaseSigning, ProfilesIdentitiesAndCertificatesThroughTheKeychain) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    SigningKit kit;
    ASSERT_TRUE(kit.made());
    using C = DistributionChannel;
    const std::string developer_id = kit.sha1("developer-id");
    // An empty change leaves the kit's profile as made.
    const auto none = [](Dictionary&) {};
    EXPECT_EQ(checks(profile(kit, C::direct, none), manifest(C::direct, developer_id)), "ok");
    EXPECT_EQ(checks(profile(kit, C::development, none), manifest(C::development, kit.sha1("development"))), "ok");
    EXPECT_EQ(checks(profile(kit, C::store, none), manifest(C::store, kit.sha1("distribution"))), "ok");
    // A Developer ID cannot sign for the store.
    EXPECT_EQ(checks(profile(kit, C::store, none), manifest(C::store, developer_id)),
              "Signing certificate does not match the channel and native team");
    // Adding an empty ProvisionedDevices array to a direct profile is enough to be refused as the
    // wrong channel.
    EXPECT_EQ(checks(profile(kit, C::direct, [](Dictionary& p) { p.set("ProvisionedDevices", Array{}); }),
                     manifest(C::direct, developer_id)),
              "Provisioning profile does not match the distribution channel");
    // An ExpirationDate of Date{0} against the current time is refused with the same sentence as
    // an unauthorized profile.
    EXPECT_EQ(checks(profile(kit, C::direct, [](Dictionary& p) { p.set("ExpirationDate", Date{0}); }),
                     manifest(C::direct, developer_id)),
              NOT_AUTHORISED);
    EXPECT_EQ(checks(profile(kit, C::direct, [](Dictionary& p) { p.set("Platform", Array{"iOS"}); }),
                     manifest(C::direct, developer_id)),
              NOT_AUTHORISED);
    // The developer-id certificate is refused for the development channel just as it is for the
    // store.
    EXPECT_EQ(checks(profile(kit, C::development, none), manifest(C::development, developer_id)),
              "Signing certificate does not match the channel and native team");
    EXPECT_EQ(checks(profile(kit, C::direct, none), manifest(C::direct, kit.sha1("mail-only"))),
              "Requested signing identity is unavailable");
    // The profile here authorizes only the other-team and development certificates, so the
    // developer-id certificate is named as not authorized.
    EXPECT_EQ(checks(profile(kit, C::direct, none, {"other-team", "development"}), manifest(C::direct, developer_id)),
              "Profile does not authorize the requested signing certificate");
}

TEST_F(ReleaseSigning, UniversalAppSignaturesReadBackSliceBySlice) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    SigningKit kit;
    ASSERT_TRUE(kit.made());
    const std::string sha1 = kit.sha1("developer-id");
    const Manifest direct = manifest(DistributionChannel::direct, sha1);
    // The entitlements contract for the store identifier; each signed bundle below must carry
    // exactly this dictionary.
    const Dictionary contract = *replacement_metadata::entitlements(STORE);
    // The flag in LeafOptions switches the per-slice leaf comparison: the mixed bundle below
    // passes with it off and fails with it on.
    const LeafOptions universal{directory / "leaves", true};
    // The leaf scratch directory has to exist before verify_signature uses it.
    std::filesystem::create_directories(universal.scratch);

    const std::string good = app("Vesk.app", STORE, "direct");
    // Signed with hardened runtime, timestamp and the contract, the bundle is the baseline that
    // must verify.
    ASSERT_EQ(sign(good, sha1, &contract), "ok");
    EXPECT_EQ(text(verify_signature(host, good, direct, true, universal)), "ok");

    // A Boolean of the contract stored as an integer.
    Dictionary integer = contract;
    // The value 1 stands where the contract has a Boolean; the entitlement comparison is expected
    // to see the type change and refuse it.
    integer.set("com.apple.security.app-sandbox", 1);
    const std::string typed = app("Typed.app", STORE, "direct");
    ASSERT_EQ(sign(typed, sha1, &integer), "ok");
    EXPECT_EQ(text(verify_signature(host, typed, direct, true, universal)),
              "Signed entitlements differ from the replacement contract");

    const std::string soft = app("Soft.app", STORE, "direct");
    // Passing false for runtime drops `--options runtime`, which the check reports with the
    // identity and authority sentence.
    ASSERT_EQ(sign(soft, sha1, &contract, false), "ok");
    EXPECT_EQ(text(verify_signature(host, soft, direct, true, universal)),
              "Signed code has an unexpected identity, authority or hardened runtime");

    // Signed for another team: the designated requirement refuses it in codesign itself.
    const std::string foreign = app("Foreign.app", STORE, "direct");
    ASSERT_EQ(sign(foreign, kit.sha1("other-team"), &contract), "ok");
    const auto refused = verify_signature(host, foreign, direct, true, universal);
    ASSERT_FALSE(refused);
    // Only the error kind is checked: the refusal comes from a command run, not from a comparison
    // of this code.
    EXPECT_EQ(refused.error().kind(), PackageError::Kind::Command);

    // The Intel slice signed with another certificate of the team: arm64 passes, then the leaf
    // of x86_64 differs. Both slices are signed as the same bundle, then joined.
    const std::string second = second_identity(kit);
    // The arm64 and x86_64 bundles carry the same identifier, contract and resources, so their
    // signatures differ only in the signing certificate.
    const std::string arm = app("Arm.app", STORE, "direct", {"arm64"});
    const std::string intel = app("Intel.app", STORE, "direct", {"x86_64"});
    ASSERT_EQ(sign(arm, sha1, &contract), "ok");
    ASSERT_EQ(sign(intel, second, &contract), "ok");
    // The bundle starts as arm64 only so its resources match the two above; its executable is then
    // replaced by the joined one.
    const std::string mixed = app("Mixed.app", STORE, "direct", {"arm64"});
    std::filesystem::remove(mixed + "/Contents/MacOS/vesk");
    // lipo joins the two already-signed thin executables, so each slice keeps its own embedded
    // signature.
    shell("llvm-lipo-14 -create '" + arm + "/Contents/MacOS/vesk' '" + intel + "/Contents/MacOS/vesk' -output '" + mixed +
          "/Contents/MacOS/vesk'");
    // The arm64 bundle's resource seal is reused; it holds because both bundles were made with the
    // same resource files.
    std::filesystem::copy(arm + "/Contents/_CodeSignature", mixed + "/Contents/_CodeSignature");
    // With leaf comparison off, both slices of the team verify, proving the later failure comes
    // only from the leaf check.
    EXPECT_EQ(text(verify_signature(host, mixed, direct, true, {universal.scratch, false})), "ok");
    EXPECT_EQ(text(verify_signature(host, mixed, direct, true, universal)), "Signed artifact uses a different leaf certificate");
}

TEST_F(ReleaseSigning, HelpersSignedReadBackAndProvedAgainstTheirApp) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    SigningKit kit;
    ASSERT_TRUE(kit.made());
    const std::string sha1 = kit.sha1("developer-id");
    const Manifest direct = manifest(DistributionChannel::direct, sha1);
    const std::string parent = app("Vesk.app", STORE, "direct", {"arm64"});
    const std::string helper = parent + "/Contents/Helpers/zadar-helper";
    std::filesystem::create_directories(parent + "/Contents/Helpers");
    ASSERT_TRUE(testing::make_macho(helper, {"--arch", "arm64"}));
    // The helper's identifier is the store identifier with a suffix, the form helper checks are
    // given.
    const std::string identifier = STORE + ".zadar-helper";
    const std::string working = directory / "work";
    std::filesystem::create_directories(working);
    // Confirms that helper signing and verification leave nothing behind in their working
    // directory.
    auto no_scratch = [&] { return std::filesystem::is_empty(working); };

    // Signs and verifies in one call before the parent exists as a signed bundle.
    ASSERT_EQ(text(helper_signature::sign_and_verify(host, helper, direct, working, {identifier, false})), "ok");
    EXPECT_TRUE(no_scratch());
    EXPECT_EQ(text(helper_signature::verify(host, helper, direct, working, {identifier, false})), "ok");
    const Dictionary contract = *replacement_metadata::entitlements(STORE);
    // The parent is signed after the helper is in place, so the parent's seal covers the signed
    // helper that verify_installed then checks.
    ASSERT_EQ(sign(parent, sha1, &contract), "ok");
    EXPECT_EQ(text(helper_signature::verify_installed(host, helper, parent, identifier, false)), "ok");

    // A helper re-signed by another certificate of another team fails its own strict check.
    const std::string other = parent + "/Contents/Helpers/other-helper";
    ASSERT_TRUE(testing::make_macho(other, {"--arch", "arm64"}));
    const Dictionary inherit = helper_signature::entitlements();
    ASSERT_EQ(sign(other, kit.sha1("other-team"), &inherit, true, true, STORE + ".other-helper"), "ok");
    // Signed by another team, the helper fails its own strict check; only the failure is asserted,
    // not its text.
    EXPECT_FALSE(helper_signature::verify(host, other, direct, working, {STORE + ".other-helper", false}));
    // Without a timestamp, a direct helper is refused.
    ASSERT_EQ(sign(other, sha1, &inherit, true, false, STORE + ".other-helper"), "ok");
    EXPECT_EQ(text(helper_signature::verify(host, other, direct, working, {STORE + ".other-helper", false})),
              "Helper distribution signature has no secure timestamp");
    // Another certificate of the same team: the helper's leaf differs from the app's.
    ASSERT_EQ(sign(other, second_identity(kit), &inherit, true, true, STORE + ".other-helper"), "ok");
    // The parent is re-signed so its seal matches the newly signed helper; otherwise the parent
    // check would fail before the leaf comparison.
    ASSERT_EQ(sign(parent, sha1, &contract), "ok");
    EXPECT_EQ(text(helper_signature::verify_installed(host, other, parent, STORE + ".other-helper", false)),
              "Signed artifact uses a different leaf certificate");
    // Even after the failing checks, the working directory stays empty.
    EXPECT_TRUE(no_scratch());
}

}  // namespace
}  // namespace package::macos::replacement
