/*
 * Tests of the probe metadata checks, using fixture files from the source tree with one directory
 * per inventory stage. document() parses a stage's extract.actionsdata and a case edits it.
 * check() then pretty-prints the result and passes it, with the stage's version.json, to
 * validate_metadata, and returns "success" or the error text. Other tests confirm that each
 * stage's pins are digests of its fixture files and that normal_form blanks identities, sorts keys
 * and escapes only what JSON requires. The drift table maps one edit to the exact message that
 * names what moved.
 */
#include <gtest/gtest.h>

#include <functional>

#include "formats/digest.hpp"
#include "packaging/macos/app_intents/probe.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::app_intents_payload::probe {
namespace {

namespace json = formats::json;

// VESK_SOURCE_DIR comes from the build. The trailing slash lets fixture() append the stage
// directory straight after it.
const std::string FIXTURES = std::string(VESK_SOURCE_DIR) + "/simulated-mac/fixtures/app-intents/";

// Reads FIXTURES + name(inventory) + "/" + file, so every stage needs its own copy of each fixture
// file.
std::string fixture(Inventory inventory, std::string_view file) {
    return testing::read_file(FIXTURES + std::string(name(inventory)) + "/" + std::string(file));
}

Value document(Inventory inventory) { return Value::parse(fixture(inventory, "extract.actionsdata")); }

// An empty version selects the stage's own version.json, so tests pass version text only when they
// want a different version document. identity stays nullopt when no caller identity is given.
std::string check(Inventory inventory, const Value& actionsdata, std::optional<std::string_view> identity = std::nullopt,
                  std::string version = "") {
    if (version.empty()) version = fixture(inventory, "version.json");
    // The document is re-serialised with json::pretty before validation, and every stage still
    // passes in the test below, so the check does not depend on the fixture's exact whitespace.
    auto result = validate_metadata(inventory, version, json::pretty(actionsdata).value(), identity);
    return result ? "success" : result.error().text();
}

// Every inventory stage. Loops below cover only the stages listed here.
constexpr Inventory ALL[] = {Inventory::new_chat_probe, Inventory::new_chat_open_probe, Inventory::new_chat_open_continue_probe,
                             Inventory::new_chat_open_continue_utilities_probe, Inventory::native_intents_probe};

// The simulated pins are derived from the fixture producer's own bytes and normal form.
TEST(ProbePins, AreThoseOfTheFixtureProducer) {
    // Archive, metadata and locale pins are digests of the raw fixture bytes. declaration_sha256
    // is instead the digest of normal_form, so it does not change with key order or identity
    // values.
    for (Inventory inventory : ALL) {
        const auto& pin = pins(inventory);
        EXPECT_EQ(pin.static_metadata_sha256, formats::digest::sha256_hex(fixture(inventory, "extract.actionsdata"))) << name(inventory);
        EXPECT_EQ(pin.archive_sha256, formats::digest::sha256_hex(fixture(inventory, "libVeskIntentsBridge.a"))) << name(inventory);
        EXPECT_EQ(pin.en_localizable_sha256, formats::digest::sha256_hex(fixture(inventory, "en.lproj/Localizable.strings")));
        EXPECT_EQ(pin.es_localizable_sha256, formats::digest::sha256_hex(fixture(inventory, "es-419.lproj/Localizable.strings")));
        EXPECT_EQ(pin.declaration_sha256, digest(normal_form(inventory, document(inventory)).value())) << name(inventory);
    }
}

// One document exercises all the rules. effectiveBundleIdentifiers becomes []. Keys are sorted
// into a, actions, z. Numbers keep their written form, so 2.0 and 1.5 stay as written. é stays raw
// UTF-8 and '/' stays unescaped, while U+0001 and the quote are escaped.
TEST(ProbeNormalForm, BlanksIdentitiesSortsKeysAndEscapesOnlyWhatJsonRequires) {
    const Value doc = Value::parse(R"({"z":"a\u00e9\u0001\"/","actions":{"StartNewVeskChatIntent":{"effectiveBundleIdentifiers":["x"],"b":1.5}},"a":[1,2.0]})");
    EXPECT_EQ(normal_form(Inventory::new_chat_probe, doc).value(),
              "{\"a\":[1,2.0],\"actions\":{\"StartNewVeskChatIntent\":{\"b\":1.5,\"effectiveBundleIdentifiers\":[]}},"
              "\"z\":\"a\xc3\xa9\\u0001\\\"/\"}");
    // A missing identity member is added as an empty array, so an absent list and a blanked one
    // give the same normal form.
    const Value missing = Value::parse(R"({"actions":{"StartNewVeskChatIntent":{}}})");
    EXPECT_EQ(normal_form(Inventory::new_chat_probe, missing).value(),
              R"({"actions":{"StartNewVeskChatIntent":{"effectiveBundleIdentifiers":[]}}})");
}

