/*
 * Tests prepare_signing and its helpers, which turn build settings into a provisioned signing, a
 * Developer ID signing, both, or none. The fixture scripts security for the Keychain listing and
 * the profile decode, date for the current time, and openssl for base64 and fingerprints. As a
 * result, a certificate written into the Profile text comes back as its colon-separated
 * fingerprint. Tests inspect the prepared variant, the codesign arguments from
 * app_signing_arguments, and how many scratch directories stay under the target, with every
 * refusal expected to leave none. Direct tests cover scratch naming, certificate team parsing,
 * profile distribution and team detection, and fingerprint matching.
 */
#include <gtest/gtest.h>
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "packaging/macos/build/build_settings.hpp"
#include "packaging/macos/signing/entitlements.hpp"
#include "packaging/macos/signing/signing_input.hpp"
#include "packaging/settings.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/signing_kit.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos {
namespace {

using testing::ScriptedHost;
using testing::TempDir;

const std::string TEAM = "ABCDE12345";
const std::string OTHER_TEAM = "ZZZZZ99999";
const std::string DEVELOPER = "D0D0D0D0D0D0D0D0D0D0D0D0D0D0D0D0D0D0D0D0";
const std::string DEVELOPMENT = "A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1";
// The scripted date answers with this time, so profile expiry is judged against it.
const std::string NOW = "2026-12-15T04:00:00Z";

// Team-prefixed app identifier, used as both the entitlements' identifier and the keychain group.
std::string app_id(const std::string& team = TEAM) { return team + "." + std::string(settings::DIRECT_APP_IDENTIFIER); }

// A decoded profile; its certificates are written as their SHA-1 text, which the scripted openssl
// turns into its fingerprint.
struct Profile {
    // team fills both the entitlements' team-identifier and the TeamIdentifier array.
    std::string team = TEAM;
    // Only the ApplicationIdentifierPrefix, so team_mismatch can make it disagree with team.
    std::string prefix = TEAM;
    std::string platform = "OSX";
    std::string expiration = "2027-12-15T04:00:00Z";
    // The defaults authorise the app through the TEAM.* wildcard.
    std::string application = TEAM + ".*";
    std::string group = TEAM + ".*";
    std::vector<std::string> certificates = {DEVELOPER};
    // true writes ProvisionsAllDevices, false a ProvisionedDevices list.
    bool all_devices = true;
    // Raw plist text inserted before TeamIdentifier, such as a get-task-allow key.
    std::string extra;

