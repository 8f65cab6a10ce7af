/*
 * Checks how the macOS update-release inputs are read from environment variables through a lookup
 * function: what the defaults are, which notary variable combinations pass, and the order in which
 * the validation rules are applied. The table test runs each variable set through `inputs` and
 * expects either success or exactly the first failing rule's message. The other tests check the
 * fields read, the notary tool arguments built from them, the order of lookups, and the
 * release-store token prefix check.
 */
#include <gtest/gtest.h>

#include "packaging/macos/update/update_release.hpp"
#include "packaging/settings.hpp"
#include "tests/support/scripted_lookup.hpp"

namespace package::macos::update_release {
namespace {

using testing::lookup_of;
using testing::Variables;
// `with(KEY, {...})` is used so the second set's entries replace those of the same name in KEY;
// the `empty_key` and `relative_key` cases rely on that replacement.
constexpr auto with = testing::merged;

const std::string COMBINATION =
    "Set VESK_NOTARY_KEY, VESK_NOTARY_KEY_ID and VESK_NOTARY_ISSUER together, or VESK_NOTARY_PROFILE alone";
const std::string TOKEN_REFUSAL = "The Blob token does not belong to the release store";

// Builds a token that starts with the configured release-store prefix and is cut or padded with
// 'x' to `size` bytes. Below 32 it cuts into the prefix itself: `token_of(31)` drops the prefix's
// last byte, so the token no longer matches the store.
std::string token_of(std::size_t size) {
    std::string token(settings::RELEASE_STORE_TOKEN_PREFIX);
    token.resize(size, 'x');
    return token;
}

// With no variables set, only the account name and the built-in public key have values; every
// optional field stays empty.
TEST(Inputs, DefaultCarriesTheAccountAndTheBuiltInKeyOnly) {
    Inputs defaults = Inputs::default_inputs();
    EXPECT_EQ(defaults.account, "vesk-rust-mac-updates");
    EXPECT_EQ(defaults.public_key, settings::UPDATE_PUBLIC_KEY);
    EXPECT_FALSE(defaults.notes);
    EXPECT_FALSE(defaults.token);
    EXPECT_FALSE(defaults.home);
    EXPECT_FALSE(defaults.notary);
}

// `trusted_key` turns a missing build-time key into an error that tells how to configure one. A
// key that is present is returned unchanged.
TEST(Inputs, AnAbsentKeyIsRefusedAndAGivenOneKept) {
    EXPECT_EQ(trusted_key(std::nullopt).error().text(),
              "This release build of package has no update public key; configure it with "
              "-DVESK_UPDATE_PUBLIC_KEY=<the release's Base64 Ed25519 public key> and build it again");
    EXPECT_EQ(*trusted_key("PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw="), "PUAXw+hDiVqStwqnTRt+vJyYLM8uxJaMwM1V8Sr0Zgw=");
}

TEST(Inputs, NothingSetGivesTheDefault) { EXPECT_EQ(*inputs(lookup_of({})), Inputs::default_inputs()); }

// `token_of` and the 31-byte case depend on this length.
TEST(Inputs, TokenPrefixSettingIsThirtyTwoBytes) { EXPECT_EQ(settings::RELEASE_STORE_TOKEN_PREFIX.size(), 32u); }

struct Case {
    std::string name;
    Variables variables;
    std::string error;  // empty: accepted
};

// GoogleTest calls this to print a parameter, so failures show the case name instead of a byte
// dump of the struct.
void PrintTo(const Case& c, std::ostream* out) { *out << c.name; }

class InputsTable : public ::testing::TestWithParam<Case> {};

// The table's messages are compared in full, so each case checks which rule fires first when
// several inputs are bad, not only that the read fails.
TEST_P(InputsTable, FirstFailingRuleDecides) {
    auto read = inputs(lookup_of(GetParam().variables));
    if (GetParam().error.empty()) {
        // GoogleTest evaluates the streamed message only when the expectation fails, so `error()`
        // is read only when there really is an error.
        EXPECT_TRUE(read) << read.error().text();
    } else {
        // ASSERT rather than EXPECT stops the test here, so `error()` is never read from a
        // successful result.
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error(), PackageError::invalid(GetParam().error));
    }
}

// The three key-based notary variables together make a valid combination; many cases start from
// this set and spoil one field.
const Variables KEY{{"VESK_NOTARY_KEY", "/keys/AuthKey.p8"}, {"VESK_NOTARY_KEY_ID", "ABC123"},
                    {"VESK_NOTARY_ISSUER", "issuer-1"}};

// The cases trace a fixed order of checks. The notary combination is checked first: presence
// counts, so an empty value still counts as set. Then each notary value's format is checked, key
// before key id. Then the account, then the notes path, then the token. HOME is never checked.
// Token length is accepted from 32 through 200 bytes, as `token_31`, `token_32`, `token_200` and
// `token_201` show. The notes file is not opened here, so a path that does not exist is accepted.
INSTANTIATE_TEST_SUITE_P(
    Table, InputsTable,
    ::testing::Values(
        Case{"three_key_variables", KEY, ""}, Case{"profile_alone", {{"VESK_NOTARY_PROFILE", "vesk"}}, ""},
        Case{"profile_and_all_keys", with(KEY, {{"VESK_NOTARY_PROFILE", "vesk"}}), COMBINATION},
        Case{"profile_and_one_key", {{"VESK_NOTARY_PROFILE", "vesk"}, {"VESK_NOTARY_KEY", "/k"}}, COMBINATION},
        Case{"two_keys", {{"VESK_NOTARY_KEY", "/k"}, {"VESK_NOTARY_KEY_ID", "A"}}, COMBINATION},
        Case{"key_id_alone", {{"VESK_NOTARY_KEY_ID", "A"}}, COMBINATION},
        Case{"empty_profile", {{"VESK_NOTARY_PROFILE", ""}}, "VESK_NOTARY_PROFILE must be printable ASCII without spaces"},
        Case{"empty_key", with(KEY, {{"VESK_NOTARY_KEY", ""}}),
             "VESK_NOTARY_KEY must be an absolute UTF-8 path without parent traversal"},
        Case{"relative_key", with(KEY, {{"VESK_NOTARY_KEY", "keys/a.p8"}}),
             "VESK_NOTARY_KEY must be an absolute UTF-8 path without parent traversal"},
        Case{"key_id_with_space", with(KEY, {{"VESK_NOTARY_KEY_ID", "A B"}}),
             "VESK_NOTARY_KEY_ID must be printable ASCII without spaces"},
        Case{"issuer_not_ascii", with(KEY, {{"VESK_NOTARY_ISSUER", "caf\xc3\xa9"}}),
             "VESK_NOTARY_ISSUER must be printable ASCII without spaces"},
        Case{"key_checked_before_key_id", with(KEY, {{"VESK_NOTARY_KEY", "x"}, {"VESK_NOTARY_KEY_ID", ""}}),
             "VESK_NOTARY_KEY must be an absolute UTF-8 path without parent traversal"},
        Case{"notary_before_account", {{"VESK_NOTARY_KEY_ID", "A"}, {"VESK_SPARKLE_ACCOUNT", "a b"}}, COMBINATION},
        Case{"account_with_space", {{"VESK_SPARKLE_ACCOUNT", "a b"}},
             "VESK_SPARKLE_ACCOUNT must be printable ASCII without spaces"},
        Case{"account_with_tab", {{"VESK_SPARKLE_ACCOUNT", "a\tb"}},
             "VESK_SPARKLE_ACCOUNT must be printable ASCII without spaces"},
        Case{"account_with_delete", {{"VESK_SPARKLE_ACCOUNT", "a\x7f"}},
             "VESK_SPARKLE_ACCOUNT must be printable ASCII without spaces"},
        Case{"relative_notes", {{"VESK_MAC_UPDATE_NOTES", "notes.md"}},
             "VESK_MAC_UPDATE_NOTES must be an absolute UTF-8 path without parent traversal"},
        Case{"notes_with_parent", {{"VESK_MAC_UPDATE_NOTES", "/a/../notes.md"}},
             "VESK_MAC_UPDATE_NOTES must be an absolute UTF-8 path without parent traversal"},
        Case{"notes_not_read", {{"VESK_MAC_UPDATE_NOTES", "/nowhere/notes.md"}}, ""},
        Case{"account_before_notes", {{"VESK_SPARKLE_ACCOUNT", ""}, {"VESK_MAC_UPDATE_NOTES", "x"}},
             "VESK_SPARKLE_ACCOUNT must be printable ASCII without spaces"},
        Case{"token_31", {{"BLOB_READ_WRITE_TOKEN", token_of(31)}}, TOKEN_REFUSAL},
        Case{"token_32", {{"BLOB_READ_WRITE_TOKEN", token_of(32)}}, ""},
        Case{"token_200", {{"BLOB_READ_WRITE_TOKEN", token_of(200)}}, ""},
        Case{"token_201", {{"BLOB_READ_WRITE_TOKEN", token_of(201)}}, TOKEN_REFUSAL},
        Case{"token_other_store", {{"BLOB_READ_WRITE_TOKEN", "vercel_blob_rw_OtherStore000001_abcdef"}}, TOKEN_REFUSAL},
        Case{"token_with_space", {{"BLOB_READ_WRITE_TOKEN", token_of(40) + " "}},
             "BLOB_READ_WRITE_TOKEN must be printable ASCII without spaces"},
        Case{"empty_token", {{"BLOB_READ_WRITE_TOKEN", ""}},
             "BLOB_READ_WRITE_TOKEN must be printable ASCII without spaces"},
        Case{"notes_before_token", {{"VESK_MAC_UPDATE_NOTES", "x"}, {"BLOB_READ_WRITE_TOKEN", ""}},
             "VESK_MAC_UPDATE_NOTES must be an absolute UTF-8 path without parent traversal"},
        Case{"home_not_validated", {{"HOME", "relative \xff home"}}, ""}),
    [](const auto& info) { return info.param.name; });

// HOME "\xff" and a notes path containing "." are accepted. This shows the values are kept as
// given, without normalisation or encoding checks.
TEST(Inputs, ReadsEveryValue) {
    auto read = inputs(lookup_of(with(KEY, {{"VESK_SPARKLE_ACCOUNT", "acct"},
                                            {"VESK_MAC_UPDATE_NOTES", "/notes/./n.md"},
                                            {"BLOB_READ_WRITE_TOKEN", token_of(48)},
                                            {"HOME", "\xff"}})));
    ASSERT_TRUE(read);
    EXPECT_EQ(read->account, "acct");
    EXPECT_EQ(read->public_key, settings::UPDATE_PUBLIC_KEY);
    EXPECT_EQ(read->notes, "/notes/./n.md");
    EXPECT_EQ(read->token, token_of(48));
    EXPECT_EQ(read->home, "\xff");
    ASSERT_TRUE(read->notary);
    // A key-based notary yields the three flag/value pairs in the order key, key id, issuer.
    EXPECT_EQ(read->notary->arguments(),
              (std::vector<std::string>{"--key", "/keys/AuthKey.p8", "--key-id", "ABC123", "--issuer", "issuer-1"}));
}

TEST(Inputs, ProfileGivesKeychainArguments) {
    auto read = inputs(lookup_of({{"VESK_NOTARY_PROFILE", "vesk-notary"}}));
    ASSERT_TRUE(read && read->notary);
    EXPECT_EQ(read->notary->arguments(), (std::vector<std::string>{"--keychain-profile", "vesk-notary"}));
}

// `ScriptedLookup` records each name it is asked for. The failing combination stops the read after
// exactly the four notary lookups, so the account, notes, token and HOME are never read.
TEST(Inputs, LooksUpAllFourNotaryVariablesFirst) {
    testing::ScriptedLookup scripted{{{"VESK_NOTARY_KEY_ID", "A"}}};
    ASSERT_FALSE(inputs(scripted.lookup()));
    EXPECT_EQ(*scripted.asked, (std::vector<std::string>{"VESK_NOTARY_KEY", "VESK_NOTARY_KEY_ID", "VESK_NOTARY_ISSUER",
                                                         "VESK_NOTARY_PROFILE"}));
}

// Index 31 is the last byte of the 32-byte prefix. The prefix alone passes, but changing that one
// byte is refused, so the whole prefix is compared.
TEST(StoreToken, ExactPrefixPasses) {
    EXPECT_TRUE(store_token(std::string(settings::RELEASE_STORE_TOKEN_PREFIX)));
    std::string wrong(settings::RELEASE_STORE_TOKEN_PREFIX);
    wrong[31] = '-';
    EXPECT_EQ(store_token(wrong).error(), PackageError::invalid(TOKEN_REFUSAL));
}

}  // namespace
}  // namespace package::macos::update_release