// Each stage passes both with no caller identity and with a caller identity.
TEST(ProbeMetadata, EveryStageOfTheFixtureProducerPasses) {
    for (Inventory inventory : ALL) {
        EXPECT_EQ(check(inventory, document(inventory)), "success") << name(inventory);
        EXPECT_EQ(check(inventory, document(inventory), "app.vesk.mac"), "success") << name(inventory);
    }
}

// One drift case. change edits the fixture document, expected is the whole message, and identity
// is the optional caller identity passed to check.
struct Drift {
    std::string name;
    Inventory inventory;
    std::function<void(Value&)> change;
    std::string expected;
    std::optional<std::string_view> identity = std::nullopt;
};

void PrintTo(const Drift& drift, std::ostream* out) { *out << drift.name; }

class ProbeMetadataDrift : public ::testing::TestWithParam<Drift> {};

// Starts from the stage's passing fixture, so the one change alone causes the expected result.
TEST_P(ProbeMetadataDrift, NamesWhatMoved) {
    const auto& c = GetParam();
    Value doc = document(c.inventory);
    c.change(doc);
    EXPECT_EQ(check(c.inventory, doc, c.identity), c.expected);
}

constexpr auto NEW_CHAT = Inventory::new_chat_probe;
constexpr auto OPEN = Inventory::new_chat_open_probe;
constexpr auto CONTINUE = Inventory::new_chat_open_continue_probe;
constexpr auto UTILITIES = Inventory::new_chat_open_continue_utilities_probe;
constexpr auto NATIVE = Inventory::native_intents_probe;
// Messages shared by several cases. They are compared as whole strings.
const std::string FIELDS = "App Intents record has missing or unknown fields";
const std::string OUTSIDE = "Apple metadata is outside the exact Zur Odoz inventory";
const std::string IDENTITY = "Apple metadata declares an unexpected containing identity";
const std::string SHORTCUT = "Apple automatic Zur Odoz shortcut changed";
const std::string DIGEST = "Apple declaration differs from the pinned producer metadata";
const std::string UTILITY = "Apple utility declaration changed";

// Shorthand for the entry of one action inside the actions member, which many cases edit.
Value& action(Value& doc, const char* name) { return doc["actions"][name]; }