    // Builds the decoded plist in a fixed key order; each certificate becomes one <data> entry.
    std::string text() const {
        std::string certs;
        for (const auto& c : certificates) certs += "\n\t\t<data>\n\t\t" + c + "\n\t\t</data>";
        return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
               "\t<key>ApplicationIdentifierPrefix</key>\n\t<array>\n\t\t<string>" + prefix +
               "</string>\n\t</array>\n\t<key>DeveloperCertificates</key>\n\t<array>" + certs +
               "\n\t</array>\n\t<key>Entitlements</key>\n\t<dict>\n"
               "\t\t<key>com.apple.application-identifier</key>\n\t\t<string>" + application +
               "</string>\n\t\t<key>keychain-access-groups</key>\n\t\t<array>\n\t\t\t<string>" + group +
               "</string>\n\t\t</array>\n\t\t<key>com.apple.developer.team-identifier</key>\n\t\t<string>" + team +
               "</string>\n\t</dict>\n\t<key>ExpirationDate</key>\n\t<date>" + expiration +
               "</date>\n\t<key>Platform</key>\n\t<array>\n\t\t<string>" + platform + "</string>\n\t</array>\n" +
               (all_devices ? "\t<key>ProvisionsAllDevices</key>\n\t<true/>\n"
                            : "\t<key>ProvisionedDevices</key>\n\t<array><string>0000-1111</string></array>\n") +
               extra + "\t<key>TeamIdentifier</key>\n\t<array>\n\t\t<string>" + team +
               "</string>\n\t</array>\n</dict>\n</plist>\n";
    }
};

// Numbers identities from 1 and ends with the count line; an empty list gives only the 0 count
// line.
std::string keychain(const std::vector<std::pair<std::string, std::string>>& identities) {
    std::string out;
    int n = 0;
    for (const auto& [sha, name] : identities) out += "  " + std::to_string(++n) + ") " + sha + " \"" + name + "\"\n";
    return out + "     " + std::to_string(n) + " valid identities found\n";
}

// A development identity listed before the Developer ID identity for TEAM, so selection must look
// past the first line.
const std::string STANDARD_KEYCHAIN = keychain({{DEVELOPMENT, "Apple Development: Sam Maker (XY12345678)"},
                                                {DEVELOPER, "Developer ID Application: Vesk Maker (" + TEAM + ")"}});

// Puts a colon between each pair of characters, so "D0D0D0" becomes "D0:D0:D0", the layout of
// openssl's fingerprint output.
std::string colonized(const std::string& sha) {
    std::string out;
    for (std::size_t i = 0; i < sha.size(); i += 2) out += (i ? ":" : "") + sha.substr(i, 2);
    return out;
}

std::string argument_after(const Invocation& invocation, const std::string& flag) {
    for (std::size_t i = 0; i + 1 < invocation.arguments.size(); ++i)
        if (invocation.arguments[i] == flag) return invocation.arguments[i + 1];
    return {};
}

// A user entitlements file that passes: identifier, team, keychain group and calendar access only.
std::string valid_entitlements() {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
           "<key>com.apple.application-identifier</key><string>" + app_id() +
           "</string><key>com.apple.developer.team-identifier</key><string>" + TEAM +
           "</string><key>keychain-access-groups</key><array><string>" + app_id() +
           "</string></array><key>com.apple.security.personal-information.calendars</key><true/></dict></plist>\n";
}

class SigningPreparation : public ::testing::Test {
public:
    TempDir directory;
    std::string target = directory / "build/target";
    std::string profile_path = directory / "app.provisionprofile";
    std::string entitlements_path = directory / "app.entitlements";
    Profile profile;
    std::string identities = STANDARD_KEYCHAIN;
    // Text appended to the decoded profile to push it past the decoded size limit.
    std::string decoded_padding;
    // Identity placed in the provisioned settings; different_certificate swaps it.
    std::string provisioned_identity = DEVELOPER;
    ScriptedHost host;

    void SetUp() override {
        testing::write_file(profile_path, "CMS-SIGNED-PROFILE-BYTES");
        testing::write_file(entitlements_path, valid_entitlements());
        host.on("/usr/bin/security", std::vector<std::string>{"find-identity", "-v", "-p", "codesigning"},
                [this](const Invocation&) -> Result<std::string> { return identities; });
        // Other security calls stand for the profile decode. The handler checks that the file it
        // is given holds the profile's bytes and returns the scripted decoded text.
        host.on("/usr/bin/security", std::nullopt, [this](const Invocation& i) -> Result<std::string> {
            EXPECT_EQ(testing::read_file(i.arguments.at(3)), testing::read_file(profile_path));
            return profile.text() + decoded_padding;
        });
        host.answer("/bin/date", {"-u", "+%Y-%m-%dT%H:%M:%SZ"}, NOW + "\n");
        host.on("/usr/bin/openssl", std::nullopt, [](const Invocation& i) -> Result<std::string> {
            // Base64 decoding is simulated by copying -in to -out, so the decoded certificate
            // bytes equal their SHA-1 text.
            if (i.arguments.at(0) == "base64") {
                testing::write_file(argument_after(i, "-out"), testing::read_file(argument_after(i, "-in")));
                return std::string();
            }
            // Any other openssl call is a fingerprint, returned as the colonized file text.
            return "SHA1 Fingerprint=" + colonized(testing::read_file(argument_after(i, "-in"))) + "\n";
        });
    }

    // provisioned adds a full SigningInput with the given identity, developer_id is passed
    // through, and target is always set.
    BuildSettings settings(bool provisioned, std::optional<std::string> developer_id,
                           const std::string& identity = DEVELOPER) const {
        BuildSettings s;
        s.target = target;
        if (provisioned) s.signing = SigningInput{identity, profile_path, entitlements_path};
        s.developer_id = std::move(developer_id);
        return s;
    }

