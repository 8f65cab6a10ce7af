/*
 * Checks metadata(), which fills a property-list Dictionary with a fixed set of bundle keys for
 * one of two accepted bundle identifiers, and architecture_scope(), which replaces a
 * per-architecture minimum with an architecture priority list. Each test builds a Dictionary,
 * applies metadata with an identifier, a version and a build, and then inspects key order, values,
 * refusals, commit copying and repeat application. Dictionary iterates in insertion order, so many
 * checks compare key sequences through the keys helper. One test also serialises through
 * replacement::plist_bytes to check what reaches the written XML.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "packaging/macos/plist_dictionary.hpp"
#include "packaging/macos/replacement/metadata.hpp"
#include "packaging/settings.hpp"

namespace package::macos::replacement_metadata {
namespace {

using formats::plist::Array;
using formats::plist::Dictionary;
using formats::plist::Value;

// These copies hold the only two identifiers the tests expect metadata to accept; the refusal test
// builds its near-misses from them.
const std::string STORE(settings::STORE_APP_IDENTIFIER);
const std::string DEBUG(settings::DEBUG_APP_IDENTIFIER);

// Collects keys in the dictionary's own iteration order, so comparing against a vector fails on a
// reordering even when the contents match.
std::vector<std::string> keys(const Dictionary& dictionary) {
    std::vector<std::string> names;
    for (const auto& [key, value] : dictionary) names.push_back(key);
    return names;
}

// Yields "<missing>" when the key is absent or its value is not a string, so a failed expectation
// prints a readable value instead of dereferencing null.
std::string string_at(const Dictionary& dictionary, std::string_view key) {
    const Value* value = dictionary.find(key);
    return value && value->as_string() ? *value->as_string() : "<missing>";
}

// The exact order in which metadata appends its keys to an empty dictionary. Its size also counts
// the appended keys in the placement test, so adding a contract key means extending this list.
const std::vector<std::string> CONTRACT_KEYS = {
    "CFBundleIdentifier", "CFBundleName", "CFBundleDisplayName", "CFBundleShortVersionString", "CFBundleVersion",
    "CFBundlePackageType", "LSMinimumSystemVersion", "LSApplicationCategoryType", "VeskPublicAppURL",
    "NSAppleEventsUsageDescription", "NSBluetoothAlwaysUsageDescription", "NSCalendarsFullAccessUsageDescription",
    "NSCameraUsageDescription", "NSLocalNetworkUsageDescription", "NSLocationUsageDescription",
    "NSLocationWhenInUseUsageDescription", "NSMicrophoneUsageDescription", "NSRemindersFullAccessUsageDescription",
    "NSSpeechRecognitionUsageDescription", "VeskLinkRendezvousURL", "LSMultipleInstancesProhibited",
    "ITSAppUsesNonExemptEncryption", "NSBonjourServices", "NSUserActivityTypes", "CFBundleURLTypes",
    "UTImportedTypeDeclarations"};

TEST(ReplacementMetadata, AnEmptyDictionaryGetsTheContractInTableOrder) {
    Dictionary dictionary;
    ASSERT_TRUE(metadata(dictionary, STORE, "1.0.0", "1"));
    EXPECT_EQ(keys(dictionary), CONTRACT_KEYS);
    EXPECT_EQ(string_at(dictionary, "CFBundleShortVersionString"), "1.0.0");
    EXPECT_EQ(string_at(dictionary, "CFBundleVersion"), "1");
    // Both location keys must carry the same text.
    EXPECT_EQ(string_at(dictionary, "NSLocationUsageDescription"),
              string_at(dictionary, "NSLocationWhenInUseUsageDescription"));
    EXPECT_EQ(*dictionary.find("LSMultipleInstancesProhibited"), Value(true));
    EXPECT_EQ(*dictionary.find("ITSAppUsesNonExemptEncryption"), Value(false));
    EXPECT_EQ(*dictionary.find("NSUserActivityTypes"),
              Value(Array{"com.apple.corespotlightitem", std::string(settings::NEW_CHAT_ACTIVITY_TYPE)}));
    // These pin the lengths of the two settings URLs, so any edit to either value fails here.
    EXPECT_EQ(settings::STORE_PAGE_URL.size(), 70u);
    EXPECT_EQ(settings::LINK_RENDEZVOUS_URL.size(), 23u);
}

// The typographic dash and apostrophe survive into the written XML as UTF-8.
TEST(ReplacementMetadata, UsageTextsKeepTheirTypography) {
    Dictionary dictionary;
    ASSERT_TRUE(metadata(dictionary, STORE, "1.0.0", "1"));
    EXPECT_EQ(string_at(dictionary, "NSMicrophoneUsageDescription"),
              "Vesk uses the microphone for voice input \xE2\x80\x94 speech is transcribed on-device, never sent to "
              "any server.");
    EXPECT_NE(string_at(dictionary, "NSLocationUsageDescription").find("Vesk\xE2\x80\x99s servers."),
              std::string::npos);
    EXPECT_NE(string_at(dictionary, "NSBluetoothAlwaysUsageDescription").find("aren't available"),
              std::string::npos);
    // Serialising checks that the text survives into the written bytes, not just into the
    // dictionary.
    const auto xml = replacement::plist_bytes(dictionary);
    ASSERT_TRUE(xml);
    EXPECT_NE(xml->find("events \xE2\x80\x94 all processing"), std::string::npos);
}

// With the development identifier, only CFBundleIdentifier follows it; the single URL type keeps
// the store identifier as its name, has exactly two keys in this order and declares one scheme.
TEST(ReplacementMetadata, TheDebugIdentityStillNamesTheStoreUrlType) {
    Dictionary dictionary;
    ASSERT_TRUE(metadata(dictionary, DEBUG, "2.0.0", "7"));
    EXPECT_EQ(string_at(dictionary, "CFBundleIdentifier"), DEBUG);
    const Array& types = *dictionary.find("CFBundleURLTypes")->as_array();
    ASSERT_EQ(types.size(), 1u);
    const Dictionary& type = *types[0].as_dictionary();
    EXPECT_EQ(keys(type), (std::vector<std::string>{"CFBundleURLName", "CFBundleURLSchemes"}));
    EXPECT_EQ(string_at(type, "CFBundleURLName"), STORE);
    EXPECT_EQ(*type.find("CFBundleURLSchemes"), Value(Array{"vesk"}));
}

// Near-misses: one character added, one dropped, a trailing dot, and the empty string. Each must
// fail with the same message and leave the dictionary as it was, checked both by key order and by
// equality.
TEST(ReplacementMetadata, AnyOtherIdentifierIsRefusedBeforeTheDictionaryChanges) {
    for (const std::string& identifier : {STORE + "x", STORE.substr(0, STORE.size() - 1), DEBUG + ".", std::string()}) {
        Dictionary dictionary;
        dictionary.insert("CFBundleName", "Old");
        const Dictionary before = dictionary;
        const Status result = metadata(dictionary, identifier, "1.0.0", "1");
        ASSERT_FALSE(result) << identifier;
        EXPECT_EQ(result.error().text(),
                  "Replacement metadata requires the native release or development bundle identifier");
        EXPECT_EQ(keys(dictionary), keys(before));
        EXPECT_EQ(dictionary, before);
    }
}

TEST(ReplacementMetadata, ExistingKeysKeepTheirPlacesAndOthersStayPut) {
    Dictionary dictionary;
    dictionary.insert("CFBundleExecutable", "Vesk");
    dictionary.insert("LSMinimumSystemVersion", "13.0");
    dictionary.insert("NSHumanReadableCopyright", "(c)");
    dictionary.insert("CFBundleVersion", "0");
    dictionary.insert("CFBundleName", "Old");
    ASSERT_TRUE(metadata(dictionary, STORE, "1.2.3", "42"));
    const std::vector<std::string> names = keys(dictionary);
    EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 5),
              (std::vector<std::string>{"CFBundleExecutable", "LSMinimumSystemVersion", "NSHumanReadableCopyright",
                                        "CFBundleVersion", "CFBundleName"}));
    EXPECT_EQ(string_at(dictionary, "LSMinimumSystemVersion"), "14.0");
    EXPECT_EQ(string_at(dictionary, "CFBundleVersion"), "42");
    EXPECT_EQ(string_at(dictionary, "CFBundleName"), "Vesk");
    EXPECT_EQ(string_at(dictionary, "NSHumanReadableCopyright"), "(c)");
    EXPECT_EQ(names.size(), 2 + CONTRACT_KEYS.size());
    EXPECT_EQ(names[5], "CFBundleIdentifier");
}

// The source commit is copied, and appended last, only when it is a string of exactly 40 hex
// digits in either case. Length 39 or 41, a non-hex final character, or an array holding a valid
// string are all skipped.
TEST(ReplacementMetadata, OnlyAFortyDigitHexCommitIsCopied) {
    const std::string upper(40, 'A');
    struct Row {
        Value commit;
        bool copied;
    };
    const Row rows[] = {
        {Value(upper), true},
        {Value(std::string(40, 'f')), true},
        {Value(std::string(39, 'a')), false},
        {Value(std::string(41, 'a')), false},
        {Value(std::string(39, 'a') + "g"), false},
        {Value(Array{upper}), false},
    };
    for (const Row& row : rows) {
        Dictionary dictionary;
        dictionary.insert("VeskSourceCommit", row.commit);
        ASSERT_TRUE(metadata(dictionary, STORE, "1.0.0", "1"));
        const Value* copy = dictionary.find("VeskGitCommit");
        if (row.copied) {
            ASSERT_NE(copy, nullptr);
            EXPECT_EQ(*copy, row.commit);
            EXPECT_EQ(keys(dictionary).back(), "VeskGitCommit");
        } else {
            EXPECT_EQ(copy, nullptr);
        }
    }
    // When the source is not a valid commit, an existing copy keeps its earlier value.
    Dictionary kept;
    kept.insert("VeskGitCommit", "earlier");
    kept.insert("VeskSourceCommit", "short");
    ASSERT_TRUE(metadata(kept, STORE, "1.0.0", "1"));
    EXPECT_EQ(string_at(kept, "VeskGitCommit"), "earlier");
}

// Each of the five declarations has exactly four keys in this order and conforms to public.data.
// The third lists two extensions and a MIME type; the fifth has only an extension.
TEST(ReplacementMetadata, ImportedTypesAreTheFiveDeclarations) {
    Dictionary dictionary;
    ASSERT_TRUE(metadata(dictionary, STORE, "1.0.0", "1"));
    const Array& declarations = *dictionary.find("UTImportedTypeDeclarations")->as_array();
    ASSERT_EQ(declarations.size(), 5u);
    std::vector<std::string> identifiers;
    for (const Value& declaration : declarations) {
        const Dictionary& entry = *declaration.as_dictionary();
        EXPECT_EQ(keys(entry), (std::vector<std::string>{"UTTypeConformsTo", "UTTypeDescription", "UTTypeIdentifier",
                                                          "UTTypeTagSpecification"}));
        EXPECT_EQ(*entry.find("UTTypeConformsTo"), Value(Array{"public.data"}));
        identifiers.push_back(string_at(entry, "UTTypeIdentifier"));
    }
    EXPECT_EQ(identifiers, (std::vector<std::string>{"com.apple.mail.email", "com.apple.mail.mbox", "org.ietf.mhtml",
                                                     "org.opml.opml", "com.evernote.enex"}));
    const Dictionary& mhtml = *declarations[2].as_dictionary()->find("UTTypeTagSpecification")->as_dictionary();
    EXPECT_EQ(*mhtml.find("public.filename-extension"), Value(Array{"mht", "mhtml"}));
    EXPECT_EQ(*mhtml.find("public.mime-type"), Value(Array{"multipart/related"}));
    const Dictionary& enex = *declarations[4].as_dictionary()->find("UTTypeTagSpecification")->as_dictionary();
    EXPECT_EQ(keys(enex), (std::vector<std::string>{"public.filename-extension"}));
}

// A valid commit is included so the copy step also runs twice; the second pass must change neither
// the key order nor the serialised bytes.
TEST(ReplacementMetadata, ApplyingTwiceEqualsApplyingOnce) {
    Dictionary once;
    once.insert("VeskSourceCommit", std::string(40, 'b'));
    once.insert("CFBundleExecutable", "Vesk");
    ASSERT_TRUE(metadata(once, DEBUG, "3.1.4", "15"));
    Dictionary twice = once;
    ASSERT_TRUE(metadata(twice, DEBUG, "3.1.4", "15"));
    EXPECT_EQ(keys(twice), keys(once));
    EXPECT_EQ(replacement::plist_bytes(twice).value(), replacement::plist_bytes(once).value());
}

// The removed key's slot is filled by the last key (C moves ahead of B), and the priority key is
// appended. false gives arm64 only, and a second call with true rewrites the existing priority in
// place to arm64 and x86_64.
TEST(ReplacementMetadata, ArchitectureScopeSwapRemovesThePerArchitectureMinimum) {
    Dictionary dictionary;
    dictionary.insert("A", "a");
    dictionary.insert("LSMinimumSystemVersionByArchitecture", Dictionary{});
    dictionary.insert("B", "b");
    dictionary.insert("C", "c");
    architecture_scope(dictionary, false);
    EXPECT_EQ(keys(dictionary), (std::vector<std::string>{"A", "C", "B", "LSArchitecturePriority"}));
    EXPECT_EQ(*dictionary.find("LSArchitecturePriority"), Value(Array{"arm64"}));

    architecture_scope(dictionary, true);
    EXPECT_EQ(keys(dictionary), (std::vector<std::string>{"A", "C", "B", "LSArchitecturePriority"}));
    EXPECT_EQ(*dictionary.find("LSArchitecturePriority"), Value(Array{"arm64", "x86_64"}));

    // When the removed key is already last, nothing moves into its slot.
    Dictionary last;
    last.insert("A", "a");
    last.insert("LSMinimumSystemVersionByArchitecture", Dictionary{});
    architecture_scope(last, false);
    EXPECT_EQ(keys(last), (std::vector<std::string>{"A", "LSArchitecturePriority"}));
}

}  // namespace
}  // namespace package::macos::replacement_metadata
