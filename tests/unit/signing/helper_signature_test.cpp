/*
 * Exercises the helper-signing checks in four layers: identifier form and the scratch directory
 * made for signing, parsing of a codesign display into fields, flags, timestamp and authority
 * chain, the parent app's channel and identifier, and the full sign-and-verify path. The last
 * layer runs against a scripted host that fakes codesign, openssl and lipo. The fixture's
 * signature map is written by the fake signing call and read back by display, entitlement and
 * certificate requests. Tests change that map between calls to steer each verify outcome, and
 * several tests check that no scratch directory outlives a call.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <fmt/format.h>
#include <unistd.h>

#include "packaging/macos/plist_dictionary.hpp"
#include "packaging/macos/signing/helper_signature.hpp"
#include "packaging/settings.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::replacement::helper_signature {
namespace {

using formats::plist::Dictionary;
using testing::ScriptedHost;
using testing::TempDir;

// Held as std::string so the helpers below can concatenate it.
const std::string TEAM(settings::TEAM_IDENTIFIER);
// The scripted openssl prints whatever hex the extracted leaf file holds, so storing this value as
// a leaf makes its fingerprint equal the manifest's.
const std::string SHA1 = "A1B2C3D4E5F60718293A4B5C6D7E8F9012345678";
// Used only as a leaf that must not match SHA1.
const std::string OTHER_SHA1 = "0000000000000000000000000000000000000001";
const std::string HELPER_ID = "app.vesk.mac.zadar-helper";
// The leaf Authority line expected for the direct channel; its parenthesised suffix ties it to
// TEAM.
const std::string LEAF = "Developer ID Application: Vesk Maker (" + TEAM + ")";
const std::string STAMP = "Timestamp=Dec 15, 2026 at 4:00:00 AM";

// Folds any Result into "ok" or its error text, so one EXPECT_EQ form can compare outcomes of
// every call under test.
template <typename T>
std::string text(const Result<T>& result) {
    return result ? std::string("ok") : result.error().text();
}

// Builds a synthetic codesign -dvvv display: identifier, CodeDirectory line carrying the flags
// token, three Authority lines, optional timestamp, TeamIdentifier. The defaults describe a
// hardened, timestamped Developer ID signature.
std::string display(const std::string& identifier, const std::string& flags = "flags=0x10000(runtime)",
                    const std::string& stamp = STAMP, const std::string& leaf = LEAF,
                    const std::string& intermediate = "Developer ID Certification Authority") {
    std::string shown = "Executable=/x\nIdentifier=" + identifier +
                        "\nCodeDirectory v=20500 size=300 " + flags + " hashes=4+7 location=embedded\nAuthority=" +
                        leaf + "\nAuthority=" + intermediate + "\nAuthority=Apple Root CA\n";
    // An empty stamp drops the Timestamp line altogether, which differs from a line reading
    // Timestamp=none.
    if (!stamp.empty()) shown += stamp + "\n";
    return shown + "TeamIdentifier=" + TEAM + "\n";
}

TEST(HelperIdentifier, FormIsCheckedBeforeAnythingIsCreated) {
    TempDir directory;
    for (const std::string& bad : {std::string("nodot"), std::string("a..b"), std::string("a.b."), std::string(".a"),
                                   std::string("a.b_c"), "a." + std::string(254, 'b'), std::string("a.b c")}) {
        EXPECT_FALSE(valid_identifier(bad)) << bad;
        EXPECT_EQ(text(scratch(directory.path(), bad)), "Helper signing identifier is invalid");
    }
    EXPECT_TRUE(std::filesystem::is_empty(directory.path()));
    EXPECT_TRUE(valid_identifier("a." + std::string(253, 'b')));
    // Hyphens, digits and mixed case are accepted.
    EXPECT_TRUE(valid_identifier("App-1.x-Y.9"));
    {
        auto made = scratch(directory.path(), HELPER_ID);
        ASSERT_TRUE(made);
        struct stat info {};
        ASSERT_EQ(stat(made->path().c_str(), &info), 0);
        // Only the permission bits are compared, and they must be exactly owner read, write and
        // search.
        EXPECT_EQ(info.st_mode & 07777, 0700u);
        // While the first scratch exists, a second one with the same identifier fails with the OS
        // "File exists" error, so scratch neither reuses nor replaces an existing directory.
        EXPECT_EQ(text(scratch(directory.path(), HELPER_ID)),
                  directory / ("helper-signature-" + HELPER_ID) + ": File exists (os error 17)");
    }
    EXPECT_TRUE(std::filesystem::is_empty(directory.path()));
}

TEST(HelperDisplay, FieldsHardenedRuntimeAndTimestamp) {
    // field returns the text after the prefix with a trailing carriage return stripped, treats two
    // matching lines as ambiguous and a whitespace-only value as missing.
    EXPECT_EQ(*field("A=1\r\nB=2\n", "B="), "2");
    EXPECT_EQ(text(field("A=1\nA=2\n", "A=")), "Helper signature field is ambiguous");
    EXPECT_EQ(text(field("A= \n", "A=")), "Helper signature field is missing");
    EXPECT_EQ(text(field("B=1\n", "A=")), "Helper signature field is missing");

    constexpr std::string_view LACKS = "Helper signature lacks hardened runtime";
    constexpr std::string_view MALFORMED = "Helper signature has malformed flags";
    constexpr std::string_view INVALID = "Helper signature has invalid hardened runtime flags";
    // The word list is judged before the hex: adhoc, none or no word list at all means no hardened
    // runtime. The hex may take a leading "+" and extra bits such as 0x1, but must be non-empty,
    // valid and fit 32 bits (0x100000000 needs 33). A value lacking 0x10000, carrying 0x2, or a
    // repeated flags token is invalid.
    const std::vector<std::pair<std::string, std::string_view>> flags = {
        {"flags=0x10000(runtime)", "ok"},
        {"flags=0x+10000(runtime)", "ok"},
        {"flags=0x10001(runtime)", "ok"},
        {"flags=0x10002(adhoc,runtime)", LACKS},
        {"flags=0x10000(none)", LACKS},
        {"flags=0x10000", LACKS},
        {"hashes=0", LACKS},
        {"flags=0x1g000(runtime)", MALFORMED},
        {"flags=0x(runtime)", MALFORMED},
        {"flags=0x+(runtime)", MALFORMED},
        {"flags=0x100000000(runtime)", MALFORMED},
        {"flags=0x10002(runtime)", INVALID},
        {"flags=0x2(runtime)", INVALID},
        {"flags=0x10000(runtime) flags=0x10000(runtime)", INVALID},
    };
    for (const auto& [token, expected] : flags) EXPECT_EQ(text(hardened(display(HELPER_ID, token))), expected) << token;

    using C = DistributionChannel;
    // Development expects an Apple Development leaf and needs no Timestamp line. Direct needs a
    // Timestamp line that is not "none", and an absent one is reported as a missing field. Store
    // accepts an Apple Distribution leaf. A duplicated Identifier line is ambiguous, and a display
    // with no Authority line has no leaf.
    const std::vector<std::tuple<std::string, C, std::string_view>> rows = {
        {display(HELPER_ID), C::direct, "ok"},
        {display(HELPER_ID, "flags=0x10000(runtime)", ""), C::development,
         "Helper leaf authority differs from its channel"},
        {display(HELPER_ID, "flags=0x10000(runtime)", "", "Apple Development: V (" + TEAM + ")"), C::development, "ok"},
        {display(HELPER_ID, "flags=0x10000(runtime)", "Timestamp=none"), C::direct,
         "Helper distribution signature has no secure timestamp"},
        {display(HELPER_ID, "flags=0x10000(runtime)", ""), C::direct, "Helper signature field is missing"},
        {display("app.vesk.other"), C::direct, "Helper signature identity differs from its contract"},
        {display(HELPER_ID) + "Identifier=" + HELPER_ID + "\n", C::direct, "Helper signature field is ambiguous"},
        {display(HELPER_ID, "flags=0x10000(runtime)", STAMP, "Apple Distribution: V"), C::store, "ok"},
        {display(HELPER_ID, "flags=0x10000(runtime)", STAMP, LEAF, " "), C::direct,
         "Helper leaf authority differs from its channel"},
        {"Identifier=" + HELPER_ID + "\nTeamIdentifier=" + TEAM + "\n", C::direct, "Helper signature has no leaf authority"},
    };
    for (const auto& [shown, channel, expected] : rows)
        EXPECT_EQ(text(metadata(shown, channel, HELPER_ID)), expected) << shown;
    // On success metadata yields the three Authority lines in display order, leaf first.
    const auto chain = metadata(display(HELPER_ID), C::direct, HELPER_ID);
    ASSERT_TRUE(chain);
    EXPECT_EQ(*chain, (AuthorityChain{LEAF, "Developer ID Certification Authority", "Apple Root CA"}));
}

// parent_channel reads the channel key and CFBundleIdentifier from Contents/Info.plist. "direct"
// must pair with the store identifier and "development" with the debug one. Channel names are
// case-sensitive, and an absent channel key is unsupported.
TEST(HelperParent, ChannelAndIdentifier) {
    TempDir directory;
    const std::string app = directory / "Vesk.app";
    // Rewrites the whole plist on each call, so each check sees only that call's two keys.
    auto info = [&](const std::string& channel, const std::string& identifier) {
        Dictionary plist;
        if (!channel.empty()) plist.insert("VeskDistributionChannel", channel);
        plist.insert("CFBundleIdentifier", identifier);
        std::filesystem::create_directories(app + "/Contents");
        EXPECT_TRUE(write_plist(app + "/Contents/Info.plist", plist));
        return text(parent_channel(app));
    };
    const std::string store(settings::STORE_APP_IDENTIFIER), debug(settings::DEBUG_APP_IDENTIFIER);
    EXPECT_EQ(info("direct", store), "ok");
    EXPECT_EQ(info("development", debug), "ok");
    EXPECT_EQ(info("Store", store), "Parent app has no supported distribution channel");
    EXPECT_EQ(info("", store), "Parent app has no supported distribution channel");
    EXPECT_EQ(info("development", store), "Parent app identifier differs from its distribution channel");
    // A whitespace-only Info.plist of 262145 bytes must make parent_channel fail.
    testing::write_file(app + "/Contents/Info.plist", std::string(262145, ' '));
    EXPECT_FALSE(parent_channel(app));
}

// A scripted codesign that signs helpers and shows what it signed, per file and slice.
class HelperSigning : public ::testing::Test {
public:
    TempDir directory;
    ScriptedHost host;
    struct Signature {
        std::string details;
        std::string leaf;
        std::string entitlements;
    };
    std::map<std::string, Signature> signatures;  // by "path|arch"
    std::string helper = directory / "Vesk.app/Contents/Helpers/zadar";
    std::string app = directory / "Vesk.app";
    std::string slices_answer = "arm64";

    // Writes the helper binary and a direct-channel parent plist. It also seeds the parent app's
    // arm64 signature, which verify_installed compares the helper against.
    void SetUp() override {
        testing::write_file(helper, "helper");
        Dictionary info;
        info.insert("VeskDistributionChannel", "direct");
        info.insert("CFBundleIdentifier", std::string(settings::STORE_APP_IDENTIFIER));
        ASSERT_TRUE(write_plist(app + "/Contents/Info.plist", info));
        signatures[app + "|arm64"] = {display(std::string(settings::STORE_APP_IDENTIFIER)), SHA1, ""};
        // The scripted codesign dispatches on its first argument. A signing call stores a
        // signature by fixed positions: a[1] identifier, a[4] entitlements file, a[7] the --sign
        // value kept as the leaf, last the path, always under arm64. --verify succeeds. Any other
        // call looks up "path|arch" with the arch taken from the second-last argument.
        host.on("/usr/bin/codesign", std::nullopt, [this](const Invocation& i) -> Result<std::string> {
            const auto& a = i.arguments;
            if (a.at(0) == "--identifier") {
                const std::string xml = testing::read_file(a.at(4));
                signatures[a.back() + "|arm64"] = {display(a.at(1)), a.at(7), xml};
                return std::string();
            }
            if (a.at(0) == "--verify") return std::string();
            const Signature& s = signatures.at(a.back() + "|" + a.at(a.size() - 2));
            if (a.at(0) == "-dvvv") return s.details;
            if (a.at(1) == "--entitlements") return s.entitlements;
            // Certificate extraction writes the stored leaf as the file named prefix plus "0",
            // which the scripted openssl then fingerprints.
            const std::string prefix = a.at(1).substr(std::string("--extract-certificates=").size());
            testing::write_file(prefix + "0", s.leaf);
            return std::string();
        });
        // Reads the certificate file at argument 4 and prints its hex as colon pairs, "A1B2"
        // becoming "A1:B2".
        host.on("/usr/bin/openssl", std::nullopt, [](const Invocation& i) -> Result<std::string> {
            const std::string hex = testing::read_file(i.arguments.at(4));
            std::string colons;
            for (std::size_t k = 0; k < hex.size(); k += 2) colons += (k ? ":" : "") + hex.substr(k, 2);
            return "SHA1 Fingerprint=" + colons + "\n";
        });
        // lipo is answered under both the bare name and the full path.
        host.on("lipo", std::nullopt, [this](const Invocation&) -> Result<std::string> { return slices_answer + "\n"; });
        host.on("/usr/bin/lipo", std::nullopt, [this](const Invocation&) -> Result<std::string> { return slices_answer + "\n"; });
    }

    // Direct-channel manifest pinned to SHA1, matching the leaf the fake signing call records.
    Manifest direct() const {
        Manifest manifest;
        manifest.channel = DistributionChannel::direct;
        manifest.certificate_sha1 = SHA1;
        return manifest;
    }

    // Scans only the top level of the test directory for names with the scratch prefix.
    bool no_scratch_left() const {
        for (const auto& entry : std::filesystem::directory_iterator(directory.path()))
            if (entry.path().filename().string().starts_with("helper-signature-")) return false;
        return true;
    }
};

TEST_F(HelperSigning, SignsWithTheExactArgumentsAndReadsBack) {
    ASSERT_EQ(text(sign_and_verify(host, helper, direct(), directory.path(), {HELPER_ID, false})), "ok");
    const Invocation* sign = nullptr;
    for (const auto& i : host.recorded())
        if (i.program == "/usr/bin/codesign" && i.arguments.at(0) == "--identifier") sign = &i;
    ASSERT_NE(sign, nullptr);
    // The entitlements file sits in the scratch directory named after the helper identifier.
    const std::string inherit = directory / ("helper-signature-" + HELPER_ID + "/inherit.entitlements");
    EXPECT_EQ(sign->arguments,
              (std::vector<std::string>{"--identifier", HELPER_ID, "--generate-entitlement-der", "--entitlements", inherit,
                                        "--force", "--sign", SHA1, "--options", "runtime", "--timestamp", helper}));
    // The signing call runs without inherited environment and without stderr capture, and the loop
    // below holds every recorded program to the clean environment.
    EXPECT_TRUE(sign->clean_environment);
    EXPECT_FALSE(sign->capture_stderr);
    for (const auto& i : host.recorded()) EXPECT_TRUE(i.clean_environment) << i.program;
    EXPECT_TRUE(no_scratch_left());
    // The scratch of the first run is gone, so a second one succeeds.
    EXPECT_EQ(text(sign_and_verify(host, helper, direct(), directory.path(), {HELPER_ID, false})), "ok");
    // verify alone accepts the signature that sign_and_verify left.
    EXPECT_EQ(text(verify(host, helper, direct(), directory.path(), {HELPER_ID, false})), "ok");
}

TEST_F(HelperSigning, ReadBackFailuresLeaveNoScratch) {
    ASSERT_TRUE(sign_and_verify(host, helper, direct(), directory.path(), {HELPER_ID, false}));
    // Edits the stored helper signature after a good sign to drive verify through each read-back
    // failure.
    Signature& signed_helper = signatures[helper + "|arm64"];
    Dictionary more = entitlements();
    more.insert("com.apple.security.network.client", true);
    signed_helper.entitlements = *plist_bytes(more);
    // One key beyond the sandbox-inheritance pair fails, while the same two keys inserted in
    // reverse order pass, so the comparison ignores key order.
    EXPECT_EQ(text(verify(host, helper, direct(), directory.path(), {HELPER_ID, false})),
              "Helper entitlements differ from sandbox inheritance");
    Dictionary reversed;
    reversed.insert("com.apple.security.inherit", true);
    reversed.insert("com.apple.security.app-sandbox", true);
    signed_helper.entitlements = *plist_bytes(reversed);
    EXPECT_EQ(text(verify(host, helper, direct(), directory.path(), {HELPER_ID, false})), "ok");
    // A leaf whose fingerprint differs from the manifest's is rejected.
    signed_helper.leaf = OTHER_SHA1;
    EXPECT_EQ(text(verify(host, helper, direct(), directory.path(), {HELPER_ID, false})),
              "Signed artifact uses a different leaf certificate");
    slices_answer = "arm64 x86_64";
    EXPECT_FALSE(verify(host, helper, direct(), directory.path(), {HELPER_ID, false}));
    // Every failing verify above must still remove its scratch directory.
    EXPECT_TRUE(no_scratch_left());
}

// verify_installed holds the helper to the parent app's leaf fingerprint and authority chain, and
// its temporaries under TMPDIR must be gone afterwards.
TEST_F(HelperSigning, InstalledHelperCarriesTheAppsLeafAndChain) {
    ASSERT_TRUE(sign_and_verify(host, helper, direct(), directory.path(), {HELPER_ID, false}));
    // Counts entries in TMPDIR, or /tmp when unset or empty, whose names start with
    // "vesk-helper-signature-<pid>-".
    auto temporaries = [] {
        std::size_t count = 0;
        const char* tmp = std::getenv("TMPDIR");
        for (const auto& entry : std::filesystem::directory_iterator(tmp && *tmp ? tmp : "/tmp"))
            if (entry.path().filename().string().starts_with(fmt::format("vesk-helper-signature-{}-", getpid()))) ++count;
        return count;
    };
    EXPECT_EQ(text(verify_installed(host, helper, app, HELPER_ID, false)), "ok");
    // Only the parent's leaf changes, so the leaf comparison alone must fail.
    signatures[app + "|arm64"].leaf = OTHER_SHA1;
    EXPECT_EQ(text(verify_installed(host, helper, app, HELPER_ID, false)),
              "Signed artifact uses a different leaf certificate");
    signatures[app + "|arm64"].leaf = SHA1;
    // The leaf matches again and only the intermediate authority differs, isolating the chain
    // comparison.
    signatures[app + "|arm64"].details = display(std::string(settings::STORE_APP_IDENTIFIER), "flags=0x10000(runtime)",
                                                 STAMP, LEAF, "Developer ID Certification Authority G2");
    EXPECT_EQ(text(verify_installed(host, helper, app, HELPER_ID, false)),
              "Helper authority chain differs from its parent app");
    EXPECT_EQ(temporaries(), 0u);
}

TEST_F(HelperSigning, InstalledCheckSkipsScratchNamesLeftBehind) {
    ASSERT_TRUE(sign_and_verify(host, helper, direct(), directory.path(), {HELPER_ID, false}));
    // Every run in a fresh pid namespace has the same pid, so an earlier one may hold the names.
    const char* tmp = std::getenv("TMPDIR");
    std::vector<std::string> left;
    // Occupies sixteen names, suffixes 0 to 15, for this pid, each holding a file from an "earlier
    // run".
    for (int n = 0; n < 16; ++n) {
        left.push_back(fmt::format("{}/vesk-helper-signature-{}-{}", tmp && *tmp ? tmp : "/tmp", getpid(), n));
        std::filesystem::create_directory(left.back());
        testing::write_file(left.back() + "/kept", "earlier run\n");
    }
    // verify_installed must still succeed without touching those directories, which the loop below
    // confirms before removing them.
    EXPECT_EQ(text(verify_installed(host, helper, app, HELPER_ID, false)), "ok");
    for (const std::string& path : left) {
        EXPECT_EQ(testing::read_file(path + "/kept"), "earlier run\n") << path;
        std::filesystem::remove_all(path);
    }
}

}  // namespace
}  // namespace package::macos::replacement::helper_signature