    int scratch_directories() const { return testing::signing_scratch_directories(target); }
};

// With neither input set, prepared holds nothing and no command is run.
TEST_F(SigningPreparation, NoSettingsNoSignature) {
    auto prepared = prepare_signing(host, settings(false, std::nullopt));
    ASSERT_TRUE(prepared);
    EXPECT_FALSE(*prepared);
    EXPECT_TRUE(host.recorded().empty());
}

// A profile with a device list still prepares a provisioned signing, marked non-distribution. Its
// entitlements are generated into the scratch as entitlement_xml(TEAM) rather than taken from the
// user's file.
TEST_F(SigningPreparation, ProvisionedSigning) {
    profile.all_devices = false;
    {
        auto prepared = prepare_signing(host, settings(true, std::nullopt));
        ASSERT_TRUE(prepared) << prepared.error().text();
        ASSERT_TRUE(*prepared);
        auto* signing = std::get_if<PreparedSigning>(&**prepared);
        ASSERT_TRUE(signing);
        EXPECT_EQ(signing->identity, DEVELOPER);
        EXPECT_EQ(signing->team, TEAM);
        EXPECT_EQ(signing->profile, "CMS-SIGNED-PROFILE-BYTES");
        EXPECT_FALSE(signing->distribution);
        EXPECT_EQ(signing->entitlements, signing->scratch.file("app.entitlements"));
        EXPECT_EQ(testing::read_file(signing->entitlements), entitlement_xml(TEAM));
        // Scratch names carry the process id and then a counter.
        EXPECT_TRUE(signing->scratch.path().starts_with(target + "/signing-input-" + std::to_string(getpid()) + "-"));
        EXPECT_EQ(scratch_directories(), 1);
        // Provisioned-only signing adds no runtime option and no timestamp.
        EXPECT_EQ(app_signing_arguments("/b/Vesk.app", &**prepared),
                  (std::vector<std::string>{"--force", "--sign", DEVELOPER, "--generate-entitlement-der",
                                            "--entitlements", signing->entitlements, "/b/Vesk.app"}));
    }
    // Leaving the scope destroys the prepared signing, and its scratch is removed.
    EXPECT_EQ(scratch_directories(), 0);
}

// Developer ID alone needs only the Keychain listing. The team comes from the certificate name,
// and the entitlements are the resource-only document.
TEST_F(SigningPreparation, DeveloperIdAlone) {
    {
        auto prepared = prepare_signing(host, settings(false, DEVELOPER));
        ASSERT_TRUE(prepared) << prepared.error().text();
        auto* signing = std::get_if<DeveloperIdSigning>(&**prepared);
        ASSERT_TRUE(signing);
        EXPECT_EQ(signing->identity, DEVELOPER);
        EXPECT_EQ(signing->team, TEAM);
        EXPECT_FALSE(signing->provisioned);
        const std::string entitlements = signing->scratch.file("app.entitlements");
        EXPECT_EQ(testing::read_file(entitlements), resource_entitlement_xml());
        EXPECT_EQ(app_signing_arguments("/b/Vesk.app", &**prepared),
                  (std::vector<std::string>{"--force", "--sign", DEVELOPER, "--options", "runtime", "--timestamp",
                                            "--generate-entitlement-der", "--entitlements", entitlements,
                                            "/b/Vesk.app"}));
        // No profile decode, date or openssl call is made.
        EXPECT_EQ(host.commands(), (std::vector<std::string>{"/usr/bin/security find-identity -v -p codesigning"}));
    }
    EXPECT_EQ(scratch_directories(), 0);
}

// With both inputs, the Developer ID signing holds a provisioned signing marked distribution, each
// with its own scratch, and the provisioned entitlements are the ones passed to codesign.
TEST_F(SigningPreparation, DeveloperIdWithMatchingProfile) {
    {
        auto prepared = prepare_signing(host, settings(true, DEVELOPER));
        ASSERT_TRUE(prepared) << prepared.error().text();
        auto* signing = std::get_if<DeveloperIdSigning>(&**prepared);
        ASSERT_TRUE(signing && signing->provisioned);
        EXPECT_TRUE(signing->provisioned->distribution);
        EXPECT_NE(signing->scratch.path(), signing->provisioned->scratch.path());
        EXPECT_EQ(scratch_directories(), 2);
        const auto arguments = app_signing_arguments("/b/Vesk.app", &**prepared);
        EXPECT_EQ(arguments.at(arguments.size() - 2), signing->provisioned->entitlements);
    }
    EXPECT_EQ(scratch_directories(), 0);
}

// Any listed certificate may authorise the identity, not only the first.
TEST_F(SigningPreparation, SecondOfSeveralCertificatesAuthorises) {
    profile.certificates = {DEVELOPMENT, DEVELOPER};
    auto prepared = prepare_signing(host, settings(true, std::nullopt));
    ASSERT_TRUE(prepared) << prepared.error().text();
}

// A null prepared signing gives an ad hoc signature.
TEST(AppSigningArguments, AdHocWithoutSignature) {
    EXPECT_EQ(app_signing_arguments("/b/Vesk.app", nullptr),
              (std::vector<std::string>{"--force", "--sign", "-", "/b/Vesk.app"}));
}

// Two scratches under one target get different names. A moved-to scratch keeps the path. After the
// scope ends neither path exists, nested files included.
TEST(SigningScratch, NamesAreDistinctAndRemoved) {
    TempDir directory;
    std::string first, second;
    {
        auto a = SigningScratch::create(directory / "t");
        auto b = SigningScratch::create(directory / "t");
        ASSERT_TRUE(a && b);
        first = a->path();
        second = b->path();
        EXPECT_NE(first, second);
        testing::write_file(a->file("nested/file"), "x");
        SigningScratch moved = std::move(*a);
        EXPECT_EQ(moved.path(), first);
    }
    struct stat info {};
    EXPECT_NE(stat(first.c_str(), &info), 0);
    EXPECT_NE(stat(second.c_str(), &info), 0);
}

TEST(SigningScratch, LeftoversOfKilledRunsAreClearedAndTheirNamesSkipped) {
    TempDir directory;
    const std::string target = directory / "t";
    const std::string elsewhere = directory / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    // The next names this process would take, as a killed run with the same pid leaves them.
    const std::size_t next = next_signing() + 1;
    // Maps a counter value n to target/signing-input-<pid>-<n>, the naming create uses.
    const auto name = [&](std::size_t n) { return target + fmt::format("/signing-input-{}-{}", getpid(), n); };
    // A leftover directory with a file at the next name: create must clear it and take that name.
    testing::write_file(name(next) + "/app.entitlements", "left");
    // A symlink to another directory at the following name; it must not be followed, so elsewhere
    // stays an empty directory.
    std::filesystem::create_directory_symlink(elsewhere, name(next + 1));
    // A plain file at the third name.
    testing::write_file(name(next + 2), "");
    auto held = SigningScratch::create(target);
    ASSERT_TRUE(held) << held.error().text();
    EXPECT_EQ(held->path(), name(next));
    EXPECT_FALSE(std::filesystem::exists(name(next) + "/app.entitlements"));
    EXPECT_TRUE(std::filesystem::is_directory(elsewhere));
    EXPECT_TRUE(std::filesystem::is_empty(elsewhere));
    // A directory this process still holds is no leftover.
    auto second = SigningScratch::create(target);
    ASSERT_TRUE(second) << second.error().text();
    // Creating the second scratch leaves the first in place.
    EXPECT_TRUE(std::filesystem::is_directory(held->path()));
    EXPECT_NE(held->path(), second->path());
    for (const std::string& path : {held->path(), second->path()}) {
        struct stat info {};
        // lstat rather than stat, so a symlink standing in for either scratch would not count as a
        // directory.
        ASSERT_EQ(lstat(path.c_str(), &info), 0);
        EXPECT_TRUE(S_ISDIR(info.st_mode)) << path;
    }
}

struct Refusal {
    std::string name;
    std::function<void(SigningPreparation&)> arrange;
    // Whether the settings carry provisioning input.
    bool provisioned;
    // Whether DEVELOPER is set as the Developer ID.
    bool developer_id;
    std::string error;
};

void PrintTo(const Refusal& r, std::ostream* out) { *out << r.name; }

class Refusals : public SigningPreparation, public ::testing::WithParamInterface<Refusal> {};

// Every refusal must leave no scratch directory behind, whichever step fails.
TEST_P(Refusals, MessageAndNoScratchLeft) {
    GetParam().arrange(*this);
    auto prepared = prepare_signing(
        host, settings(GetParam().provisioned, GetParam().developer_id ? std::optional(DEVELOPER) : std::nullopt,
                       provisioned_identity));
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().text(), GetParam().error);
    EXPECT_EQ(scratch_directories(), 0);
}

