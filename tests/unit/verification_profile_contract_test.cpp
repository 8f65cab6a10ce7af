/*
 * Tests the signed verification profile contract: parsing profile text into an Input, validating
 * it, binding it to a source commit, tree and bundle identifier to get a Record, writing and
 * re-reading that Record's canonical bytes, and checking the process environment it implies. A
 * table of rows starts each case from a valid profile, applies one change and expects a fixed
 * outcome. Further tests cover size limits, duplicate keys, the release manifest envelope,
 * binding, byte order and the error sentences. Failures are compared by message text, so the
 * outcome helpers reduce any result to "success" or its sentence.
 */
#include "verification_profile_contract/contract.hpp"

#include <gtest/gtest.h>

#include <map>

#include "packaging/settings.hpp"
#include "tests/support/outcome.hpp"

namespace package::verification_profile_contract {
namespace {

using formats::json::Value;

// The tree ends in 'c', so a string of 39 'b's differs from it by length alone.
const std::string COMMIT(40, 'a');
const std::string TREE = std::string(39, 'b') + "c";
// Valid roots sit under this container path for the store app identifier; profile() appends the
// name as the last segment.
const std::string ROOT_PREFIX = "/Users/tester/Library/Containers/" + std::string(settings::STORE_APP_IDENTIFIER) +
                                "/Data/Library/Application Support/VeskParityVerification/";
// A lower-case, 64-character hex digest that is not all zeros, which the candidate rules accept.
const std::string DIGEST = std::string(63, 'd') + "1";

// A qualification that validates: a probe purpose paired with the full-parity capability, owner
// "08", blocker "incomplete", parity text and a payload digest.
Value qualification() {
    return {{"purpose", "new_chat_probe"}, {"unavailable_capability", "app_intents_full_parity"},
            {"blocked_owner", "08"},       {"blocker", "incomplete"},
            {"final_parity", "Open and continue remain."}, {"app_intents_payload_sha256", DIGEST}};
}

// The smallest valid profile: schema 1, a name, a title and a root whose last segment equals the
// name.
Value profile() {
    return {{"schema_version", 1}, {"name", "parity-1"}, {"session_title", "Parity session"}, {"root", ROOT_PREFIX + "parity-1"}};
}

// Reduces a Status or Result to "success" or its error sentence, so tables can compare plain
// strings.
std::string outcome(const Status& status) { return status ? "success" : std::string(message(status.error())); }
template <typename T>
std::string outcome(const Result<T>& result) {
    return result ? "success" : std::string(message(result.error()));
}

// Expected sentence for each error kind; the Errors test checks each against message().
const std::string FIELDS = "The signed verification profile has invalid or ambiguous fields.";
const std::string SCHEMA = "The signed verification profile requires schema 1.";
const std::string NAME = "The signed verification profile name is invalid.";
const std::string TITLE = "The signed verification session title is invalid.";
const std::string ROOT = "The signed verification root is outside its named native sandbox subtree.";
const std::string BINDING = "The signed verification profile does not match this application source and identity.";
const std::string ENVIRONMENT = "The signed verification environment is missing, conflicting or mismatched.";
const std::string CANDIDATE = "The signed verification candidate qualification is invalid.";
const std::string TELEMETRY =
    "The signed verification telemetry receiver must be http://127.0.0.1 or http://[::1] with a port.";

// One change to a valid profile: a member set (or removed, for a discarded value) and the outcome.
struct Row {
    // Names the row in failure output and, through label_name, in the generated test name.
    std::string label;
    // Applied to a fresh copy of profile() before it is serialised.
    std::function<void(Value&)> change;
    // Either "success" or one of the sentences above.
    std::string expected;
};

class ProfileRows : public ::testing::TestWithParam<Row> {};

TEST_P(ProfileRows, ReadAndValidate) {
    Value value = profile();
    GetParam().change(value);
    // The edited value is dumped and re-read, so every row goes through the text reader as well as
    // validation.
    EXPECT_EQ(outcome(Input::parse(value.dump())), GetParam().expected) << GetParam().label;
}

// Builds a change that sets one top-level member.
auto set(std::string key, Value v) {
    return [key, v](Value& p) { p[key] = v; };
}
// Installs a fresh valid qualification, then removes the key if v is discarded or overwrites it
// otherwise.
auto set_candidate(std::string key, Value v) {
    return [key, v](Value& p) {
        p["candidate_qualification"] = qualification();
        // A discarded value marks removal, because null is itself a value the reader must refuse.
        if (v.is_discarded()) p["candidate_qualification"].erase(key);
        else p["candidate_qualification"][key] = v;
    };
}
// Applies a, then b, to the same profile.
auto both(std::function<void(Value&)> a, std::function<void(Value&)> b) {
    return [a, b](Value& p) { a(p); b(p); };
}
// The removal marker passed to set_candidate.
const Value GONE = Value(Value::value_t::discarded);
// Builds a change that removes one top-level member.
auto drop(std::string key) {
    return [key](Value& p) { p.erase(key); };
}

// Schema 0 and 2 reach the schema check, but 256, -1, 1.0 and "1" already fail reading. A title
// may be 256 characters and parity text 1024, and one more fails; a 65-character name fails. Ports
// run from 1 to 65535, with no leading zero, trailing slash or host name. The last group fixes
// precedence: candidate errors beat schema, schema beats telemetry, telemetry beats name, name
// beats title, and title beats root.
INSTANTIATE_TEST_SUITE_P(
    Rules, ProfileRows,
    ::testing::Values(
        Row{"valid", [](Value&) {}, "success"},
        Row{"valid candidate", set_candidate("purpose", "new_chat_probe"), "success"},
        Row{"reminders purpose is valid here", set_candidate("purpose", "new_chat_open_continue_utilities_reminders_probe"), "success"},
        // schema
        Row{"schema 2", set("schema_version", 2), SCHEMA},
        Row{"schema 0", set("schema_version", 0), SCHEMA},
        Row{"schema 256", set("schema_version", 256), FIELDS},
        Row{"schema -1", set("schema_version", -1), FIELDS},
        Row{"schema 1.0", set("schema_version", 1.0), FIELDS},
        Row{"schema string", set("schema_version", "1"), FIELDS},
        // reading
        Row{"unknown member", set("extra", 1), FIELDS},
        Row{"missing name", drop("name"), FIELDS},
        Row{"null candidate", set("candidate_qualification", nullptr), FIELDS},
        Row{"null receiver", set("telemetry_receiver", nullptr), FIELDS},
        Row{"candidate unknown member", set_candidate("extra", "x"), FIELDS},
        Row{"candidate missing blocker", set_candidate("blocker", GONE), FIELDS},
        Row{"candidate null digest", set_candidate("app_intents_payload_sha256", nullptr), FIELDS},
        Row{"name as number", set("name", 5), FIELDS},
        // candidate
        Row{"unknown purpose", set_candidate("purpose", "other"), CANDIDATE},
        Row{"probe capability", set_candidate("unavailable_capability", "app_intents"), CANDIDATE},
        Row{"upper-case digest", set_candidate("app_intents_payload_sha256", std::string(64, 'A')), CANDIDATE},
        Row{"zero digest", set_candidate("app_intents_payload_sha256", std::string(64, '0')), CANDIDATE},
        Row{"missing digest", set_candidate("app_intents_payload_sha256", GONE), CANDIDATE},
        Row{"ordinary with digest", set_candidate("purpose", "ordinary_local_workflows"), CANDIDATE},
        Row{"ordinary without digest",
            both(set_candidate("app_intents_payload_sha256", GONE),
                 [](Value& p) {
                     // Each of these edits fails alone; together they succeed, since the ordinary
                     // purpose pairs with the plain app_intents capability and carries no digest.
                     p["candidate_qualification"]["purpose"] = "ordinary_local_workflows";
                     p["candidate_qualification"]["unavailable_capability"] = "app_intents";
                 }),
            "success"},
        Row{"owner", set_candidate("blocked_owner", "8"), CANDIDATE},
        Row{"blocker", set_candidate("blocker", "complete"), CANDIDATE},
        Row{"blank parity", set_candidate("final_parity", " \u00a0\u2003"), CANDIDATE},
        Row{"parity with C1 control", set_candidate("final_parity", "gap\u0090"), CANDIDATE},
        Row{"parity 1024", set_candidate("final_parity", std::string(1024, 'p')), "success"},
        Row{"parity 1025", set_candidate("final_parity", std::string(1025, 'p')), CANDIDATE},
        // telemetry
        Row{"v4 8080", set("telemetry_receiver", "http://127.0.0.1:8080"), "success"},
        Row{"v6 8080", set("telemetry_receiver", "http://[::1]:8080"), "success"},
        Row{"port 1", set("telemetry_receiver", "http://127.0.0.1:1"), "success"},
        Row{"port 65535", set("telemetry_receiver", "http://[::1]:65535"), "success"},
        Row{"port 0", set("telemetry_receiver", "http://127.0.0.1:0"), TELEMETRY},
        Row{"leading zero", set("telemetry_receiver", "http://127.0.0.1:080"), TELEMETRY},
        Row{"port 65536", set("telemetry_receiver", "http://127.0.0.1:65536"), TELEMETRY},
        Row{"huge port", set("telemetry_receiver", "http://[::1]:99999999999999999999999"), TELEMETRY},
        Row{"slash", set("telemetry_receiver", "http://127.0.0.1:8080/"), TELEMETRY},
        Row{"host name", set("telemetry_receiver", "http://localhost:8080"), TELEMETRY},
        Row{"no port", set("telemetry_receiver", "http://127.0.0.1:"), TELEMETRY},
        Row{"short", set("telemetry_receiver", "http://[::1]"), TELEMETRY},
        Row{"https", set("telemetry_receiver", "https://127.0.0.1:8080"), TELEMETRY},
        // name
        Row{"empty name", set("name", ""), NAME},
        Row{"name 65", set("name", std::string(65, 'n')), NAME},
        Row{"name dot", set("name", "a.b"), NAME},
        // title
        Row{"spaces title", set("session_title", "   "), TITLE},
        Row{"no-break space title", set("session_title", "\u00a0"), TITLE},
        Row{"trimmed title", set("session_title", "\u00a0Parity\u00a0"), "success"},
        Row{"title 256", set("session_title", std::string(256, 't')), "success"},
        Row{"title 257", set("session_title", std::string(257, 't')), TITLE},
        Row{"tab title", set("session_title", "a\tb"), TITLE},
        Row{"C1 title", set("session_title", "a\u0085b"), TITLE},
        Row{"DEL title", set("session_title", "a\u007fb"), TITLE},
        // root
        Row{"trailing slash", set("root", ROOT_PREFIX + "parity-1/"), ROOT},
        Row{"doubled slash", set("root", "/Users//tester/Library"), ROOT},
        Row{"user dot", set("root", "/Users/./Library/Containers/" + std::string(settings::STORE_APP_IDENTIFIER) +
                                        "/Data/Library/Application Support/VeskParityVerification/parity-1"), ROOT},
        Row{"user dots", set("root", "/Users/../Library/Containers/" + std::string(settings::STORE_APP_IDENTIFIER) +
                                         "/Data/Library/Application Support/VeskParityVerification/parity-1"), ROOT},
        Row{"case of name", set("root", ROOT_PREFIX + "Parity-1"), ROOT},
        Row{"other app", set("root", "/Users/tester/Library/Containers/other/Data/Library/Application Support/"
                                     "VeskParityVerification/parity-1"), ROOT},
        Row{"backslash in user", set("root", "/Users/te\\ster/Library/Containers/" + std::string(settings::STORE_APP_IDENTIFIER) +
                                                 "/Data/Library/Application Support/VeskParityVerification/parity-1"), ROOT},
        Row{"user with spaces and accents", set("root", "/Users/Zoë Adams/Library/Containers/" + std::string(settings::STORE_APP_IDENTIFIER) +
                                                            "/Data/Library/Application Support/VeskParityVerification/parity-1"), "success"},
        Row{"user with C1", set("root", "/Users/a\u009fb/Library/Containers/" + std::string(settings::STORE_APP_IDENTIFIER) +
                                            "/Data/Library/Application Support/VeskParityVerification/parity-1"), ROOT},
        // the order decides which error a doubly bad profile gets
        Row{"name and candidate", both(set("name", ""), set_candidate("blocker", "x")), CANDIDATE},
        Row{"name and root", both(set("name", ""), set("root", "/")), NAME},
        Row{"schema and candidate", both(set("schema_version", 2), set_candidate("blocker", "x")), CANDIDATE},
        Row{"telemetry and schema", both(set("schema_version", 2), set("telemetry_receiver", "x")), SCHEMA},
        Row{"name and telemetry", both(set("name", ""), set("telemetry_receiver", "x")), TELEMETRY},
        Row{"title and name", both(set("name", ""), set("session_title", "")), NAME},
        Row{"root and title", both(set("root", "/"), set("session_title", "")), TITLE}),
    [](const auto& info) { return testing::label_name(info.param.label); });

TEST(ProfileReading, RefusesDuplicatesTrailingTextBadUtf8AndDeepNesting) {
    const std::string good = profile().dump();
    // Whitespace around the object is allowed, but any trailing text is not.
    EXPECT_EQ(outcome(Input::parse(" \n" + good + "\t ")), "success");
    EXPECT_EQ(outcome(Input::parse(good + " x")), FIELDS);
    // Prefixing a second "name" creates a duplicate key, which is refused instead of letting
    // either copy win.
    EXPECT_EQ(outcome(Input::parse("{\"name\":\"a\"," + good.substr(1))), FIELDS);
    // The profile must be a top-level object, not wrapped in an array.
    EXPECT_EQ(outcome(Input::parse("[" + good + "]")), FIELDS);
    std::string bad_utf8 = good;
    // Puts a lead byte followed by '(' into the title, so the text is not valid UTF-8.
    bad_utf8.replace(bad_utf8.find("Parity session"), 6, "Par\xc3(t");
    EXPECT_EQ(outcome(Input::parse(bad_utf8)), FIELDS);
    // Ten thousand open brackets are refused with the fields sentence.
    EXPECT_EQ(outcome(Input::parse(std::string(10'000, '['))), FIELDS);
    // A title that is not UTF-8 given directly is a bad title, not a crash.
    Input direct = *Input::parse(good);
    // validate checks the title's encoding itself, because an Input edited in code never passes
    // through the reader's UTF-8 check.
    direct.session_title = "\xff";
    EXPECT_EQ(outcome(direct.validate()), TITLE);
}

TEST(ProfileReading, ProfileTextLimitAppliesBeforeReading) {
    std::string good = profile().dump();
    // Pads the profile with spaces to exactly PROFILE_LIMIT bytes, which the assertion pins at
    // 16384.
    std::string at_limit = good + std::string(PROFILE_LIMIT - good.size(), ' ');
    ASSERT_EQ(at_limit.size(), 16'384u);
    EXPECT_EQ(outcome(Input::parse(at_limit)), "success");
    // One more byte is refused even though it is whitespace, so the limit applies to raw text
    // length before parsing.
    EXPECT_EQ(outcome(Input::parse(at_limit + " ")), FIELDS);
    Record record = *Input::parse(good)->bind(COMMIT, TREE, settings::STORE_APP_IDENTIFIER);
    std::string bytes = *record.to_bytes();
    // Record text is held to the same limit.
    EXPECT_EQ(outcome(Record::parse(bytes + std::string(PROFILE_LIMIT - bytes.size(), ' '))), "success");
    EXPECT_EQ(outcome(Record::parse(bytes + std::string(PROFILE_LIMIT + 1 - bytes.size(), ' '))), FIELDS);
}

TEST(ReleaseManifest, ProfileIsTakenFromTheEnvelope) {
    const std::string p = profile().dump();
    struct Case {
        std::string manifest;
        std::string expected;
    };
    // Duplicate keys at the envelope's top level or inside the profile are refused, but a
    // duplicate nested in another member is tolerated. Deep nesting or broken JSON anywhere still
    // fails, and a profile that reads but breaks a rule gives that rule's sentence; the last case
    // turns schema 1 into 2.
    const std::vector<Case> cases = {
        {"{\"version\":\"1\"}", "none"},
        {"{\"version\":\"1\",\"verification_profile\":" + p + "}", "profile"},
        {"{\"verification_profile\":null}", FIELDS},
        {"{\"version\":\"1\",\"version\":\"2\"}", FIELDS},
        {"{\"verification_profile\":" + p + ",\"verification_profile\":" + p + "}", FIELDS},
        {"{\"other\":{\"k\":1,\"k\":2},\"verification_profile\":" + p + "}", "profile"},
        {"{\"verification_profile\":{\"name\":\"x\"," + p.substr(1) + "}", FIELDS},
        {"{\"verification_profile\":" + p + "} x", FIELDS},
        {"[]", FIELDS},
        {"{\"other\":" + std::string(5000, '[') + "}", FIELDS},
        {"{\"other\":[1,}", FIELDS},
        {"{\"verification_profile\":" + profile().dump().replace(p.find(":1"), 2, ":2") + "}", SCHEMA},
    };
    for (const Case& c : cases) {
        auto read = Input::from_manifest(c.manifest);
        // from_manifest yields an error, an empty optional when the envelope has no profile, or
        // the profile.
        std::string got = !read ? std::string(message(read.error())) : *read ? "profile" : "none";
        EXPECT_EQ(got, c.expected) << c.manifest.substr(0, 200);
    }
}

TEST(ReleaseManifest, ManifestLimitAppliesBeforeReading) {
    const std::string head = "{\"verification_profile\":" + profile().dump() + ",\"pad\":\"";
    // Sizes a padding string so the manifest is exactly MANIFEST_LIMIT bytes, 65536; the 2 leaves
    // room for the closing quote and brace.
    std::string at_limit = head + std::string(MANIFEST_LIMIT - head.size() - 2, 'x') + "\"}";
    ASSERT_EQ(at_limit.size(), 65'536u);
    EXPECT_EQ(outcome(Input::from_manifest(at_limit)), "success");
    // One byte over the limit is refused before the manifest is read.
    EXPECT_EQ(outcome(Input::from_manifest(at_limit + " ")), FIELDS);
}

TEST(Binding, RefusesAnotherSourceOrIdentity) {
    const Input input = *Input::parse(profile().dump());
    const std::string app(settings::STORE_APP_IDENTIFIER);
    struct Case {
        std::string commit, tree, bundle, expected;
    };
    // Upper-case or all-zero commits, a 39-character tree, an all-zero tree and the
    // DIRECT_APP_IDENTIFIER bundle are each refused.
    const std::vector<Case> cases = {
        {COMMIT, TREE, app, "success"},
        {std::string(40, 'A'), TREE, app, BINDING},
        {std::string(40, '0'), TREE, app, BINDING},
        {COMMIT, std::string(39, 'b'), app, BINDING},
        {COMMIT, std::string(40, '0'), app, BINDING},
        {COMMIT, TREE, std::string(settings::DIRECT_APP_IDENTIFIER), BINDING},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(input.bind(c.commit, c.tree, c.bundle)), c.expected) << c.commit << c.tree << c.bundle;
    Input bad = input;
    bad.name = "";
    // bind validates the Input first, so a bad name gives the name sentence, not the binding one.
    EXPECT_EQ(outcome(bad.bind(COMMIT, TREE, app)), NAME);
    const Record record = *input.bind(COMMIT, TREE, app);
    // validate_binding compares the record with a given commit, tree and bundle; a one-character
    // difference is enough to fail.
    EXPECT_EQ(outcome(record.validate_binding(COMMIT, TREE, app)), "success");
    EXPECT_EQ(outcome(record.validate_binding(std::string(39, 'a') + "b", TREE, app)), BINDING);
    EXPECT_EQ(outcome(record.validate_binding(COMMIT, std::string(40, 'e'), app)), BINDING);
}

TEST(CanonicalBytes, DeclaredOrderEscapingAndRoundTrip) {
    const std::string app(settings::STORE_APP_IDENTIFIER);
    const Record plain = *Input::parse(profile().dump())->bind(COMMIT, TREE, app);
    const std::string bytes = *plain.to_bytes();
    // Canonical bytes have no whitespace and list members in declared order, not sorted: schema,
    // name, title, root, then the three bound members.
    EXPECT_EQ(bytes, "{\"schema_version\":1,\"name\":\"parity-1\",\"session_title\":\"Parity session\",\"root\":\"" +
                         ROOT_PREFIX + "parity-1\",\"source_commit\":\"" + COMMIT + "\",\"source_tree\":\"" + TREE +
                         "\",\"bundle_id\":\"" + app + "\"}");
    auto again = Record::parse(bytes);
    ASSERT_TRUE(again);
    // Parsing the bytes gives an equal Record, and writing that Record again reproduces the bytes
    // exactly.
    EXPECT_EQ(*again, plain);
    EXPECT_EQ(*again->to_bytes(), bytes);

    Value full = profile();
    full["session_title"] = "Zoë \"quoted\" \\ é";
    full["telemetry_receiver"] = "http://[::1]:9000";
    full["candidate_qualification"] = qualification();
    const Record rich = *Input::parse(full.dump())->bind(COMMIT, TREE, app);
    const std::string rich_bytes = *rich.to_bytes();
    // Quotes and backslashes are escaped, while non-ASCII characters are written as they are.
    EXPECT_NE(rich_bytes.find("\"session_title\":\"Zoë \\\"quoted\\\" \\\\ é\""), std::string::npos) << rich_bytes;
    // Optional members follow bundle_id, the qualification before the telemetry receiver, and the
    // qualification keeps its own declared order.
    EXPECT_TRUE(rich_bytes.ends_with("\"bundle_id\":\"" + app +
                                     "\",\"candidate_qualification\":{\"purpose\":\"new_chat_probe\","
                                     "\"unavailable_capability\":\"app_intents_full_parity\",\"blocked_owner\":\"08\","
                                     "\"blocker\":\"incomplete\",\"final_parity\":\"Open and continue remain.\","
                                     "\"app_intents_payload_sha256\":\"" + DIGEST +
                                     "\"},\"telemetry_receiver\":\"http://[::1]:9000\"}"))
        << rich_bytes;
    auto rich_again = Record::parse(rich_bytes);
    ASSERT_TRUE(rich_again);
    EXPECT_EQ(*rich_again, rich);
    EXPECT_EQ(*rich_again->to_bytes(), rich_bytes);

    // The value form leaves absent members out.
    EXPECT_FALSE(to_json(plain).contains("candidate_qualification"));
    EXPECT_EQ(to_json(rich)["candidate_qualification"]["app_intents_payload_sha256"], DIGEST);
    // to_json keeps the schema as a number.
    EXPECT_EQ(to_json(rich)["schema_version"], 1);
}

TEST(RecordReading, RefusesUnboundOrUnknownMembers) {
    const std::string app(settings::STORE_APP_IDENTIFIER);
    const Record record = *Input::parse(profile().dump())->bind(COMMIT, TREE, app);
    // Starts from the record's own bytes, so each edit below changes exactly one member.
    Value value = Value::parse(*record.to_bytes());
    auto with = [&](std::function<void(Value&)> change) {
        Value copy = value;
        change(copy);
        return outcome(Record::parse(copy.dump()));
    };
    // Record::parse checks the bound members too: an all-zero commit or an unexpected bundle id
    // gives the binding sentence.
    EXPECT_EQ(with([](Value& v) { v["source_commit"] = std::string(40, '0'); }), BINDING);
    EXPECT_EQ(with([](Value& v) { v["bundle_id"] = "other"; }), BINDING);
    // A missing bound member is a reading error, not a binding one.
    EXPECT_EQ(with([](Value& v) { v.erase("source_tree"); }), FIELDS);
    EXPECT_EQ(with([](Value& v) { v["extra"] = true; }), FIELDS);
    EXPECT_EQ(with([](Value& v) { v["schema_version"] = 2; }), SCHEMA);
}

TEST(Environment, ExactPathsAndNoTestVariables) {
    const Record record = *Input::parse(profile().dump())->bind(COMMIT, TREE, settings::STORE_APP_IDENTIFIER);
    // The record implies exactly these four variables, with the history and models paths under its
    // root.
    const std::vector<Record::Variable> expected = {
        {"VESK_DEV_SESSION", "Parity session"},
        {"VESK_APP_TEST_PROFILE", "parity-1"},
        {"VESK_APP_HISTORY_PATH", ROOT_PREFIX + "parity-1/Profile/conversations.vesk"},
        {"VESK_APP_MODELS_PATH", ROOT_PREFIX + "parity-1/Models"},
    };
    EXPECT_EQ(record.environment(), expected);
    // Makes a lookup from the expected variables after one edit and validates the record against
    // it.
    auto check = [&](std::function<void(std::map<std::string, std::string, std::less<>>&)> change) {
        std::map<std::string, std::string, std::less<>> variables(expected.begin(), expected.end());
        change(variables);
        return outcome(record.validate_environment([&](std::string_view name) -> std::optional<std::string> {
            auto found = variables.find(name);
            if (found == variables.end()) return std::nullopt;
            return found->second;
        }));
    };
    EXPECT_EQ(check([](auto&) {}), "success");
    // An extra test variable is refused even when empty, so validation looks at names beyond the
    // four it sets.
    EXPECT_EQ(check([](auto& v) { v["VESK_RECORDINGS"] = ""; }), ENVIRONMENT);
    EXPECT_EQ(check([](auto& v) { v["VESK_DICTATION_TEST_WAV"] = "/tmp/a.wav"; }), ENVIRONMENT);
    // A trailing slash on a path, or a missing variable, is also a mismatch.
    EXPECT_EQ(check([](auto& v) { v["VESK_APP_MODELS_PATH"] += "/"; }), ENVIRONMENT);
    EXPECT_EQ(check([](auto& v) { v.erase("VESK_DEV_SESSION"); }), ENVIRONMENT);
}

TEST(Candidate, InventoryFollowsThePurpose) {
    CandidateQualification q;
    // Each probe purpose names an inventory equal to itself; ordinary and unknown purposes have
    // none.
    const std::vector<std::pair<std::string, std::optional<std::string>>> rows = {
        {"new_chat_probe", "new_chat_probe"},
        {"native_intents_probe", "native_intents_probe"},
        {"new_chat_open_continue_utilities_reminders_probe", "new_chat_open_continue_utilities_reminders_probe"},
        {"ordinary_local_workflows", std::nullopt},
        {"something_else", std::nullopt},
    };
    for (const auto& [purpose, inventory] : rows) {
        q.purpose = purpose;
        EXPECT_EQ(q.app_intents_inventory(), inventory) << purpose;
    }
}

TEST(Errors, EachHasItsSentence) {
    const std::vector<std::pair<Error, std::string>> rows = {
        {Error::InvalidFields, FIELDS},
        {Error::UnsupportedSchema, SCHEMA},
        {Error::InvalidName, NAME},
        {Error::InvalidSessionTitle, TITLE},
        {Error::RootOutsideSandbox, ROOT},
        {Error::BindingMismatch, BINDING},
        {Error::EnvironmentMismatch, ENVIRONMENT},
        {Error::InvalidCandidateQualification, CANDIDATE},
        {Error::InvalidTelemetryReceiver, TELEMETRY},
    };
    // Every error kind maps to its own sentence, with no two kinds sharing one.
    for (const auto& [error, sentence] : rows) EXPECT_EQ(message(error), sentence);
}

}  // namespace
}  // namespace package::verification_profile_contract
