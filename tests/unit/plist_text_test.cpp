/*
 * Checks the plist text helpers against small hand-written XML documents, mostly through case
 * tables. `plist_value` and `plist_strings` pull the raw text of one key's value or string array,
 * and each failure must map to one exact `PackageError` message. `literal_plist_keys`,
 * `declared_minimum` and `declared_usage` check or read bundle keys, and the `trim` functions
 * strip Unicode white space. Most inputs are built with `dict`, so each case only spells out the
 * key and value markup.
 */
#include <gtest/gtest.h>

#include <variant>

#include "packaging/macos/plist_text.hpp"

namespace package::macos {
namespace {

// Each helper's error is compared with `PackageError::invalid` of one of these messages, so the
// text must match the library's messages exactly.
const std::string MISSING = "Signing metadata has missing or duplicate fields";
const std::string TYPE = "Signing metadata has an unexpected field type";
const std::string MALFORMED = "Signing metadata contains a malformed string array";
const std::string UNSUPPORTED = "Signing metadata array is unsupported";
const std::string LITERAL = "Bundle plist keys must use literal XML text";
const std::string ONE_MINIMUM = "Bundle must declare exactly one minimum macOS version";
const std::string MINIMUM = "Bundle minimum macOS version must be 14.0";

// Wraps the body in a plist root and one dict. The "unclosed" and "at_end" cases skip it to feed
// input that ends early.
std::string dict(const std::string& body) { return "<plist version=\"1.0\">\n<dict>\n" + body + "</dict>\n</plist>\n"; }

// `expected` holds either the text the lookup should return or the error it should fail with.
// `kind` is the element name the value must have.
struct ValueCase {
    std::string name;
    std::string xml;
    std::string kind;
    std::variant<std::string, PackageError> expected;
};

class PlistValue : public ::testing::TestWithParam<ValueCase> {};

TEST_P(PlistValue, Table) {
    const auto& c = GetParam();
    auto value = plist_value(c.xml, "K", c.kind);
    // The variant alternative decides the branch. The streamed error text is only evaluated if the
    // assertion fails, so it never reads the error of a successful result.
    if (auto* text = std::get_if<std::string>(&c.expected)) {
        ASSERT_TRUE(value.has_value()) << value.error().text();
        EXPECT_EQ(*value, *text);
    } else {
        ASSERT_FALSE(value.has_value());
        EXPECT_EQ(value.error(), std::get<PackageError>(c.expected));
    }
}

// Builds the error each failing case must compare equal to.
PackageError bad(const std::string& message) { return PackageError::invalid(message); }

// The lambda names each instance after `name`, so names must be unique and use only letters,
// digits and underscores. "twice_nested" shows that a duplicate inside a nested dict still counts
// as a duplicate. "key_with_space_is_another_key" shows that key text is matched exactly.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlistValue,
    ::testing::Values(
        ValueCase{"plain", dict("<key>K</key><string>v</string>\n"), "string", std::string("v")},
        ValueCase{"kept_as_written", dict("<key>K</key>\n\t<string> a </string>\n"), "string", std::string(" a ")},
        ValueCase{"entities_kept", dict("<key>K</key><string>a&amp;b</string>"), "string", std::string("a&amp;b")},
        ValueCase{"unicode_space_skipped", dict("<key>K</key>\xc2\xa0\xe3\x80\x80<date>d</date>"), "date",
                  std::string("d")},
        ValueCase{"array_inner", dict("<key>K</key><array><string>a</string></array>"), "array",
                  std::string("<string>a</string>")},
        ValueCase{"missing", dict("<key>L</key><string>v</string>"), "string", bad(MISSING)},
        ValueCase{"twice", dict("<key>K</key><string>a</string><key>K</key><string>b</string>"), "string",
                  bad(MISSING)},
        ValueCase{"twice_nested",
                  dict("<key>K</key><string>a</string><key>D</key><dict><key>K</key><true/></dict>"), "string",
                  bad(MISSING)},
        ValueCase{"boolean", dict("<key>K</key><true/>"), "string", bad(TYPE)},
        ValueCase{"other_kind", dict("<key>K</key><date>x</date>"), "string", bad(TYPE)},
        ValueCase{"self_closing", dict("<key>K</key><string/>"), "string", bad(TYPE)},
        ValueCase{"attribute", dict("<key>K</key><string a=\"1\">v</string>"), "string", bad(TYPE)},
        ValueCase{"unclosed", "<key>K</key><string>v", "string", bad(TYPE)},
        ValueCase{"at_end", "<key>K</key>", "string", bad(TYPE)},
        ValueCase{"key_with_space_is_another_key", dict("<key>K </key><string>v</string>"), "string",
                  bad(MISSING)}),
    [](const auto& info) { return info.param.name; });

// Builds an array of `count` identical string items. For example, `strings(2)` gives two
// `<string>x</string>` lines. The table accepts `strings(32)` but rejects `strings(33)`, which
// marks 32 as the limit.
std::string strings(int count, const std::string& item = "x") {
    std::string body;
    for (int i = 0; i < count; ++i) body += "\n\t\t<string>" + item + "</string>";
    return dict("<key>K</key>\n\t<array>" + body + "\n\t</array>\n");
}

TEST(PlistStrings, ItemsAsWritten) {
    // The items are views into the document, which must outlive them.
    const std::string document = dict("<key>K</key><array> <string>a b</string><string></string>\n</array>");
    // Leading space and the newline before `</array>` are skipped, but the item text, including an
    // empty item, is returned unchanged.
    auto items = plist_strings(document, "K");
    ASSERT_TRUE(items.has_value()) << items.error().text();
    EXPECT_EQ(*items, (std::vector<std::string_view>{"a b", ""}));
}

TEST(PlistStrings, Table) {
    // An empty `error` means the call must succeed with exactly `count` items.
    struct Case {
        std::string xml;
        std::optional<std::string> error;
        std::size_t count = 0;
    };
    // Entities, `>` or `<` inside an item give UNSUPPORTED. A non-string child, stray text or an
    // unclosed item gives MALFORMED. A value that is not an open `array` element gives TYPE.
    const std::vector<Case> cases = {
        {dict("<key>K</key><array></array>"), {}, 0},
        {dict("<key>K</key><array>\n\t</array>"), {}, 0},
        {strings(32), {}, 32},
        {strings(33), UNSUPPORTED},
        {strings(1, "a&amp;b"), UNSUPPORTED},
        {strings(1, "a>b"), UNSUPPORTED},
        {dict("<key>K</key><array><string>a<b</string></array>"), UNSUPPORTED},
        {dict("<key>K</key><array><integer>1</integer></array>"), MALFORMED},
        {dict("<key>K</key><array><string>a</string>junk</array>"), MALFORMED},
        {dict("<key>K</key><array><string>a</array>"), MALFORMED},
        {dict("<key>K</key><string>a</string>"), TYPE},
        {dict("<key>K</key><array/>"), TYPE},
        {dict("<key>L</key><array></array>"), MISSING},
    };
    // EXPECT and streamed messages name the failing document, though a failed ASSERT still ends
    // the whole test.
    for (const auto& c : cases) {
        auto items = plist_strings(c.xml, "K");
        if (!c.error) {
            ASSERT_TRUE(items.has_value()) << c.xml << items.error().text();
            EXPECT_EQ(items->size(), c.count);
        } else {
            ASSERT_FALSE(items.has_value()) << c.xml;
            EXPECT_EQ(items.error(), bad(*c.error)) << c.xml;
        }
    }
}

TEST(LiteralPlistKeys, Table) {
    // An empty document and an empty key pass. Entities, self-closing or attributed keys, tags
    // that merely start with "key", comments, CDATA, and unclosed or nested keys all fail.
    const std::vector<std::pair<std::string, bool>> cases = {
        {"", true},
        {"<plist><dict></dict></plist>", true},
        {dict("<key>A</key><string>x</string><key>B.c-d</key><true/>"), true},
        {dict("<key></key><string>x</string>"), true},
        {dict("<key>A&amp;B</key><true/>"), false},
        {dict("<key/><true/>"), false},
        {dict("<key a=\"b\">A</key><true/>"), false},
        {dict("<keys>A</keys>"), false},
        {dict("<keyboard/>"), false},
        {dict("<key>A<!-- c --></key>"), false},
        {dict("<key><![CDATA[A]]></key>"), false},
        {dict("<key>A"), false},
        {dict("<key>A<key>B</key>"), false},
    };
    for (const auto& [xml, ok] : cases) {
        auto result = literal_plist_keys(xml);
        EXPECT_EQ(result.has_value(), ok) << xml;
        // The message is compared only when the failure was expected and happened, so an
        // unexpected result is reported once, by the check above.
        if (!ok && !result) {
            EXPECT_EQ(result.error(), bad(LITERAL));
        }
    }
}

TEST(DeclaredMinimum, Table) {
    const std::string key = "<key>LSMinimumSystemVersion</key>";
    // Only the exact text `14.0` is accepted, with white space allowed around the element but not
    // inside it. A `real` value gives MINIMUM rather than TYPE. The literal-key check covers the
    // whole document, so a bad unrelated key gives LITERAL.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {dict(key + " <string>14.0</string>"), {}},
        {dict(key + "\n\t<string>14.0</string>\n"), {}},
        {dict(key + "<string>13.0</string>"), MINIMUM},
        {dict(key + "<string>14.0.0</string>"), MINIMUM},
        {dict(key + "<string>14</string>"), MINIMUM},
        {dict(key + "<string> 14.0</string>"), MINIMUM},
        {dict(key + "<string>14.0 </string>"), MINIMUM},
        {dict(key + "<real>14.0</real>"), MINIMUM},
        {dict("<key>Other</key><string>14.0</string>"), ONE_MINIMUM},
        {dict(key + "<string>14.0</string>" + key + "<string>14.0</string>"), ONE_MINIMUM},
        {dict(key + "<string>14.0</string><key a='1'>X</key>"), LITERAL},
    };
    for (const auto& [xml, error] : cases) {
        auto result = declared_minimum(xml);
        if (!error) {
            EXPECT_TRUE(result.has_value()) << xml << result.error().text();
        } else {
            ASSERT_FALSE(result.has_value()) << xml;
            EXPECT_EQ(result.error(), bad(*error)) << xml;
        }
    }
}