// Shared text for expiry, team prefix and platform mismatches.
const std::string INCOMPATIBLE = "Provisioning profile is expired or incompatible with this Mac app";
// Shared text for Developer ID refusals where profile and certificate do not fit: a device list,
// get-task-allow, another certificate or another team.
const std::string MATCHING = "Developer ID distribution requires a matching profile for all Macs without development access";
const std::string ONLY_THIS_APP =
    "VESK_MAC_ENTITLEMENTS: Signing entitlements must contain only this Vesk app's identity, team, private Keychain "
    "group, Calendar access, audio input and Mail automation. com.apple.security.device.audio-input and "
    "com.apple.security.automation.apple-events must each be a single Boolean true when supplied; a missing value is "
    "added only to generated signing metadata.";

// An expiry equal to now counts as expired. Seventeen certificates, or one of 65537 characters,
// exceed the limit, and a certificate holding markup is malformed. A bare * group or a second
// wildcard is refused. Entitlements of 16385 bytes, a profile one byte over 2 MiB and a decoded
// profile padded by 4 MiB are all too large.
INSTANTIATE_TEST_SUITE_P(
    Table, Refusals,
    ::testing::Values(
        Refusal{"expired_now", [](SigningPreparation& p) { p.profile.expiration = NOW; }, true, false, INCOMPATIBLE},
        Refusal{"expired_earlier", [](SigningPreparation& p) { p.profile.expiration = "2020-01-01T00:00:00Z"; }, true, false,
                INCOMPATIBLE},
        Refusal{"team_mismatch", [](SigningPreparation& p) { p.profile.prefix = OTHER_TEAM; }, true, false, INCOMPATIBLE},
        Refusal{"wrong_platform", [](SigningPreparation& p) { p.profile.platform = "iOS"; }, true, false, INCOMPATIBLE},
        Refusal{"invalid_team", [](SigningPreparation& p) { p.profile.team = "abcde12345"; }, true, false,
                "Provisioning profile has an invalid team identifier"},
        Refusal{"seventeen_certificates",
                [](SigningPreparation& p) { p.profile.certificates = std::vector<std::string>(17, DEVELOPER); }, true, false,
                "Provisioning profile certificate metadata exceeds the supported size"},
        Refusal{"oversized_certificate",
                [](SigningPreparation& p) { p.profile.certificates = {std::string(65537, 'A')}; }, true, false,
                "Provisioning profile certificate metadata exceeds the supported size"},
        Refusal{"malformed_certificates", [](SigningPreparation& p) { p.profile.certificates = {"x</data><string>"}; }, true,
                false, "Provisioning profile certificate metadata is malformed"},
        Refusal{"no_certificates", [](SigningPreparation& p) { p.profile.certificates = {}; }, true, false,
                "Provisioning profile does not authorize the requested signing certificate"},
        Refusal{"other_certificate", [](SigningPreparation& p) { p.profile.certificates = {DEVELOPMENT}; }, true, false,
                "Provisioning profile does not authorize the requested signing certificate"},
        Refusal{"bare_star_group", [](SigningPreparation& p) { p.profile.group = "*"; }, true, false,
                "Provisioning profile does not authorize this Vesk app's private Keychain group"},
        Refusal{"two_stars", [](SigningPreparation& p) { p.profile.application = TEAM + ".*.*"; }, true, false,
                "Provisioning profile does not authorize this Vesk app's private Keychain group"},
        Refusal{"identity_unavailable", [](SigningPreparation& p) { p.identities = keychain({}); }, true, false,
                "The requested valid signing identity is unavailable"},
        Refusal{"development_profile_for_developer_id", [](SigningPreparation& p) { p.profile.all_devices = false; }, true,
                true, MATCHING},
        Refusal{"get_task_allow_for_developer_id",
                [](SigningPreparation& p) { p.profile.extra = "<key>get-task-allow</key><true/>"; }, true, true, MATCHING},
        Refusal{"different_certificate",
                [](SigningPreparation& p) { p.provisioned_identity = DEVELOPMENT; p.profile.certificates = {DEVELOPMENT}; },
                true, true, MATCHING},
        Refusal{"entitlements_add_a_key",
                [](SigningPreparation& p) {
                    // Adds a sandbox key inside the valid document, so the only fault is the extra
                    // entitlement.
                    std::string text = valid_entitlements();
                    text.insert(text.rfind("</dict>"), "<key>com.apple.security.app-sandbox</key><true/>");
                    testing::write_file(p.entitlements_path, text);
                },
                true, false, ONLY_THIS_APP},
        Refusal{"entitlements_not_utf8",
                [](SigningPreparation& p) { testing::write_file(p.entitlements_path, "<dict>\xff</dict>"); }, true, false,
                "VESK_MAC_ENTITLEMENTS must be an XML property list"},
        Refusal{"entitlements_oversized",
                [](SigningPreparation& p) { testing::write_file(p.entitlements_path, std::string(16385, ' ')); }, true,
                false, "Signing input exceeds the supported size"},
        Refusal{"oversized_profile",
                [](SigningPreparation& p) { testing::write_file(p.profile_path, std::string(2 * 1024 * 1024 + 1, 'p')); },
                true, false, "Signing input exceeds the supported size"},
        Refusal{"decoded_oversized", [](SigningPreparation& p) { p.decoded_padding = std::string(4 * 1024 * 1024, ' '); },
                true, false, "Decoded provisioning profile exceeds the supported size"},
        Refusal{"developer_id_missing", [](SigningPreparation& p) { p.identities = keychain({}); }, false, true,
                "The requested valid Developer ID Application identity is unavailable or ambiguous"},
        Refusal{"developer_id_listed_twice",
                [](SigningPreparation& p) {
                    // A requested Developer ID listed twice is refused as ambiguous, although
                    // keychain_developer_id without a requested identity counts a repeat as one.
                    p.identities = keychain({{DEVELOPER, "Developer ID Application: A (" + TEAM + ")"},
                                             {DEVELOPER, "Developer ID Application: A (" + TEAM + ")"}});
                },
                false, true, "The requested valid Developer ID Application identity is unavailable or ambiguous"},
        Refusal{"developer_id_not_developer_id",
                [](SigningPreparation& p) { p.identities = keychain({{DEVELOPER, "Apple Development: A (" + TEAM + ")"}}); },
                false, true, "Distribution requires a Developer ID Application certificate"},
        Refusal{"developer_id_other_team",
                [](SigningPreparation& p) {
                    // A Developer ID certificate of another team, paired with a TEAM profile, gets
                    // the matching-profile text.
                    p.identities = keychain({{DEVELOPER, "Developer ID Application: Other (" + OTHER_TEAM + ")"}});
                },
                true, true, MATCHING}));