// Groups of cases: a member added or removed at the top level gives FIELDS; a number type that
// does not match, another generator or any enum gives OUTSIDE; an action, entity or query present
// before its stage or missing at its stage gives FIELDS; declaration edits are named by their
// intent; identity cases; the single automatic shortcut; edits covered by no named rule, such as a
// negative phrase, fall to the DIGEST message.
INSTANTIATE_TEST_SUITE_P(
    Rules, ProbeMetadataDrift,
    ::testing::Values(
        Drift{"FourteenthMember", NEW_CHAT, [](Value& d) { d["extra"] = 1; }, FIELDS},
        Drift{"NoTileColor", NEW_CHAT, [](Value& d) { d.erase("shortcutTileColor"); }, FIELDS},
        Drift{"NotAnObject", NEW_CHAT, [](Value& d) { d = Value::array(); }, "App Intents record must be an object"},
        Drift{"VersionAsFloat", NEW_CHAT, [](Value& d) { d["version"] = 1.0; }, OUTSIDE},
        Drift{"OtherGenerator", NEW_CHAT, [](Value& d) { d["generator"]["version"] = "27A267"; }, OUTSIDE},
        Drift{"AnEnum", NEW_CHAT, [](Value& d) { d["enums"].push_back(1); }, OUTSIDE},
        Drift{"AssistantIntent", NEW_CHAT, [](Value& d) { d["assistantIntents"].push_back(1); }, OUTSIDE},
        Drift{"ProviderName", NEW_CHAT, [](Value& d) { d["autoShortcutProviderMangledName"] = "x"; }, OUTSIDE},
        Drift{"OpenTooEarly", NEW_CHAT, [](Value& d) { d["actions"]["OpenVeskIntent"] = Value::object(); }, FIELDS},
        Drift{"OpenMissing", OPEN, [](Value& d) { d["actions"].erase("OpenVeskIntent"); }, FIELDS},
        Drift{"EntityTooEarly", UTILITIES, [](Value& d) { d["entities"]["ConversationEntity"] = Value::object(); }, FIELDS},
        Drift{"NativeQueryMissing", NATIVE, [](Value& d) { d["queries"].erase("VeskModelQuery"); }, FIELDS},
        Drift{"NewChatTitle", NEW_CHAT, [](Value& d) { action(d, "StartNewVeskChatIntent")["title"]["key"] = "New"; },
              "Apple Zur Odoz declaration changed"},
        Drift{"NewChatParameters", OPEN, [](Value& d) { action(d, "StartNewVeskChatIntent")["parameters"].push_back(1); },
              "Apple Zur Odoz declaration changed"},
        Drift{"OpenDescription", OPEN,
              [](Value& d) { action(d, "OpenVeskIntent")["descriptionMetadata"]["descriptionText"]["key"] = "x"; },
              "Apple Open declaration changed"},
        Drift{"ContinueRunsInBackground", CONTINUE,
              [](Value& d) { action(d, "ContinueLastConversationIntent")["openAppWhenRun"] = false; },
              "Apple Continue declaration changed"},
        Drift{"TwoConversionParameters", UTILITIES,
              [](Value& d) { action(d, "ConvertUnitsIntent")["parameters"].erase(2); }, "Apple utility parameter inventory changed"},
        Drift{"ConversionParametersReordered", UTILITIES,
              [](Value& d) {
                  // Swapping two parameters keeps the count at three, so this reports a utility
                  // change rather than a change to the parameter inventory as in the case above.
                  auto& p = action(d, "ConvertUnitsIntent")["parameters"];
                  std::swap(p[1], p[2]);
              },
              UTILITY},
        Drift{"DateTimeOptional", NATIVE,
              [](Value& d) { action(d, "DateTimeIntent")["parameters"][0]["isOptional"] = true; }, UTILITY},
        Drift{"UtilityModes", UTILITIES, [](Value& d) { action(d, "DateTimeIntent")["supportedModes"] = 1.0; }, UTILITY},
        Drift{"IdentityWithoutCaller", NEW_CHAT,
              [](Value& d) { action(d, "StartNewVeskChatIntent")["effectiveBundleIdentifiers"] = {"app.vesk.mac"}; }, IDENTITY},
        Drift{"IdentityMissing", OPEN, [](Value& d) { action(d, "OpenVeskIntent").erase("effectiveBundleIdentifiers"); }, IDENTITY},
        Drift{"IdentityTwice", CONTINUE,
              [](Value& d) { action(d, "OpenVeskIntent")["effectiveBundleIdentifiers"] = {"app.vesk.mac", "app.vesk.mac"}; },
              IDENTITY, "app.vesk.mac"},
        Drift{"OtherIdentity", NATIVE,
              [](Value& d) { d["queries"]["ConversationQuery"]["effectiveBundleIdentifiers"] = {"app.vesk.mac.debug"}; },
              IDENTITY, "app.vesk.mac"},
        Drift{"CallerIdentity", NATIVE,
              [](Value& d) {
                  // With a caller identity given, setting it on every action and on
                  // VeskModelEntity passes. Without a caller (IdentityWithoutCaller), even one
                  // identity is refused.
                  for (auto& [name, a] : d["actions"].items()) a["effectiveBundleIdentifiers"] = {"app.vesk.mac"};
                  d["entities"]["VeskModelEntity"]["effectiveBundleIdentifiers"] = {"app.vesk.mac"};
              },
              "success", "app.vesk.mac"},
        Drift{"TwoShortcuts", NEW_CHAT, [](Value& d) { d["autoShortcuts"].push_back(d["autoShortcuts"][0]); },
              "Zur Odoz needs exactly one automatic shortcut"},
        Drift{"PhrasesSwapped", NEW_CHAT,
              [](Value& d) {
                  // Swapping the two phrase templates keeps a single shortcut with the same
                  // phrases, yet it is refused, so the order of the phrases is checked.
                  auto& p = d["autoShortcuts"][0]["phraseTemplates"];
                  std::swap(p[0], p[1]);
              },
              SHORTCUT},
        Drift{"ShortTitle", NEW_CHAT, [](Value& d) { d["autoShortcuts"][0]["shortTitle"]["key"] = "Zur odoz"; }, SHORTCUT},
        Drift{"NegativePhrase", NEW_CHAT, [](Value& d) { d["negativePhrases"].push_back({{"key", "x"}}); }, DIGEST},
        Drift{"UnlistedNativeAction", NATIVE, [](Value& d) { action(d, "AskVeskIntent")["title"]["key"] = "Ask"; }, DIGEST},
        Drift{"ParseFailure", NEW_CHAT, [](Value& d) { d = "not json"; }, "App Intents record must be an object"}),
    [](const auto& info) { return info.param.name; });

// The version document must hold exactly toolsVersion and a text version. An extra member, a
// numeric version and a repeated key each fail.
TEST(ProbeMetadataVersion, IsExactlyTheToolsVersion) {
    const Value doc = document(NEW_CHAT);
    const std::string unsupported = "Unsupported Apple App Intents metadata version";
    EXPECT_EQ(check(NEW_CHAT, doc, std::nullopt, R"({"toolsVersion":"27A266a","version":"3.0","x":1})"), unsupported);
    EXPECT_EQ(check(NEW_CHAT, doc, std::nullopt, R"({"toolsVersion":"27A266a","version":3.0})"), unsupported);
    EXPECT_EQ(check(NEW_CHAT, doc, std::nullopt, R"({"toolsVersion":"27A266a","version":"3.0","version":"3.0"})"),
              "App Intents JSON contains a duplicate key");
}

}  // namespace
}  // namespace package::macos::app_intents_payload::probe