TEST(DeclaredUsage, Table) {
    const std::string key = "<key>NSMicrophoneUsageDescription</key>";
    // An absent key gives nullopt, and a duplicate, empty, self-closing, non-string or unclosed
    // value gives an empty string. Found text is returned raw, with spaces and entities intact.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {dict("<key>Other</key><string>x</string>"), std::nullopt},
        {dict(key + "\n\t<string>Vesk listens.</string>"), "Vesk listens."},
        {dict(key + "<string> a&amp;b </string>"), " a&amp;b "},
        {dict(key + "<string>a</string>" + key + "<string>a</string>"), ""},
        {dict(key + "<string></string>"), ""},
        {dict(key + "<string/>"), ""},
        {dict(key + "<true/>"), ""},
        {key + "<string>open", ""},
    };
    for (const auto& [xml, expected] : cases)
        EXPECT_EQ(declared_usage(xml, "NSMicrophoneUsageDescription"), expected) << xml;
}

TEST(Trim, UnicodeWhiteSpaceAtBothEnds) {
    // White space is removed from both ends, while the inner space in "x y" stays.
    EXPECT_EQ(trim(" \t\r\n\v\f x y \xc2\x85\xe2\x80\xa8\xe2\x81\x9f"), "x y");
    EXPECT_EQ(trim("\xc2\xa0"), "");
    EXPECT_EQ(trim("\xe2\x80\x8b" "a"), "\xe2\x80\x8b" "a");  // zero-width space is not white space
    EXPECT_EQ(trim_start("  a  "), "a  ");
    EXPECT_EQ(trim_end("  a  "), "  a");
}

}  // namespace
}  // namespace package::macos