// The FIFO case names the profile path, so its text is checked here.
TEST_F(SigningPreparation, FifoProfileIsAnIoErrorAtThePath) {
    // Replaces the profile file with a FIFO, which is not a regular file.
    unlink(profile_path.c_str());
    ASSERT_EQ(mkfifo(profile_path.c_str(), 0600), 0);
    auto prepared = prepare_signing(host, settings(true, std::nullopt));
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().kind(), PackageError::Kind::Io);
    EXPECT_EQ(prepared.error().subject(), profile_path);
    EXPECT_EQ(scratch_directories(), 0);
}

struct TeamCase {
    std::string name;
    std::string line;
    // Compared against the team on success and against the error text on failure.
    std::string result;  // the team, or the error
};

void PrintTo(const TeamCase& c, std::ostream* out) { *out << c.name; }

class CertificateTeam : public ::testing::TestWithParam<TeamCase> {};

TEST_P(CertificateTeam, FromName) {
    // A newline is added so the line reads as one find-identity output line.
    auto team = developer_id_team(GetParam().line + "\n", DEVELOPER);
    EXPECT_EQ(team ? *team : team.error().text(), GetParam().result);
}

const std::string BAD_TEAM = "Developer ID Application certificate has an invalid team";
const std::string NOT_DEVELOPER_ID = "Distribution requires a Developer ID Application certificate";

