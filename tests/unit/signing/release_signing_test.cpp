/*
 * Exercises the release-signing checks: provisioning-profile validation per channel, choice of the
 * signing identity from an identity listing, matching of profile developer certificates, the
 * entitlement contract, and parsing of signature details. It also covers per-slice bundle
 * verification, freshness of the extracted leaf, and the notarization host wrapper. Profile rows
 * start from a profile every check accepts and apply one change each, so a row's expected message
 * shows which check fires first. The scripted hosts answer from in-memory maps or file bytes,
 * letting a test alter one slice between calls.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <algorithm>
#include <map>

#include "packaging/macos/plist_dictionary.hpp"
#include "packaging/macos/replacement/notarization.hpp"
#include "packaging/macos/signing/helper_signature.hpp"
#include "packaging/macos/signing/release_checks.hpp"
#include "packaging/macos/signing/release_signature.hpp"
#include "packaging/settings.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::replacement {
namespace {

using formats::plist::Array;
using formats::plist::Data;
using formats::plist::Date;
using formats::plist::Dictionary;
using formats::plist::Value;
using testing::ScriptedHost;
using testing::TempDir;

const std::string TEAM(settings::TEAM_IDENTIFIER);
const std::string SHA1 = "A1B2C3D4E5F60718293A4B5C6D7E8F9012345678";
const std::string OTHER_SHA1 = "0000000000000000000000000000000000000001";
constexpr std::string_view NOT_AUTHORISED = "Profile does not authorize the native identity and private Keychain group";
constexpr std::string_view CHANNEL = "Provisioning profile does not match the distribution channel";

// 2026-12-15T00:00:00Z in seconds since the property-list reference date.
constexpr double NOW_2001 = 819072000.0;
// Adds the seconds from the system clock's epoch to the property-list reference date, so NOW and
// profile Date values describe the same instant.
const auto NOW = std::chrono::system_clock::time_point(
    std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::duration<double>(NOW_2001 + 978307200.0)));

// Builds a manifest with only the channel and pinned certificate fingerprint set.
Manifest manifest_for(DistributionChannel channel, std::string sha1 = SHA1) {
    Manifest manifest;
    manifest.channel = channel;
    manifest.certificate_sha1 = std::move(sha1);
    return manifest;
}

template <typename T>
std::string text(const Result<T>& result) {
    return result ? std::string("ok") : result.error().text();
}

// Dereferences find's result without a check, so the key must be present.
Dictionary* dict(Dictionary& parent, std::string_view key) { return parent.find(key)->as_dictionary(); }

// A profile that every check accepts for the channel.
Dictionary good_profile(DistributionChannel channel) {
    // Each channel has its own application identifier, and the keychain groups list it after an
    // unrelated group.
    const std::string application = application_identifier(channel);
    Dictionary entitlements;
    entitlements.insert("com.apple.developer.team-identifier", TEAM);
    entitlements.insert("com.apple.application-identifier", application);
    entitlements.insert("keychain-access-groups", Array{TEAM + ".other", application});
    // Only development carries get-task-allow.
    if (channel == DistributionChannel::development) entitlements.insert("get-task-allow", true);
    Dictionary profile;
    // Expires one day (86400 s) after NOW.
    profile.insert("ExpirationDate", Date{NOW_2001 + 86400});
    profile.insert("Entitlements", std::move(entitlements));
    profile.insert("TeamIdentifier", Array{TEAM});
    profile.insert("ApplicationIdentifierPrefix", Array{TEAM});
    profile.insert("Platform", Array{"OSX"});
    // Development lists devices and direct provisions all devices; store carries neither key.
    if (channel == DistributionChannel::development) profile.insert("ProvisionedDevices", Array{"device-1"});
    if (channel == DistributionChannel::direct) profile.insert("ProvisionsAllDevices", true);
    return profile;
}

struct ProfileRow {
    std::string name;
    DistributionChannel channel;
    std::function<void(Dictionary&)> change;
    std::string_view expected;  // "ok" for acceptance
};

TEST(ReleaseProfile, ChannelRulesAndMessagesInOrder) {
    using C = DistributionChannel;
    // Expiration must be a Date strictly after NOW: a quarter second before and exactly NOW are
    // refused, a quarter second after passes. Missing entitlements are reported before a missing
    // team. The team must be a one-element string array equal to TEAM, and a non-string element is
    // "Invalid profile array".
    const std::vector<ProfileRow> rows = {
        {"development", C::development, [](Dictionary&) {}, "ok"},
        {"direct", C::direct, [](Dictionary&) {}, "ok"},
        {"store", C::store, [](Dictionary&) {}, "ok"},
        {"no expiration", C::direct, [](Dictionary& p) { p.erase("ExpirationDate"); }, "Profile expiration missing"},
        {"expiration as text", C::direct, [](Dictionary& p) { p.set("ExpirationDate", "2030"); },
         "Profile expiration missing"},
        {"no entitlements before a bad team", C::direct,
         [](Dictionary& p) { p.erase("Entitlements"); p.erase("TeamIdentifier"); }, "Profile entitlements missing"},
        {"team missing", C::direct, [](Dictionary& p) { p.erase("TeamIdentifier"); }, "Profile needs TeamIdentifier"},
        {"team not array", C::direct, [](Dictionary& p) { p.set("TeamIdentifier", TEAM); }, "Profile needs TeamIdentifier"},
        {"team array of number", C::direct, [](Dictionary& p) { p.set("TeamIdentifier", Array{Value(1)}); },
         "Invalid profile array"},
        {"two teams", C::direct, [](Dictionary& p) { p.set("TeamIdentifier", Array{TEAM, TEAM}); }, NOT_AUTHORISED},
        {"other team", C::direct, [](Dictionary& p) { p.set("TeamIdentifier", Array{"OTHERTEAM1"}); }, NOT_AUTHORISED},
        {"prefix missing", C::direct, [](Dictionary& p) { p.erase("ApplicationIdentifierPrefix"); },
         "Profile needs ApplicationIdentifierPrefix"},
        {"platform iOS", C::direct, [](Dictionary& p) { p.set("Platform", Array{"iOS"}); }, NOT_AUTHORISED},
        {"expired a fraction ago", C::direct, [](Dictionary& p) { p.set("ExpirationDate", Date{NOW_2001 - 0.25}); },
         NOT_AUTHORISED},
        {"expires a fraction later", C::direct, [](Dictionary& p) { p.set("ExpirationDate", Date{NOW_2001 + 0.25}); },
         "ok"},
        {"expires now", C::direct, [](Dictionary& p) { p.set("ExpirationDate", Date{NOW_2001}); }, NOT_AUTHORISED},
        {"entitled team differs", C::direct,
         [](Dictionary& p) { dict(p, "Entitlements")->set("com.apple.developer.team-identifier", "OTHERTEAM1"); },
         NOT_AUTHORISED},
        {"team wildcard authorises every channel", C::development,
         [](Dictionary& p) {
             dict(p, "Entitlements")->set("com.apple.application-identifier", TEAM + ".*");
             dict(p, "Entitlements")->set("keychain-access-groups", Array{TEAM + ".*"});
         },
         "ok"},
        {"store identifier does not authorise development", C::development,
         [](Dictionary& p) {
             dict(p, "Entitlements")->set("com.apple.application-identifier",
                                          TEAM + "." + std::string(settings::STORE_APP_IDENTIFIER));
         },
         NOT_AUTHORISED},
        {"no fitting keychain group", C::store,
         [](Dictionary& p) { dict(p, "Entitlements")->set("keychain-access-groups", Array{TEAM + ".other"}); },
         NOT_AUTHORISED},
        {"keychain groups missing", C::store, [](Dictionary& p) { dict(p, "Entitlements")->erase("keychain-access-groups"); },
         "Profile needs keychain-access-groups"},
        {"development with an empty device list", C::development,
         [](Dictionary& p) { p.set("ProvisionedDevices", Array{}); }, "ok"},
        {"development without devices", C::development, [](Dictionary& p) { p.erase("ProvisionedDevices"); }, CHANNEL},
        {"development for all devices", C::development, [](Dictionary& p) { p.set("ProvisionsAllDevices", true); },
         CHANNEL},
        {"direct with devices", C::direct, [](Dictionary& p) { p.set("ProvisionedDevices", Array{}); }, CHANNEL},
        {"direct not for all devices", C::direct, [](Dictionary& p) { p.erase("ProvisionsAllDevices"); }, CHANNEL},
        {"direct debuggable through the sandbox key", C::direct,
         [](Dictionary& p) {
             dict(p, "Entitlements")->set("get-task-allow", false);
             dict(p, "Entitlements")->set("com.apple.security.get-task-allow", true);
         },
         CHANNEL},
        {"direct debuggable leaves the sandbox key unread", C::direct,
         [](Dictionary& p) {
             dict(p, "Entitlements")->set("get-task-allow", true);
             dict(p, "Entitlements")->set("com.apple.security.get-task-allow", "yes");
         },
         CHANNEL},
        {"debugging flag as text", C::store, [](Dictionary& p) { dict(p, "Entitlements")->set("get-task-allow", "no"); },
         "Profile get-task-allow must be a Boolean"},
        {"all devices as text", C::direct, [](Dictionary& p) { p.set("ProvisionsAllDevices", "true"); },
         "Profile ProvisionsAllDevices must be a Boolean"},
        {"store for all devices", C::store, [](Dictionary& p) { p.set("ProvisionsAllDevices", true); }, CHANNEL},
        {"store debuggable", C::store, [](Dictionary& p) { dict(p, "Entitlements")->set("get-task-allow", true); },
         CHANNEL},
    };
    for (const auto& row : rows) {
        // Every row starts from a fresh profile, so changes never carry over.
        Dictionary profile = good_profile(row.channel);
        row.change(profile);
        EXPECT_EQ(text(validate_profile(profile, manifest_for(row.channel), NOW)), row.expected) << row.name;
    }
}

TEST(ReleaseIdentity, FirstMatchingLineMustNameTheChannel) {
    // The manifest's fingerprint in lower case; matching is case-insensitive.
    const std::string lower = "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678";
    // Ends in CRLF to show carriage returns are tolerated.
    const std::string distribution = "  1) " + lower + " \"Apple Distribution: Vesk Maker (" + TEAM + ")\"\r\n";
    const std::string developer = "  2) " + SHA1 + " \"Developer ID Application: Vesk Maker (" + TEAM + ")\"\n";
    using C = DistributionChannel;
    struct Row {
        std::string output;
        C channel;
        std::string_view expected;
    };
    // The first line carrying the fingerprint decides, and its quoted name must suit the channel.
    // Store accepts Apple Distribution and 3rd Party Mac Developer Application names, while empty
    // output or no matching fingerprint means the identity is unavailable.
    const std::vector<Row> rows = {
        {distribution + "     1 valid identities found\n", C::store, "ok"},
        {distribution, C::direct, "Signing certificate does not match the channel and native team"},
        // Later lines with the same SHA-1 are not looked at.
        {distribution + developer, C::direct, "Signing certificate does not match the channel and native team"},
        {developer, C::direct, "ok"},
        {"  1) " + OTHER_SHA1 + " \"Developer ID Application: X\"\n", C::direct, "Requested signing identity is unavailable"},
        {"", C::development, "Requested signing identity is unavailable"},
        {"  1) " + SHA1 + " \"3rd Party Mac Developer Application: X\"\n", C::store, "ok"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(text(validate_identity(row.output, manifest_for(row.channel))), row.expected) << row.output;
}

// The scripted openssl answers from the certificate file's bytes: "FP:<sha1>|SUBJ:<subject>".
class ProfileCertificates : public ::testing::Test {
public:
    TempDir directory;
    ScriptedHost host;

    void SetUp() override {
        // Splits the certificate bytes at the first '|': a request ending in -fingerprint gets the
        // part before it, and any other request gets the subject after it.
        host.on("/usr/bin/openssl", std::nullopt, [](const Invocation& i) -> Result<std::string> {
            const std::string bytes = testing::read_file(i.arguments.at(4));
            const auto bar = bytes.find('|');
            if (i.arguments.back() == "-fingerprint")
                return "SHA1 Fingerprint=" + bytes.substr(0, bar) + "\n";
            return bytes.substr(bar + 1) + "\n";
        });
    }

    static Value certificate(const std::string& colon_sha1, const std::string& subject) {
        return Data{colon_sha1 + "|" + subject};
    }

    // Validates a profile holding only DeveloperCertificates against the direct manifest pinned to
    // SHA1.
    Status check(Array certificates) {
        Dictionary profile;
        profile.insert("DeveloperCertificates", std::move(certificates));
        return validate_certificate(host, profile, manifest_for(DistributionChannel::direct), directory.path());
    }
};

// Turns "A1B2" into "A1:B2", the colon form openssl prints.
std::string with_colons(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i < hex.size(); i += 2) out += (i ? ":" : "") + hex.substr(i, 2);
    return out;
}

TEST_F(ProfileCertificates, WalkStopsAtTheMatchAndChecksItsTeam) {
    // The spaces around the OU value show the subject parser trims them.
    const std::string good_subject = "CN=Developer ID Application: Vesk Maker,  OU=" + TEAM + " ,O=Vesk Maker,C=US";
    // Lower-case colon form matches the upper-case manifest value; the malformed third item is
    // never examined.
    EXPECT_EQ(text(check({certificate(OTHER_SHA1, good_subject),
                          certificate(with_colons("a1b2c3d4e5f60718293a4b5c6d7e8f9012345678"), good_subject),
                          Value("not data")})),
              "ok");
    // Three commands ran: fingerprints of the first two certificates and the subject of the
    // second, so the subject is read only for the match and the walk then stops.
    EXPECT_EQ(host.recorded().size(), 3u);
    // A subject naming the team only in CN, with no OU, fails.
    EXPECT_EQ(text(check({certificate(SHA1, "CN=" + TEAM + ",O=Vesk Maker")})),
              "Signing certificate organizational unit is not the native team");
    EXPECT_EQ(text(check({certificate(OTHER_SHA1, good_subject)})),
              "Profile does not authorize the requested signing certificate");
    // A non-Data item ahead of the match is rejected, as is Data of 65537 bytes.
    EXPECT_EQ(text(check({Value("text"), certificate(SHA1, good_subject)})), "Invalid profile certificate");
    EXPECT_EQ(text(check({Value(Data{std::string(65537, 'x')})})), "Invalid profile certificate");
    EXPECT_EQ(text(check({})), "Profile certificates missing");
    const std::size_t before = host.recorded().size();
    EXPECT_EQ(text(check(Array(17, certificate(SHA1, good_subject)))), "Profile certificates missing");
    EXPECT_EQ(host.recorded().size(), before);
}

TEST(ReleaseContract, FifteenKeysForDevelopmentFourteenOtherwise) {
    // The debug contract has 15 keys, begins and ends with the keys shown, and the store contract
    // has one fewer. Its keychain group is exactly TEAM plus the store identifier, and any other
    // identifier is refused.
    const auto debug = replacement_metadata::entitlements(settings::DEBUG_APP_IDENTIFIER);
    ASSERT_TRUE(debug);
    ASSERT_EQ(debug->size(), 15u);
    EXPECT_EQ(debug->begin()->first, "com.apple.security.automation.apple-events");
    EXPECT_EQ(std::prev(debug->end())->first,
              "com.apple.security.temporary-exception.files.home-relative-path.read-only");
    const auto store = replacement_metadata::entitlements(settings::STORE_APP_IDENTIFIER);
    ASSERT_TRUE(store);
    EXPECT_EQ(store->size(), 14u);
    const std::string application = TEAM + "." + std::string(settings::STORE_APP_IDENTIFIER);
    EXPECT_EQ(*store->find("keychain-access-groups"), Value(Array{application}));
    EXPECT_EQ(*store->find("com.apple.security.app-sandbox"), Value(true));
    EXPECT_EQ(text(replacement_metadata::entitlements(settings::DIRECT_APP_IDENTIFIER)),
              "Replacement metadata requires the native release or development bundle identifier");
}

// Like the helper test's display but with Format and Signature size lines, and the flags value
// passed without its "flags=" prefix.
std::string display(const std::string& identifier, const std::string& leaf, const std::string& flags,
                    const std::string& stamp = "Timestamp=Dec 15, 2026 at 4:00:00 AM",
                    const std::string& intermediate = "Developer ID Certification Authority") {
    std::string text = "Executable=/x\nIdentifier=" + identifier + "\nFormat=Mach-O thin (arm64)\nCodeDirectory v=20500 size=300 flags=" +
                       flags + " hashes=4+7 location=embedded\nSignature size=4000\nAuthority=" + leaf +
                       "\nAuthority=" + intermediate + "\nAuthority=Apple Root CA\n";
    if (!stamp.empty()) text += stamp + "\n";
    return text + "TeamIdentifier=" + TEAM + "\n";
}

const std::string DEVELOPER_ID_LEAF = "Developer ID Application: Vesk Maker (" + TEAM + ")";
const std::string STORE_IDENTIFIER(settings::STORE_APP_IDENTIFIER);

TEST(ReleaseSignatureDetails, EveryFieldScannedInAnyOrder) {
    const Manifest direct = manifest_for(DistributionChannel::direct);
    const std::string good = display(STORE_IDENTIFIER, DEVELOPER_ID_LEAF, "0x10000(runtime)");
    EXPECT_EQ(text(signature_details(good, direct, true)), "ok");
    constexpr std::string_view WRONG = "Signed code has an unexpected identity, authority or hardened runtime";
    // An extra TeamIdentifier line with a trailing space passes while the exact line remains. When
    // the only TeamIdentifier line has the trailing space the check fails, so that value is not
    // trimmed.
    const std::vector<std::pair<std::string, std::string_view>> rows = {
        {display(STORE_IDENTIFIER, DEVELOPER_ID_LEAF, "0x0(none)"), WRONG},
        {display("app.other", DEVELOPER_ID_LEAF, "0x10000(runtime)"), WRONG},
        {display(STORE_IDENTIFIER, "Apple Development: Vesk Maker", "0x10000(runtime)"), WRONG},
        {good + "TeamIdentifier=" + TEAM + " \n", "ok"},
        {good.substr(0, good.rfind("TeamIdentifier=")) + "TeamIdentifier=" + TEAM + " \n", WRONG},
    };
    for (const auto& [shown, expected] : rows) EXPECT_EQ(text(signature_details(shown, direct, true)), expected) << shown;
    // Not entitled: the identifier is not checked.
    EXPECT_EQ(text(signature_details(display("app.other", DEVELOPER_ID_LEAF, "0x10000(runtime)"), direct, false)), "ok");
    // A store release signed with the older store certificate name passes.
    EXPECT_EQ(text(signature_details(display(STORE_IDENTIFIER, "3rd Party Mac Developer Application: V", "0x10000(runtime)"),
                                     manifest_for(DistributionChannel::store), true)),
              "ok");
}

// A scripted codesign and openssl over per-slice signatures.
struct SliceSignature {
    std::string details;
    std::string leaf_sha1;
    std::string entitlements;  // XML or empty
};

class SignedBundle : public ::testing::Test {
public:
    TempDir directory;
    ScriptedHost host;
    std::map<std::string, SliceSignature> slices;  // by "path|arch"
    // Drives whether the scripted codesign --verify succeeds or fails with exit status 3.
    bool verified = true;

    static std::string xml(const Dictionary& dictionary) { return *plist_bytes(dictionary); }

    void SetUp() override {
        // Looks up each display, entitlement or extraction request by path and its --arch value.
        // Extraction writes the stored leaf as file 0 and a placeholder as file 1.
        host.on("/usr/bin/codesign", std::nullopt, [this](const Invocation& i) -> Result<std::string> {
            const auto& a = i.arguments;
            if (a.at(0) == "--verify") {
                if (!verified) return std::unexpected(PackageError::command("/usr/bin/codesign", "exit status: 3"));
                return std::string();
            }
            const std::string key = a.back() + "|" + arch_of(a);
            const SliceSignature& signature = slices.at(key);
            if (a.at(0) == "-dvvv") return signature.details;
            if (a.at(1) == "--entitlements") return signature.entitlements;
            const std::string prefix = a.at(1).substr(std::string("--extract-certificates=").size());
            testing::write_file(prefix + "0", signature.leaf_sha1);
            testing::write_file(prefix + "1", "intermediate");
            return std::string();
        });
        host.on("/usr/bin/openssl", std::nullopt, [](const Invocation& i) -> Result<std::string> {
            return "SHA1 Fingerprint=" + with_colons(testing::read_file(i.arguments.at(4))) + "\n";
        });
    }

    // Falls back to arm64 when no --arch pair is present.
    static std::string arch_of(const std::vector<std::string>& arguments) {
        for (std::size_t i = 0; i + 1 < arguments.size(); ++i)
            if (arguments[i] == "--arch") return arguments[i + 1];
        return "arm64";
    }
};

TEST_F(SignedBundle, UniversalAppSliceByASlice) {
    const std::string app = directory / "Vesk.app";
    const Manifest direct = manifest_for(DistributionChannel::direct);
    const Dictionary contract = *replacement_metadata::entitlements(STORE_IDENTIFIER);
    // The contract's keys in reverse order still pass.
    Dictionary reversed;
    // Copies the entries out first, since the dictionary is walked backwards to insert them in
    // reverse.
    std::vector<std::pair<std::string, Value>> entries(contract.begin(), contract.end());
    for (auto it = entries.rbegin(); it != entries.rend(); ++it) reversed.insert(it->first, it->second);
    const std::string shown = display(STORE_IDENTIFIER, DEVELOPER_ID_LEAF, "0x10000(runtime)");
    // The arm64 leaf is lower-case hex while the manifest is upper case, so fingerprint comparison
    // ignores case.
    slices[app + "|arm64"] = {shown, "a1b2c3d4e5f60718293a4b5c6d7e8f9012345678", xml(contract)};
    slices[app + "|x86_64"] = {shown, SHA1, xml(reversed)};
    // Scratch directory plus the universal flag, which makes each architecture's slice be checked.
    const LeafOptions universal{directory.path(), true};
    EXPECT_EQ(text(verify_signature(host, app, direct, true, universal)), "ok");
    // The first command is a deep, strict verify of every architecture with a requirement pinning
    // the leaf's organizational unit to TEAM.
    EXPECT_EQ(host.recorded().front().arguments,
              (std::vector<std::string>{"--verify", "--deep", "--strict", "--all-architectures", "-R",
                                        "=anchor apple generic and certificate leaf[subject.OU] = \"" + TEAM + "\"", app}));
    for (const auto& i : host.recorded())
        if (i.arguments.at(0) == "-dvvv") {
            // Every detailed display runs without inherited environment and with stderr captured.
            EXPECT_TRUE(i.clean_environment && i.capture_stderr);
        }

    // Another certificate on the Intel slice.
    slices[app + "|x86_64"].leaf_sha1 = OTHER_SHA1;
    EXPECT_EQ(text(verify_signature(host, app, direct, true, universal)), "Signed artifact uses a different leaf certificate");
    // Only arm64 is looked at without the universal flag.
    EXPECT_EQ(text(verify_signature(host, app, direct, true, {directory.path(), false})), "ok");

    // A Boolean stored as an integer.
    Dictionary integer = contract;
    // An integer 1 in place of true fails, so values are compared by type as well as content.
    integer.set("com.apple.security.app-sandbox", 1);
    slices[app + "|arm64"].entitlements = xml(integer);
    EXPECT_EQ(text(verify_signature(host, app, direct, true, {directory.path(), false})),
              "Signed entitlements differ from the replacement contract");
    // A direct app carrying the development-only key.
    Dictionary extra = *replacement_metadata::entitlements(settings::DEBUG_APP_IDENTIFIER);
    extra.set("com.apple.application-identifier", *contract.find("com.apple.application-identifier"));
    extra.set("keychain-access-groups", *contract.find("keychain-access-groups"));
    slices[app + "|arm64"].entitlements = xml(extra);
    EXPECT_EQ(text(verify_signature(host, app, direct, true, {directory.path(), false})),
              "Signed entitlements differ from the replacement contract");

    verified = false;
    // A failing verify is reported as the command's own error text.
    EXPECT_EQ(text(verify_signature(host, app, direct, true, universal)), "/usr/bin/codesign: exit status: 3");
}

TEST_F(SignedBundle, CodeWithoutEntitlementsMustCarryNone) {
    const std::string installer = directory / "Install Vesk.app";
    const Manifest direct = manifest_for(DistributionChannel::direct);
    slices[installer + "|arm64"] = {display("app.installer", DEVELOPER_ID_LEAF, "0x10000(runtime)"), SHA1, " \n"};
    EXPECT_EQ(text(verify_signature(host, installer, direct, false, {directory.path(), false})), "ok");
    Dictionary one;
    one.insert("com.apple.security.network.client", true);
    slices[installer + "|arm64"].entitlements = xml(one);
    EXPECT_EQ(text(verify_signature(host, installer, direct, false, {directory.path(), false})),
              "Signed entitlements differ from the replacement contract");
}

TEST_F(SignedBundle, StaleLeafIsNeverMeasured) {
    const std::string file = directory / "Vesk.dmg";
    // The extraction writes nothing, so only a leftover leaf could answer.
    host = ScriptedHost();
    host.answer("/usr/bin/codesign", {"-d", "--extract-certificates=" + (directory / "leaf-certificate-"), file}, "");
    host.on("/usr/bin/openssl", std::nullopt, [](const Invocation& i) -> Result<std::string> {
        // Fails when the leaf file cannot be read.
        if (access(i.arguments.at(4).c_str(), R_OK) != 0)
            return std::unexpected(PackageError::command("/usr/bin/openssl", "exit status: 1"));
        return "SHA1 Fingerprint=" + testing::read_file(i.arguments.at(4)) + "\n";
    });
    testing::write_file(directory / "leaf-certificate-0", SHA1);
    // The expected openssl failure means the pre-written leaf-certificate-0 is unreadable when
    // openssl runs, so verify_leaf_slice clears the old leaf before extracting.
    EXPECT_EQ(text(verify_leaf_slice(host, file, SHA1, directory.path(), std::nullopt)), "/usr/bin/openssl: exit status: 1");
}

// LocalHost forwards each call with a clean environment holding only LANG=C, dropping the HOME and
// TMPDIR given. For codesign -dvvv it also requires a Timestamp line other than "none".
TEST(NotarizationHost, CleanEnvironmentWithLanguageAndSecureTimestamp) {
    ScriptedHost inner;
    std::string shown = "Identifier=x\nTimestamp=none\n";
    inner.on("/usr/bin/codesign", std::nullopt, [&](const Invocation&) -> Result<std::string> { return shown; });
    notarization::LocalHost host(inner);
    Invocation display{"/usr/bin/codesign", {"-dvvv", "/x"}, {{"HOME", "/h"}, {"TMPDIR", "/t"}}, false, true};
    EXPECT_EQ(text(host.run(display)), "Notarization payload needs a secure signature timestamp");
    EXPECT_TRUE(inner.recorded().back().clean_environment);
    EXPECT_EQ(inner.recorded().back().environment, (Environment{{"LANG", "C"}}));
    shown = "Timestamp=Dec 15, 2026 at 4:00:00 AM\n";
    EXPECT_TRUE(host.run(display));
    // Other displays and programs are not held to it.
    shown = "Timestamp=none\n";
    // A -dvv display is not held to the timestamp rule.
    EXPECT_TRUE(host.run(Invocation{"/usr/bin/codesign", {"-dvv", "/x"}, {}, false, true}));
}

}  // namespace
}  // namespace package::macos::replacement
