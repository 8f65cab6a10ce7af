/*
 * Tests the macOS distribution signature checks against a scripted host that plays codesign,
 * openssl and plutil from an in-memory table of signed items. The SignatureProof fixture builds an
 * app bundle with one library. It keys each item's entitlements, signature details and leaf
 * certificate by path, and can add every piece that sparkle::signed_code lists. Each test edits
 * that table, calls verify_developer_id, verify_signed_identity or verify_login_capability, and
 * checks the verdict or the exact error text. Parameter tables cover the refusals, the parsing of
 * CodeDirectory flags and the login capability, and direct tests cover the Sparkle helpers.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <map>

#include "packaging/macos/signing/entitlements.hpp"
#include "packaging/macos/signing/signature_verification.hpp"
#include "packaging/macos/signing/sparkle.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos {
namespace {

using testing::ScriptedHost;
using testing::TempDir;

// Team identifier that developer_details writes into both the authority name and the
// TeamIdentifier line, and that developer_id passes as the expected team.
const std::string TEAM = "ABCDE12345";
// SHA-1 text of the requested certificate; every default item's leaf holds it, so the scripted
// openssl reports it back as the matching fingerprint.
const std::string DEVELOPER = "D0D0D0D0D0D0D0D0D0D0D0D0D0D0D0D0D0D0D0D0";
// A second 40-digit SHA-1 that differs from DEVELOPER, used as a leaf that must be refused.
const std::string OTHER = "0E0E0E0E0E0E0E0E0E0E0E0E0E0E0E0E0E0E0E0E";
// Every signature-detail breach in the table expects this one message, so ad hoc, timestamp, flag,
// team and authority faults are not told apart in the error text.
const std::string SIGNATURE =
    "Distribution signature requires Developer ID, the expected team, Hardened Runtime and a secure timestamp";
// Entitlements the Sparkle Autoupdate piece must carry; SparkleEntitlements shows that an empty
// text or a fragment with another identifier is refused for that piece.
const std::string AUTOUPDATE_ENTITLEMENTS =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><plist version=\"1.0\"><dict><key>com.apple.application-identifier"
    "</key><string>org.sparkle-project.Sparkle.Autoupdate</string></dict></plist>";

// What the scripted codesign shows for one signed item.
struct Signed {
    // Returned as-is for an entitlements read; the default library item uses the empty string and
    // passes.
    std::string entitlements;
    // Returned, after a leading newline, for a -vv display.
    std::string details;
    std::string leaf;  // the SHA-1 written as the extracted leaf; empty writes no chain
};

// Builds passing Developer ID details. flags replaces the CodeDirectory flags, team replaces only
// the TeamIdentifier line while the authority name keeps TEAM, and stamp replaces the whole
// timestamp line. This lets each breach vary one field at a time.
std::string developer_details(const std::string& flags = "0x10000(runtime)", const std::string& team = TEAM,
                              const std::string& stamp = "Timestamp=Dec 15, 2026 at 4:00:00 AM") {
    return "Executable=/x\nIdentifier=x\nFormat=bundle\nCodeDirectory v=20500 size=300 flags=" + flags +
           " hashes=4+7 location=embedded\nSignature size=4000\nAuthority=Developer ID Application: Vesk Maker (" +
           TEAM + ")\nAuthority=Developer ID Certification Authority\nAuthority=Apple Root CA\n" + stamp +
           "\nInfo.plist entries=20\nTeamIdentifier=" + team + "\nSealed Resources version=2 rules=13 files=3\n";
}

// Ad hoc details: adhoc flags, a Signature=adhoc line, no Authority lines and no team; the
// ad_hoc_library case pairs them with an empty leaf.
const std::string ADHOC_DETAILS =
    "Executable=/x\nIdentifier=x\nCodeDirectory v=20400 size=300 flags=0x2(adhoc) hashes=4+0 location=embedded\n"
    "Signature=adhoc\nTeamIdentifier=not set\n";

// Returns the argument after flag, or empty when flag is absent or last; the bound i + 1 < size
// keeps i + 1 in range, and an empty list skips the loop.
std::string argument_after(const Invocation& invocation, const std::string& flag) {
    for (std::size_t i = 0; i + 1 < invocation.arguments.size(); ++i)
        if (invocation.arguments[i] == flag) return invocation.arguments[i + 1];
    return {};
}

class SignatureProof : public ::testing::Test {
public:
    // Declared before app and the paths built from it, since members are initialised in
    // declaration order; the scratch directories are also made under it.
    TempDir directory;
    std::string app = directory / "Vesk.app";
    std::string library = app + "/Contents/Frameworks/libsentencepiece.0.dylib";
    std::string framework = app + "/Contents/Frameworks/Sparkle.framework";
    // Scripted codesign state keyed by the exact path codesign gets as its last argument; items.at
    // throws for an unlisted path, so every item verification touches must be present here.
    std::map<std::string, Signed> items;
    // What the scripted plutil prints for any call; the LoginCapability cases overwrite it.
    std::string plutil_answer = "false\n";
    ScriptedHost host;

    // Writes Info.plist and the library so both exist on disk. It gives the app resource
    // entitlements and the library none, both with passing details and DEVELOPER as leaf, and then
    // installs the three scripted programs.
    void SetUp() override {
        testing::write_file(app + "/Contents/Info.plist", "<plist/>");
        testing::write_file(library, "lib");
        items[app] = {resource_entitlement_xml(), developer_details(), DEVELOPER};
        items[library] = {"", developer_details(), DEVELOPER};
        // The call kind is told apart by the second argument: --entitlements, -vv, or else
        // --extract-certificates=<prefix>.
        host.on("codesign", std::nullopt, [this](const Invocation& i) -> Result<std::string> {
            const Signed& item = items.at(i.arguments.back());
            if (i.arguments.at(1) == "--entitlements") return item.entitlements;
            if (i.arguments.at(1) == "-vv") {
                // Asserts that the caller captures stderr for the verbose display.
                EXPECT_TRUE(i.capture_stderr);
                return "\n" + item.details;
            }
            // Strips the option name and leaves the prefix that the chain is written under, with
            // the leaf going to prefix + "0". An empty leaf writes nothing, which is how a
            // signature without a chain is simulated.
            const std::string chain = i.arguments.at(1).substr(std::string("--extract-certificates=").size());
            if (!item.leaf.empty()) testing::write_file(chain + "0", item.leaf);
            return std::string();
        });
        // Reads the leaf named after -in. An unreadable file yields a command failure, and
        // otherwise the file's text is reported as its SHA-1 fingerprint.
        host.on("/usr/bin/openssl", std::nullopt, [](const Invocation& i) -> Result<std::string> {
            const std::string leaf = argument_after(i, "-in");
            if (access(leaf.c_str(), R_OK) != 0)
                return std::unexpected(PackageError::command("/usr/bin/openssl", "exit status: 1"));
            return "SHA1 Fingerprint=" + testing::read_file(leaf) + "\n";
        });
        host.on("/usr/bin/plutil", std::nullopt, [this](const Invocation&) -> Result<std::string> { return plutil_answer; });
    }

    // Makes each path that sparkle::signed_code lists a directory, through a .keep file, and signs
    // it like the other items. The framework itself is among those paths, and only the
    // Versions/B/Autoupdate piece gets entitlements.
    void add_framework() {
        for (const auto& code : sparkle::signed_code(framework)) {
            testing::write_file(code.path + "/.keep", "");
            items[code.path] = {code.kind == "Versions/B/Autoupdate" ? AUTOUPDATE_ENTITLEMENTS : "",
                                developer_details(), DEVELOPER};
        }
    }

    // Each call makes a new scratch under directory/target.
    Result<SigningScratch> scratch() { return SigningScratch::create(directory / "target"); }

    // Runs the Developer ID proof with no provisioned part. feed says whether an update feed is
    // expected, which decides whether the Sparkle framework must be present or absent.
    Status developer_id(bool feed) {
        DeveloperIdSigning signing{DEVELOPER, TEAM, TRY(scratch()), std::nullopt};
        return verify_developer_id(host, app, signing, feed);
    }
};

TEST_F(SignatureProof, DeveloperIdWithoutFeed) {
    auto proved = developer_id(false);
    EXPECT_TRUE(proved) << proved.error().text();
}

// Entitlement reads are recorded in call order, so this fixes the walk: app, library, then the
// Sparkle pieces in the listed order, with the framework itself last.
TEST_F(SignatureProof, DeveloperIdWithFeedProvesEveryFrameworkPiece) {
    add_framework();
    auto proved = developer_id(true);
    ASSERT_TRUE(proved) << proved.error().text();
    std::vector<std::string> entitlement_reads;
    for (const auto& i : host.recorded())
        if (i.program == "codesign" && i.arguments.at(1) == "--entitlements") entitlement_reads.push_back(i.arguments.back());
    EXPECT_EQ(entitlement_reads,
              (std::vector<std::string>{app, library, framework + "/Versions/B/XPCServices/Installer.xpc",
                                        framework + "/Versions/B/XPCServices/Downloader.xpc",
                                        framework + "/Versions/B/Updater.app", framework + "/Versions/B/Autoupdate",
                                        framework}));
}

struct Breach {
    std::string name;
    std::function<void(SignatureProof&)> arrange;
    bool feed;
    std::string error;
};

// Makes gtest print the case name in failure messages instead of the struct's raw bytes.
void PrintTo(const Breach& b, std::ostream* out) { *out << b.name; }

class Breaches : public SignatureProof, public ::testing::WithParamInterface<Breach> {};

// Each case starts from the passing fixture and changes one thing, so the expected error is tied
// to that single change.
TEST_P(Breaches, Message) {
    GetParam().arrange(*this);
    auto proved = developer_id(GetParam().feed);
    ASSERT_FALSE(proved);
    EXPECT_EQ(proved.error().text(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Table, Breaches,
    ::testing::Values(
        Breach{"ad_hoc_library", [](SignatureProof& p) { p.items[p.library] = {"", ADHOC_DETAILS, ""}; }, false,
               SIGNATURE},
        Breach{"missing_timestamp",
               [](SignatureProof& p) { p.items[p.app].details = developer_details("0x10000(runtime)", TEAM, "Timestamp=none"); },
               false, SIGNATURE},
        Breach{"no_timestamp_line",
               [](SignatureProof& p) { p.items[p.app].details = developer_details("0x10000(runtime)", TEAM, "Signed Time=x"); },
               false, SIGNATURE},
        Breach{"missing_runtime_flag",
               [](SignatureProof& p) { p.items[p.app].details = developer_details("0x0(none)"); }, false, SIGNATURE},
        Breach{"wrong_team",
               [](SignatureProof& p) { p.items[p.app].details = developer_details("0x10000(runtime)", "ZZZZZ99999"); },
               false, SIGNATURE},
        Breach{"other_authority",
               [](SignatureProof& p) {
                   // Swaps only the certificate kind in the first authority line, leaving the team
                   // and the rest of a passing signature as they were.
                   std::string& details = p.items[p.app].details;
                   const std::string developer = "Authority=Developer ID Application: ";
                   details.replace(details.find(developer), developer.size(), "Authority=Apple Development: ");
               },
               false, SIGNATURE},
        Breach{"two_team_lines",
               [](SignatureProof& p) { p.items[p.app].details += "TeamIdentifier=" + TEAM + "\n"; }, false, SIGNATURE},
        Breach{"extra_entitlement",
               [](SignatureProof& p) {
                   std::string text = resource_entitlement_xml();
                   // Inserts a sandbox key before the last </dict>, so the document stays well
                   // formed and the only difference is the extra entitlement.
                   text.insert(text.rfind("</dict>"), "<key>com.apple.security.app-sandbox</key><true/>");
                   p.items[p.app].entitlements = text;
               },
               false, "Unprovisioned distribution contains unexpected entitlements"},
        Breach{"missing_capability",
               [](SignatureProof& p) { p.items[p.app].entitlements = "<dict></dict>"; }, false,
               "Signing entitlements must enable Calendar and Reminders access"},
        Breach{"library_entitlements",
               [](SignatureProof& p) { p.items[p.library].entitlements = "<dict><key>a</key><true/></dict>"; }, false,
               "Unprovisioned distribution contains unexpected entitlements"},
        Breach{"other_certificate", [](SignatureProof& p) { p.items[p.library].leaf = OTHER; }, false,
               "Distribution code has a different signing certificate"},
        Breach{"unexpected_profile",
               [](SignatureProof& p) { testing::write_file(p.app + "/Contents/embedded.provisionprofile", "p"); },
               false, "Unprovisioned distribution contains an unexpected provisioning profile"},
        Breach{"feed_without_framework", [](SignatureProof&) {}, true, "Distribution is missing its Sparkle framework"},
        Breach{"framework_without_feed", [](SignatureProof& p) { p.add_framework(); }, false,
               "Distribution without an update feed carries a Sparkle framework"},
        Breach{"autoupdate_without_entitlements",
               [](SignatureProof& p) {
                   p.add_framework();
                   // Autoupdate without its entitlements is refused, which matches the unit-level
                   // SparkleEntitlements rules.
                   p.items[p.framework + "/Versions/B/Autoupdate"].entitlements = "";
               },
               true, "Distribution's Sparkle framework carries unexpected entitlements"},
        Breach{"updater_with_entitlement",
               [](SignatureProof& p) {
                   p.add_framework();
                   // A bare key fragment is enough to refuse Updater.app, since that piece accepts
                   // only blank text.
                   p.items[p.framework + "/Versions/B/Updater.app"].entitlements = "<key>x</key>";
               },
               true, "Distribution's Sparkle framework carries unexpected entitlements"}));

// A library signed ad hoc writes no chain; the app's leaf from the item before must not be measured.
TEST_F(SignatureProof, StaleLeafIsNeverMeasured) {
    // The expected Command error, rather than a certificate mismatch, shows that the absent chain
    // file itself stops verification.
    items[library].leaf = "";
    auto proved = developer_id(false);
    ASSERT_FALSE(proved);
    EXPECT_EQ(proved.error().kind(), PackageError::Kind::Command);
}

struct FlagsCase {
    std::string flags;
    bool passes;
};

class RuntimeFlags : public SignatureProof, public ::testing::WithParamInterface<FlagsCase> {};

// Only the app's flags vary, and the verdict goes by the hex value, not the label. A bare value
// passes and a label without digits fails. Other bits beside 0x10000 are accepted, and so are
// leading zeros and a plus sign after 0x. A non-hex digit fails, and so does a nine-digit value
// with a nonzero leading digit.
TEST_P(RuntimeFlags, Verdict) {
    items[app].details = developer_details(GetParam().flags);
    auto proved = developer_id(false);
    EXPECT_EQ(bool(proved), GetParam().passes) << GetParam().flags;
}

INSTANTIATE_TEST_SUITE_P(Table, RuntimeFlags,
                         ::testing::Values(FlagsCase{"0x10000(runtime)", true}, FlagsCase{"0x10000", true},
                                           FlagsCase{"0x0(none)", false}, FlagsCase{"0x10002(adhoc,runtime)", true},
                                           FlagsCase{"0x000010000(runtime)", true},
                                           FlagsCase{"0x100010000(runtime)", false}, FlagsCase{"0x+10000", true},
                                           FlagsCase{"0x(runtime)", false}, FlagsCase{"0x1000g(runtime)", false}));

// Fixture for verify_signed_identity. Its details carry no flags, authority or timestamp and still
// pass, so this proof does not require them.
class ProvisionedProof : public SignatureProof {
public:
    std::string profile = "PROFILE-BYTES";

    void SetUp() override {
        // Base SetUp runs first so the scripted programs and the library exist before the app's
        // item is replaced.
        SignatureProof::SetUp();
        items[app] = {entitlement_xml(TEAM), "Identifier=x\nTeamIdentifier=" + TEAM + "\n",
                      DEVELOPER};
        testing::write_file(app + "/Contents/embedded.provisionprofile", profile);
    }

    Status prove() {
        // Empty entitlements path and distribution set to true; the profile text must equal the
        // embedded file.
        PreparedSigning signing{DEVELOPER, TEAM, profile, "", TRY(scratch()), true};
        return verify_signed_identity(host, app, signing);
    }
};

TEST_F(ProvisionedProof, Passes) {
    auto proved = prove();
    EXPECT_TRUE(proved) << proved.error().text();
}

// One changed final byte is enough to be refused.
TEST_F(ProvisionedProof, ProfileDifferingByOneByte) {
    testing::write_file(app + "/Contents/embedded.provisionprofile", "PROFILE-BYTEZ");
    auto proved = prove();
    ASSERT_FALSE(proved);
    EXPECT_EQ(proved.error().text(), "The built app's provisioning profile differs from the validated input");
}

TEST_F(ProvisionedProof, AdHocOrOtherTeam) {
    // An ad hoc marker appended to otherwise matching details is refused; the second half replaces
    // the whole details with another team only.
    items[app].details += "Signature=adhoc\n";
    auto adhoc = prove();
    ASSERT_FALSE(adhoc);
    EXPECT_EQ(adhoc.error().text(), "The built app's code signature does not match its provisioned identity");
    items[app].details = "TeamIdentifier=ZZZZZ99999\n";
    auto other = prove();
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().text(), "The built app's code signature does not match its provisioned identity");
}

TEST_F(ProvisionedProof, OtherLeaf) {
    items[app].leaf = OTHER;
    auto proved = prove();
    ASSERT_FALSE(proved);
    EXPECT_EQ(proved.error().text(), "The built app's leaf signing certificate differs from the requested identity");
}

// The app carries provisioned entitlements and an embedded profile yet passes verify_developer_id.
// After the profile changes, the provisioned-identity message comes back, so the provisioned proof
// runs inside the Developer ID proof.
TEST_F(ProvisionedProof, DeveloperIdRunsItFirst) {
    items[app].entitlements = entitlement_xml(TEAM);
    items[app].details = developer_details();
    // Two separate scratches are made, one for the Developer ID part and one for its provisioned
    // part.
    DeveloperIdSigning signing{DEVELOPER, TEAM, scratch().value(),
                               PreparedSigning{DEVELOPER, TEAM, profile, "", scratch().value(), true}};
    auto proved = verify_developer_id(host, app, signing, false);
    EXPECT_TRUE(proved) << proved.error().text();
    testing::write_file(app + "/Contents/embedded.provisionprofile", "changed");
    auto changed = verify_developer_id(host, app, signing, false);
    ASSERT_FALSE(changed);
    EXPECT_EQ(changed.error().text(), "The built app's provisioning profile differs from the validated input");
}

struct LoginCase {
    std::string name;
    std::string plist;
    std::string plutil;
    std::string error;
};

void PrintTo(const LoginCase& c, std::ostream* out) { *out << c.name; }

class LoginCapability : public SignatureProof, public ::testing::WithParamInterface<LoginCase> {};

TEST_P(LoginCapability, Verdict) {
    const std::string path = directory / "Info.plist";
    testing::write_file(path, GetParam().plist);
    plutil_answer = GetParam().plutil;
    auto proved = verify_login_capability(host, path);
    // An empty expected error marks a passing case, which must make exactly one plutil call
    // extracting the key as a raw value expected to be Boolean.
    if (GetParam().error.empty()) {
        EXPECT_TRUE(proved) << proved.error().text();
        EXPECT_EQ(host.commands(), (std::vector<std::string>{"/usr/bin/plutil -extract VeskLoginItemRegistrationAllowed "
                                                             "raw -expect bool -o - " + path}));
    } else {
        ASSERT_FALSE(proved);
        EXPECT_EQ(proved.error().text(), GetParam().error);
    }
}

// Shared text for a duplicated key, a true value and a missing key.
const std::string EXACTLY_ONE = "Disposable app must declare exactly one false login capability";

// The text and plutil must agree. second_copy fails though plutil says false, and plutil_disagrees
// fails though the text says false. A trailing CR LF in plutil's answer is tolerated.
INSTANTIATE_TEST_SUITE_P(
    Table, LoginCapability,
    ::testing::Values(
        LoginCase{"false", "<dict><key>VeskLoginItemRegistrationAllowed</key>\n\t<false/></dict>", "false\r\n", ""},
        LoginCase{"second_copy",
                  "<dict><key>VeskLoginItemRegistrationAllowed</key><false/><key>VeskLoginItemRegistrationAllowed</key>"
                  "<true/></dict>",
                  "false\n", EXACTLY_ONE},
        LoginCase{"true", "<dict><key>VeskLoginItemRegistrationAllowed</key><true/></dict>", "true\n", EXACTLY_ONE},
        LoginCase{"missing", "<dict></dict>", "false\n", EXACTLY_ONE},
        LoginCase{"plutil_disagrees", "<dict><key>VeskLoginItemRegistrationAllowed</key><false/></dict>", "0\n",
                  "Disposable app login capability is not Boolean false"},
        LoginCase{"escaped_key", "<dict><key>Vesk&amp;</key><false/></dict>", "false\n",
                  "Bundle plist keys must use literal XML text"}));

TEST_F(SignatureProof, LoginCapabilityReadsInfoPlistAsUtf8Text) {
    const std::string path = directory / "Info.plist";
    // Key and value are right, but the 0xff byte makes the file invalid UTF-8.
    testing::write_file(path, "<dict><key>VeskLoginItemRegistrationAllowed</key><false/><string>\xff</string></dict>");
    plutil_answer = "false\n";
    auto proved = verify_login_capability(host, path);
    ASSERT_FALSE(proved);
    EXPECT_EQ(proved.error(), PackageError::io(path, IoError::custom("stream did not contain valid UTF-8")));
    // No command ran, so the file is read and checked as UTF-8 before plutil is called.
    EXPECT_TRUE(host.commands().empty());
}

// Autoupdate accepts only its exact entitlements document. Updater.app accepts whitespace-only
// text but not that document. An empty kind refuses any key.
TEST(SparkleEntitlements, Rules) {
    EXPECT_TRUE(sparkle::acceptable_entitlements("Versions/B/Autoupdate", AUTOUPDATE_ENTITLEMENTS));
    EXPECT_FALSE(sparkle::acceptable_entitlements("Versions/B/Autoupdate", ""));
    EXPECT_FALSE(sparkle::acceptable_entitlements("Versions/B/Autoupdate",
                                                  "<key>com.apple.application-identifier</key><string>x</string>"));
    EXPECT_TRUE(sparkle::acceptable_entitlements("Versions/B/Updater.app", "  "));
    EXPECT_FALSE(sparkle::acceptable_entitlements("Versions/B/Updater.app", AUTOUPDATE_ENTITLEMENTS));
    EXPECT_FALSE(sparkle::acceptable_entitlements("", "<key>x</key>"));
}

// embedded returns the framework path only when it is a directory; a missing bundle and a plain
// file both give nothing.
TEST(SparkleEmbedded, OnlyADirectory) {
    TempDir directory;
    EXPECT_FALSE(sparkle::embedded(directory / "A.app"));
    testing::write_file(directory / "A.app/Contents/Frameworks/Sparkle.framework", "file");
    EXPECT_FALSE(sparkle::embedded(directory / "A.app"));
    testing::write_file(directory / "B.app/Contents/Frameworks/Sparkle.framework/Versions/B/x", "");
    EXPECT_EQ(sparkle::embedded(directory / "B.app"), directory / "B.app/Contents/Frameworks/Sparkle.framework");
}

}  // namespace
}  // namespace package::macos