// The team is the last parenthesised group and must be ten upper-case letters or digits, and the
// SHA-1 matches DEVELOPER in either case. The quoted name must end the line and start with
// Developer ID Application; otherwise the certificate is refused as not Developer ID.
INSTANTIATE_TEST_SUITE_P(
    Table, CertificateTeam,
    ::testing::Values(
        TeamCase{"digits_and_upper", "  1) " + DEVELOPER + " \"Developer ID Application: Maker (AB12CD34EF)\"",
                 "AB12CD34EF"},
        TeamCase{"lower_case_sha", "  1) d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0d0 \"Developer ID Application: M (AB12CD34EF)\"",
                 "AB12CD34EF"},
        TeamCase{"last_parenthesis", "  1) " + DEVELOPER + " \"Developer ID Application: A (B) (AB12CD34EF)\"",
                 "AB12CD34EF"},
        TeamCase{"lower_case_team", "  1) " + DEVELOPER + " \"Developer ID Application: Maker (ab12cd34ef)\"",
                 BAD_TEAM},
        TeamCase{"nine", "  1) " + DEVELOPER + " \"Developer ID Application: Maker (AB12CD34E)\"", BAD_TEAM},
        TeamCase{"eleven", "  1) " + DEVELOPER + " \"Developer ID Application: Maker (AB12CD34EFG)\"", BAD_TEAM},
        TeamCase{"no_closing", "  1) " + DEVELOPER + " \"Developer ID Application: Maker (AB12CD34EF\"", BAD_TEAM},
        TeamCase{"prefix_alone", "  1) " + DEVELOPER + " \"Developer ID Application: \"", BAD_TEAM},
        TeamCase{"no_quote", "  1) " + DEVELOPER + " Developer ID Application: Maker (AB12CD34EF)", NOT_DEVELOPER_ID},
        TeamCase{"quote_not_last", "  1) " + DEVELOPER + " \"Developer ID Application: Maker (AB12CD34EF)\" x",
                 NOT_DEVELOPER_ID},
        TeamCase{"only_quote", "  1) " + DEVELOPER + " \"", NOT_DEVELOPER_ID},
        TeamCase{"other_kind", "  1) " + DEVELOPER + " \"Apple Distribution: Maker (AB12CD34EF)\"",
                 NOT_DEVELOPER_ID}));

