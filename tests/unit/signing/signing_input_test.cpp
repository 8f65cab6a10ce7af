/*
 * Tests how signing input is read from variable lookups and from the Keychain listing.
 * signing_arguments turns the three variables into an optional SigningInput or one invalid-input
 * error. developer_id_value normalises a single SHA-1. keychain_developer_id picks the single
 * Developer ID Application identity out of scripted find-identity output.
 */
#include <gtest/gtest.h>

#include "packaging/macos/signing/signing_input.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/scripted_lookup.hpp"

namespace package::macos {
namespace {

using testing::lookup_of;
using testing::ScriptedHost;

// The same 40 hex digits in both cases; LOWER must normalise to UPPER.
const std::string LOWER = "0123456789abcdef0123456789abcdef01234567";
const std::string UPPER = "0123456789ABCDEF0123456789ABCDEF01234567";
// Refusal for a bad or absent identity; the table shows that profile and entitlements set without
// an identity also get it.
const std::string IDENTITY_REFUSAL = "VESK_MAC_SIGNING_IDENTITY must be the exact 40-digit certificate SHA-1";
const std::string DEVELOPER_REFUSAL = "VESK_MAC_DEVELOPER_ID must be the exact 40-digit certificate SHA-1";

// A Developer ID variable alone is not signing input: the result succeeds and holds no value.
TEST(SigningArguments, NoneSetIsNoInputEvenWithADeveloperId) {
    auto input = signing_arguments(lookup_of({{"VESK_MAC_DEVELOPER_ID", UPPER}}));
    ASSERT_TRUE(input);
    EXPECT_FALSE(*input);
}

// The identity is upper-cased but the paths are kept verbatim; a /./ segment is accepted because
// only parent traversal is refused.
TEST(SigningArguments, LowerCaseIdentityIsStoredUpperCase) {
    auto input = signing_arguments(lookup_of({{"VESK_MAC_SIGNING_IDENTITY", LOWER},
                                              {"VESK_MAC_PROVISIONING_PROFILE", "/p/app.provisionprofile"},
                                              {"VESK_MAC_ENTITLEMENTS", "/p/./app.entitlements"}}));
    ASSERT_TRUE(input && *input);
    EXPECT_EQ(**input, (SigningInput{UPPER, "/p/app.provisionprofile", "/p/./app.entitlements"}));
}

struct Case {
    std::string name;
    testing::Variables variables;
    std::string error;
};

void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class SigningRefusals : public ::testing::TestWithParam<Case> {};

// Each case must fail with exactly the invalid-input error carrying the listed text.
TEST_P(SigningRefusals, Message) {
    auto input = signing_arguments(lookup_of(GetParam().variables));
    ASSERT_FALSE(input);
    EXPECT_EQ(input.error(), PackageError::invalid(GetParam().error));
}

// Checks run identity first, then the profile path, then the entitlements path, which is why
// profile_and_entitlements_only reports the identity.
INSTANTIATE_TEST_SUITE_P(
    Table, SigningRefusals,
    ::testing::Values(
        Case{"profile_and_entitlements_only",
             {{"VESK_MAC_PROVISIONING_PROFILE", "/p"}, {"VESK_MAC_ENTITLEMENTS", "/e"}},
             IDENTITY_REFUSAL},
        Case{"digits_39", {{"VESK_MAC_SIGNING_IDENTITY", UPPER.substr(1)}}, IDENTITY_REFUSAL},
        Case{"digits_41", {{"VESK_MAC_SIGNING_IDENTITY", UPPER + "0"}}, IDENTITY_REFUSAL},
        Case{"letter_beyond_f", {{"VESK_MAC_SIGNING_IDENTITY", UPPER.substr(1) + "g"}}, IDENTITY_REFUSAL},
        Case{"identity_only", {{"VESK_MAC_SIGNING_IDENTITY", UPPER}},
             "Set VESK_MAC_PROVISIONING_PROFILE to an absolute path before building the Mac app"},
        Case{"relative_profile",
             {{"VESK_MAC_SIGNING_IDENTITY", UPPER}, {"VESK_MAC_PROVISIONING_PROFILE", "p"}},
             "VESK_MAC_PROVISIONING_PROFILE must be an absolute UTF-8 path without parent traversal"},
        Case{"missing_entitlements",
             {{"VESK_MAC_SIGNING_IDENTITY", UPPER}, {"VESK_MAC_PROVISIONING_PROFILE", "/p"}},
             "Set VESK_MAC_ENTITLEMENTS to an absolute path before building the Mac app"},
        Case{"entitlements_with_parent",
             {{"VESK_MAC_SIGNING_IDENTITY", UPPER},
              {"VESK_MAC_PROVISIONING_PROFILE", "/p"},
              {"VESK_MAC_ENTITLEMENTS", "/a/../e"}},
             "VESK_MAC_ENTITLEMENTS must be an absolute UTF-8 path without parent traversal"}),
    [](const auto& info) { return info.param.name; });

TEST(DeveloperIdValue, UpperCasesFortyHexDigits) {
    EXPECT_EQ(*developer_id_value(LOWER), UPPER);
    // The last value has 40 bytes but ends in two non-ASCII bytes, so a byte count of 40 alone
    // does not pass.
    for (const std::string& bad : {std::string(), UPPER.substr(1), UPPER + "A", UPPER.substr(1) + "z",
                                   UPPER.substr(2) + "\xc3\xa9"})
        EXPECT_EQ(developer_id_value(bad).error(), PackageError::invalid(DEVELOPER_REFUSAL)) << bad;
}

const std::vector<std::string> FIND_IDENTITY{"find-identity", "-v", "-p", "codesigning"};

// Formats one find-identity line: index, SHA-1, then the certificate name in quotes.
std::string identity_line(int index, const std::string& sha1, const std::string& name) {
    return "  " + std::to_string(index) + ") " + sha1 + " \"" + name + "\"\n";
}

// Runs keychain_developer_id against a host whose only script is the given find-identity output.
Result<std::string> keychain(const std::string& output) {
    ScriptedHost host;
    host.answer("/usr/bin/security", FIND_IDENTITY, output);
    return keychain_developer_id(host);
}

// Two lines with the same SHA-1 text count as one identity, and the result is upper-cased.
TEST(KeychainDeveloperId, SameIdentityTwiceIsOne) {
    const std::string name = "Developer ID Application: Vesk Labs (ABCDE12345)";
    auto found = keychain(identity_line(1, LOWER, name) + identity_line(2, LOWER, name) +
                          "     2 valid identities found\n");
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, UPPER);
}

// The Apple Development line is skipped, and a CR before the newline does not spoil the SHA-1.
TEST(KeychainDeveloperId, IgnoresOtherCertificatesAndCarriageReturns) {
    std::string other(40, 'B');
    auto found = keychain(identity_line(1, other, "Apple Development: Dev (ABCDE12345)") +
                          "  2) " + UPPER + " \"Developer ID Application: Vesk (ABCDE12345)\"\r\n");
    ASSERT_TRUE(found) << found.error().text();
    EXPECT_EQ(*found, UPPER);
}

TEST(KeychainDeveloperId, NoneOrSeveralAreRefused) {
    EXPECT_EQ(keychain("     0 valid identities found\n").error(),
              PackageError::invalid("No Developer ID Application certificate is in the Keychain; install the "
                                    "release certificate or set VESK_MAC_DEVELOPER_ID"));
    // A malformed SHA-1 on a Developer ID line is refused as invalid rather than skipped.
    EXPECT_EQ(keychain(identity_line(1, "SHORT", "Developer ID Application: V (ABCDE12345)")).error().kind(),
              PackageError::Kind::Invalid);
    const std::string name = "Developer ID Application: Vesk (ABCDE12345)";
    EXPECT_EQ(keychain(identity_line(1, UPPER, name) + identity_line(2, std::string(40, 'C'), name)).error(),
              PackageError::invalid("Several Developer ID Application certificates are in the Keychain; set "
                                    "VESK_MAC_DEVELOPER_ID to the SHA-1 of the one that signs releases"));
    // Distinct texts are distinct identities, whatever their case.
    EXPECT_FALSE(keychain(identity_line(1, UPPER, name) + identity_line(2, LOWER, name)));
}

TEST(KeychainDeveloperId, CommandFailureIsReturned) {
    ScriptedHost host;
    host.fail("/usr/bin/security", FIND_IDENTITY, PackageError::command("/usr/bin/security", "exit status: 1"));
    // The command error comes back unchanged.
    EXPECT_EQ(keychain_developer_id(host).error(), PackageError::command("/usr/bin/security", "exit status: 1"));
}

}  // namespace
}  // namespace package::macos