struct DistributionCase {
    std::string name;
    std::string text;
    bool distribution;
};

void PrintTo(const DistributionCase& c, std::ostream* out) { *out << c.name; }

class Distribution : public ::testing::TestWithParam<DistributionCase> {};

TEST_P(Distribution, Verdict) { EXPECT_EQ(distribution_profile(GetParam().text), GetParam().distribution); }

// Distribution requires ProvisionsAllDevices true exactly once, no ProvisionedDevices key, and no
// get-task-allow true under either key name. Whitespace between a key and its value is allowed.
INSTANTIATE_TEST_SUITE_P(
    Table, Distribution,
    ::testing::Values(
        DistributionCase{"all_devices", "<key>ProvisionsAllDevices</key>\n<true/>", true},
        DistributionCase{"all_devices_false", "<key>ProvisionsAllDevices</key><false/>", false},
        DistributionCase{"all_devices_twice", "<key>ProvisionsAllDevices</key><true/><key>ProvisionsAllDevices</key><true/>",
                         false},
        DistributionCase{"with_devices", "<key>ProvisionsAllDevices</key><true/><key>ProvisionedDevices</key><array/>",
                         false},
        DistributionCase{"task_allow_false", "<key>ProvisionsAllDevices</key><true/><key>get-task-allow</key> <false/>",
                         true},
        DistributionCase{"task_allow_true", "<key>ProvisionsAllDevices</key><true/><key>get-task-allow</key><true/>",
                         false},
        DistributionCase{"security_task_allow_true",
                         "<key>ProvisionsAllDevices</key><true/><key>com.apple.security.get-task-allow</key><true/>",
                         false}));

// TEAM.* and the exact app identifier both yield TEAM. A bare * yields nothing, and so does a
// current time not in the T-separated form.
TEST(ProfileTeam, WildcardPatterns) {
    Profile profile;
    EXPECT_EQ(profile_team(profile.text(), NOW).value_or("failed"), TEAM);
    profile.application = app_id();
    EXPECT_EQ(profile_team(profile.text(), NOW).value_or("failed"), TEAM);
    profile.application = "*";
    EXPECT_FALSE(profile_team(profile.text(), NOW));
    profile.application = TEAM + ".*";
    EXPECT_FALSE(profile_team(profile.text(), "2026-12-15 04:00:00Z"));
}

// The prefix is matched regardless of case, colons and digit case are ignored, and a bare SHA-1
// without the prefix is refused.
TEST(Fingerprint, ColonsAndCaseAside) {
    EXPECT_TRUE(fingerprint_is("sha1 Fingerprint=d0:d0:D0:d0:d0:d0:d0:d0:d0:d0:d0:d0:d0:d0:d0:d0:d0:d0:d0:d0\n", DEVELOPER));
    EXPECT_FALSE(fingerprint_is(DEVELOPER, DEVELOPER));
    EXPECT_FALSE(fingerprint_is("SHA1 Fingerprint=" + DEVELOPMENT, DEVELOPER));
}

}  // namespace
}  // namespace package::macos
