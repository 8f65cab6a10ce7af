/*
 * Tests PayloadManifest::read and its standalone field readers. manifest() builds a passing
 * document with four owners (sessions 02, 03, 08, 09), a framework binary under 02 and a license
 * under 03. Each table row edits a copy through a Change and expects either "success" or one exact
 * message, so row order also records which check fires first. Every document is written to its own
 * numbered file in one TempDir shared by the whole test program.
 */
#include "packaging/macos/replacement/payload_manifest.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "formats/digest.hpp"
#include "packaging/settings.hpp"
#include "tests/support/outcome.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::replacement::payload_manifest {
namespace {

using testing::outcome;
using testing::TempDir;
using testing::write_file;

// Well-formed fixed values: 40 lowercase hex digits for source commit and tree, and 64 for a
// payload SHA-256.
const std::string HASH(40, 'a');
const std::string SHA(64, 'e');

// Builds a record that passes. Code kinds get both architectures and minimum 14.0; other kinds get
// an empty array and null. Executable helpers also get the store app identifier plus ".helper" and
// sandbox inheritance.
Value payload(std::string path, std::string kind = "data") {
    const bool code = kind == "framework_binary" || kind == "executable_helper";
    Value record = {{"path", path},
                    {"kind", kind},
                    {"sha256", SHA},
                    {"architectures", code ? Value{"arm64", "x86_64"} : Value::array()},
                    {"minimum_macos", code ? Value("14.0") : Value(nullptr)},
                    {"bundle_identifier", nullptr},
                    {"sandbox_inherit", false}};
    if (kind == "executable_helper") {
        record["bundle_identifier"] = std::string(settings::STORE_APP_IDENTIFIER) + ".helper";
        record["sandbox_inherit"] = true;
    }
    return record;
}

// A ready owner with no blockers, well-formed hashes and, by default, no payloads.
Value owner(std::string session, Value payloads = Value::array()) {
    return {{"session", session}, {"state", "ready"}, {"blockers", Value::array()},
            {"source_commit", HASH}, {"source_tree", HASH}, {"payloads", payloads}};
}

// The key set depends on schema. Version 1 has five keys, 2 adds turbo_payload as null, and 3 also
// adds app_intents_probe as null. The reader checks the exact set, so schema 1 carrying
// turbo_payload is refused.
Value manifest(int schema = 1) {
    Value document = {{"schema_version", schema},
                      {"scope", "universal_replacement"},
                      {"main_architectures", {"arm64", "x86_64"}},
                      {"minimum_macos", "14.0"},
                      {"owners",
                       {owner("02", {payload("Contents/Frameworks/libx.dylib", "framework_binary")}),
                        owner("03", {payload("Contents/Resources/notice.txt", "license")}), owner("08"), owner("09")}}};
    if (schema >= 2) document["turbo_payload"] = nullptr;
    if (schema >= 3) document["app_intents_probe"] = nullptr;
    return document;
}

// A fresh numbered name per write means no read can see bytes another test wrote.
class Files {
public:
    std::string write(const std::string& bytes) {
        const std::string path = dir_ / ("manifest-" + std::to_string(count_++) + ".json");
        write_file(path, bytes);
        return path;
    }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    int count_ = 0;
};

Files& files() {
    // A function-local static, so one directory serves every test from first use to program exit.
    static Files shared;
    return shared;
}

// Serialises compactly and returns outcome's text, "success" or the error message.
std::string read_outcome(const Value& document) { return outcome(PayloadManifest::read(files().write(document.dump()))); }

using Change = std::function<void(Value&)>;
struct Row {
    std::string label;
    Change change;
    std::string expected;
};

Change set(Value::json_pointer at, Value value) {
    return [at, value](Value& d) { d[at] = value; };
}
// Applies a, then b, so b wins where both touch the same place.
Change both(Change a, Change b) {
    return [a, b](Value& d) { a(d); b(d); };
}
// Rebuilds the top level for another schema but carries the owners over, so owner edits made
// before or after still apply.
Change schema(int version) {
    return [version](Value& d) {
        const Value owners = d["owners"];
        d = manifest(version);
        d["owners"] = owners;
    };
}
// Appends to an owner's payload array without checking the record, so rows can push non-objects.
Change owner_payload(std::size_t index, Value record) {
    return [index, record](Value& d) { d["owners"][index]["payloads"].push_back(record); };
}

const Value::json_pointer ROOT("");
// owner_at(2) is the third owner, session 08 in the baseline.
Value::json_pointer owner_at(int index) { return Value::json_pointer("/owners/" + std::to_string(index)); }
Value::json_pointer payload_at(int owner, int index) {
    return Value::json_pointer("/owners/" + std::to_string(owner) + "/payloads/" + std::to_string(index));
}
Value::json_pointer field(Value::json_pointer base, std::string key) { return base / key; }

// Shared by several rows; each must match the reader's text exactly.
const std::string FIELDS = "Payload manifest has missing or unknown fields";
const std::string OBJECT = "Payload record must be an object";
const std::string SCHEMA = "Payload schema version 1, 2 or 3 and native minimum macOS 14.0 are required";
const std::string SCOPE = "Architecture scope must explicitly preserve Intel or label an arm64 candidate";
const std::string ARCHS = "Payload architectures must be arm64 or ordered arm64 and x86_64";
const std::string SESSIONS = "Final packaging requires owner requirements from sessions 02, 03, 08 and 09";
const std::string UNIQUE = "Payload owners must be unique sessions 02, 03, 08 and 09";
const std::string STATE = "Payload owner state must be ready or blocked";
const std::string BLOCKERS = "Ready owners have no blockers; blocked owners require a bounded reason";
const std::string HASHES = "Owner source commit and tree must be exact lowercase hashes";
const std::string PATH = "Payload path must be a normal bundle-relative Contents path";
const std::string OWNED = "Owner payload cannot replace packager-owned metadata or executable";
const std::string DATA = "Data and licenses cannot declare executable requirements";
const std::string HELPER = "Executable helper requires native child identity and sandbox inheritance";
const std::string ONLY_HELPERS = "Only executable helpers declare inherited sandbox identity";
const std::string DUPLICATE = "Payload path has duplicate ownership";

// The blockers list is taken as given, so rows can pass empty, over-long or non-text reasons.
Change blocked(int index, Value blockers) {
    return both(set(field(owner_at(index), "state"), "blocked"), set(field(owner_at(index), "blockers"), blockers));
}
// Always one blocker, "later". Whether deferred is accepted depends on schema and session, as the
// rows show.
Change deferred(int index) {
    return both(set(field(owner_at(index), "state"), "deferred"), set(field(owner_at(index), "blockers"), {"later"}));
}
// p0 edits owner 02's framework binary; p1 edits owner 03's license.
Change p0(std::string key, Value value) { return set(field(payload_at(0, 0), key), value); }
Change p1(std::string key, Value value) { return set(field(payload_at(1, 0), key), value); }

class ManifestRows : public ::testing::TestWithParam<Row> {};

TEST_P(ManifestRows, ReadGivesItsMessage) {
    Value document = manifest();
    // Each row starts from a fresh baseline, so rows never affect one another.
    GetParam().change(document);
    EXPECT_EQ(read_outcome(document), GetParam().expected) << GetParam().label;
}

// "Contents" plus 48 "/d" is 49 components, one too many. Dropping the last "/d" gives the 48 that
// pass.
const std::string deep_path = [] {
    std::string path = "Contents";
    for (int i = 0; i < 48; ++i) path += "/d";
    return path;
}();

// Orderings the rows pin down: the key count is judged before the version, so 2.0 with six keys
// fails FIELDS, and with five keys fails SCHEMA. minimum_macos is checked before scope, and both
// hashes are read before their form is checked. Reserved paths are checked only after all of an
// owner's payloads parse. Duplicate paths compare case-sensitively. Deferred passes only from
// schema 2, for sessions 02 and 03 with no payloads. A helper identifier may end in a bare dot but
// not contain an underscore.
INSTANTIATE_TEST_SUITE_P(
    Steps, ManifestRows,
    ::testing::Values(
        Row{"valid", [](Value&) {}, "success"},
        Row{"schema 2 with null Zadar", schema(2), "success"},
        Row{"schema 3 with null probe", schema(3), "success"},
        // document level, in step order
        Row{"top-level array", [](Value& d) { d = Value::array(); }, OBJECT},
        Row{"extra key", set(ROOT / "extra", 1), FIELDS},
        Row{"schema 1 carrying Zadar", set(ROOT / "turbo_payload", nullptr), FIELDS},
        Row{"schema 2 without Zadar", set(ROOT / "schema_version", 2), FIELDS},
        Row{"schema 2.0 with six keys", both(schema(2), set(ROOT / "schema_version", 2.0)), FIELDS},
        Row{"schema \"2\" with five keys", set(ROOT / "schema_version", "2"), SCHEMA},
        Row{"schema 2.0 with five keys", set(ROOT / "schema_version", 2.0), SCHEMA},
        Row{"schema 4", set(ROOT / "schema_version", 4), SCHEMA},
        Row{"schema -1", set(ROOT / "schema_version", -1), SCHEMA},
        Row{"minimum 14.0.0", set(ROOT / "minimum_macos", "14.0.0"), SCHEMA},
        Row{"minimum 14", set(ROOT / "minimum_macos", "14"), SCHEMA},
        Row{"minimum not text", set(ROOT / "minimum_macos", 14), "Payload manifest needs bounded minimum_macos"},
        Row{"minimum before scope", both(set(ROOT / "minimum_macos", "13.0"), set(ROOT / "scope", 1)), SCHEMA},
        Row{"scope not text", set(ROOT / "scope", 1), "Payload manifest needs bounded scope"},
        Row{"scope too long", set(ROOT / "scope", std::string(33, 's')), "Payload manifest needs bounded scope"},
        Row{"candidate with two", set(ROOT / "scope", "arm64_candidate"), SCOPE},
        Row{"universal with one", set(ROOT / "main_architectures", {"arm64"}), SCOPE},
        Row{"unknown scope", set(ROOT / "scope", "intel"), SCOPE},
        Row{"x86_64 alone", set(ROOT / "main_architectures", {"x86_64"}), ARCHS},
        Row{"reversed", set(ROOT / "main_architectures", {"x86_64", "arm64"}), ARCHS},
        Row{"empty main", set(ROOT / "main_architectures", Value::array()), ARCHS},
        Row{"architecture number", set(ROOT / "main_architectures", {"arm64", 5}), "Architecture must be a string"},
        Row{"three architectures", set(ROOT / "main_architectures", {"arm64", "x86_64", "arm64"}), "Payload manifest needs bounded main_architectures"},
        Row{"no owners", set(ROOT / "owners", Value::array()), SESSIONS},
        Row{"three owners", [](Value& d) { d["owners"].erase(3); }, SESSIONS},
        Row{"five owners", [](Value& d) { d["owners"].push_back(owner("09")); }, "Payload manifest needs bounded owners"},
        // owner level
        Row{"owner not object", set(owner_at(2), "08"), OBJECT},
        Row{"owner extra key", set(field(owner_at(2), "note"), "x"), FIELDS},
        Row{"two 02 owners", set(field(owner_at(1), "session"), "02"), UNIQUE},
        Row{"session 04", set(field(owner_at(1), "session"), "04"), UNIQUE},
        Row{"session 3 bytes", set(field(owner_at(1), "session"), "003"), "Payload manifest needs bounded session"},
        Row{"unknown state", set(field(owner_at(1), "state"), "done"), STATE},
        Row{"deferred in schema 1", deferred(0), STATE},
        Row{"deferred 08", both(schema(2), deferred(2)), STATE},
        Row{"deferred 02 in schema 2", both(schema(2), both(deferred(0), [](Value& d) { d["owners"][0]["payloads"] = Value::array(); })), "success"},
        Row{"deferred without blocker", both(schema(2), both(deferred(0), set(field(owner_at(0), "blockers"), Value::array()))), BLOCKERS},
        Row{"deferred with payload", both(schema(2), deferred(0)), "Deferred runtime owners cannot carry a payload"},
        Row{"ready with blocker", set(field(owner_at(2), "blockers"), {"why"}), BLOCKERS},
        Row{"blocked without blocker", blocked(2, Value::array()), BLOCKERS},
        Row{"blocked with reason", blocked(2, {"App Intents parity"}), "success"},
        Row{"empty blocker", blocked(2, {""}), BLOCKERS},
        Row{"blocker 1025", blocked(2, {std::string(1025, 'b')}), BLOCKERS},
        Row{"blocker 1024", blocked(2, {std::string(1024, 'b')}), "success"},
        Row{"number blocker", blocked(2, {5}), BLOCKERS},
        Row{"C1 blocker", blocked(2, {"a\u0085"}), BLOCKERS},
        Row{"33 blockers", blocked(2, Value(std::vector<std::string>(33, "b"))), "Payload manifest needs bounded blockers"},
        Row{"upper commit", set(field(owner_at(2), "source_commit"), std::string(40, 'A')), HASHES},
        Row{"upper tree", set(field(owner_at(2), "source_tree"), std::string(40, 'F')), HASHES},
        Row{"short tree", set(field(owner_at(2), "source_tree"), std::string(39, 'a')), HASHES},
        Row{"both read before checked", both(set(field(owner_at(2), "source_commit"), std::string(40, 'A')), set(field(owner_at(2), "source_tree"), 5)),
            "Payload manifest needs bounded source_tree"},
        Row{"zero hashes are form only", set(field(owner_at(2), "source_commit"), std::string(40, '0')), "success"},
        Row{"1025 payloads", set(field(owner_at(2), "payloads"), Value(std::vector<Value>(1025, payload("Contents/x")))), "Payload manifest needs bounded payloads"},
        // payload level
        Row{"payload not object", set(payload_at(0, 0), "x"), OBJECT},
        Row{"payload extra key", p0("note", "x"), FIELDS},
        Row{"Contents/", p0("path", "Contents/"), PATH},
        Row{"empty component", p0("path", "Contents//Resources/x"), PATH},
        Row{"dot component", p0("path", "Contents/./x"), PATH},
        Row{"dot-dot component", p0("path", "Contents/../x"), PATH},
        Row{"backslash", p0("path", "Contents/a\\b"), PATH},
        Row{"no Contents prefix", p0("path", "Resources/x"), PATH},
        Row{"49 components", p0("path", deep_path), PATH},
        Row{"48 components", p1("path", deep_path.substr(0, deep_path.size() - 2)), "success"},
        Row{"app executable", p0("path", "Contents/MacOS/vesk"), OWNED},
        Row{"Info.plist", p0("path", "Contents/Info.plist"), OWNED},
        Row{"code signature", p0("path", "Contents/Frameworks/X.framework/Versions/A/_CodeSignature/CodeResources"), OWNED},
        Row{"owned before kind", both(p0("path", "Contents/Info.plist"), p0("kind", "other")), OWNED},
        Row{"unknown kind", p0("kind", "other"), "Unknown payload kind"},
        Row{"upper digest", p0("sha256", std::string(64, 'E')), "Payload SHA-256 must be lowercase hexadecimal"},
        Row{"framework with no architectures", p0("architectures", Value::array()), ARCHS},
        Row{"data with arm64", p1("architectures", {"arm64"}), DATA},
        Row{"data with minimum", p1("minimum_macos", "14.0"), DATA},
        Row{"inherit as string", p1("sandbox_inherit", "true"), "Sandbox inheritance must be boolean"},
        Row{"payload minimum 14", p0("minimum_macos", "14"), "Malformed Mach-O deployment version"},
        Row{"payload minimum 14.0.1", p0("minimum_macos", "14.0.1"), "success"},
        Row{"payload minimum null", p0("minimum_macos", nullptr), "Payload manifest needs bounded minimum_macos"},
        Row{"helper", owner_payload(3, payload("Contents/Helpers/h", "executable_helper")), "success"},
        Row{"helper identifier with dot alone", both(owner_payload(3, payload("Contents/Helpers/h", "executable_helper")),
                                                     set(field(payload_at(3, 0), "bundle_identifier"), std::string(settings::STORE_APP_IDENTIFIER) + ".")), "success"},
        Row{"helper identifier with underscore", both(owner_payload(3, payload("Contents/Helpers/h", "executable_helper")),
                                                      set(field(payload_at(3, 0), "bundle_identifier"), std::string(settings::STORE_APP_IDENTIFIER) + ".a_b")), HELPER},
        Row{"helper of another app", both(owner_payload(3, payload("Contents/Helpers/h", "executable_helper")),
                                          set(field(payload_at(3, 0), "bundle_identifier"), "com.other.helper")), HELPER},
        Row{"helper without inheritance", both(owner_payload(3, payload("Contents/Helpers/h", "executable_helper")),
                                               set(field(payload_at(3, 0), "sandbox_inherit"), false)), HELPER},
        Row{"data inheriting", p1("sandbox_inherit", true), ONLY_HELPERS},
        Row{"data with identifier", p1("bundle_identifier", "app.x"), ONLY_HELPERS},
        // ownership after the owner's payloads parsed
        Row{"Zadar receipt", p1("path", "Contents/Resources/VeskTurboPayload.json"), "Zadar payloads must use the dedicated producer contract"},
        Row{"Zadar helper directory", p0("path", "Contents/Helpers/TurboBrackwing/x"), "Zadar payloads must use the dedicated producer contract"},
        Row{"probe declaration", p1("path", "Contents/Resources/VeskNewChatProbe.json"), "App Intents resources require the dedicated Zur Odoz producer input"},
        Row{"probe metadata", p1("path", "Contents/Resources/Metadata.appintents/x"), "App Intents resources require the dedicated Zur Odoz producer input"},
        Row{"reserved only after the owner parsed",
            both(p1("path", "Contents/Resources/VeskNewChatProbe.json"), owner_payload(1, Value("bad"))), OBJECT},
        Row{"same path in two owners", p1("path", "Contents/Frameworks/libx.dylib"), DUPLICATE},
        Row{"same path in one owner", owner_payload(0, payload("Contents/Frameworks/libx.dylib", "framework_binary")), DUPLICATE},
        Row{"paths differing in case", owner_payload(0, payload("Contents/Frameworks/LIBX.dylib", "framework_binary")), "success"},
        // Zadar and probe references pass to their own readers
        Row{"deferred 03 with null Zadar", both(schema(2), both(deferred(1), [](Value& d) { d["owners"][1]["payloads"] = Value::array(); })), "success"},
        Row{"deferred 03 with a Zadar reference",
            both(schema(2), both(both(deferred(1), [](Value& d) { d["owners"][1]["payloads"] = Value::array(); }),
                                 set(ROOT / "turbo_payload", {{"manifest", "/nowhere"}, {"sha256", SHA}}))),
            "Deferred Zadar Brackwing cannot carry a producer payload"},
        Row{"Zadar reference read by its reader", both(schema(2), set(ROOT / "turbo_payload", {{"manifest", "/x"}})), "Zadar payload has missing or unknown fields"},
        Row{"probe reference read by its reader", both(schema(3), set(ROOT / "app_intents_probe", {{"x", 1}})), "App Intents record has missing or unknown fields"}),
    [](const auto& info) { return testing::label_name(info.param.label); });

// The indented dump shows the digest covers the exact file bytes. The parsed document is kept
// whole, and a blocked owner is neither ready nor deferred.
TEST(PayloadManifestRead, KeepsDigestScopeOwnersAndDocument) {
    Value document = manifest(3);
    document["owners"][2]["state"] = "blocked";
    document["owners"][2]["blockers"] = {"App Intents"};
    const std::string bytes = document.dump(2);
    auto read = PayloadManifest::read(files().write(bytes));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->manifest_sha256, formats::digest::sha256_hex(bytes));
    EXPECT_EQ(read->scope, "universal_replacement");
    ASSERT_EQ(read->owners.size(), 4u);
    EXPECT_EQ(read->owners[0].session, "02");
    EXPECT_TRUE(read->owners[0].ready);
    EXPECT_FALSE(read->owners[2].ready);
    EXPECT_FALSE(read->owners[2].deferred);
    ASSERT_EQ(read->owners[0].payloads.size(), 1u);
    const Payload& binary = read->owners[0].payloads[0];
    EXPECT_EQ(binary.kind, Kind::framework_binary);
    EXPECT_EQ(binary.architectures, (std::vector<std::string>{"arm64", "x86_64"}));
    EXPECT_EQ(binary.minimum_macos, "14.0");
    EXPECT_EQ(read->owners[1].payloads[0].minimum_macos, std::nullopt);
    EXPECT_EQ(read->document, document);
    EXPECT_FALSE(read->turbo_payload);
    EXPECT_FALSE(read->app_intents_probe);
}

// Keys inserted at the front are overridden by the later copies, so the last occurrence wins.
TEST(PayloadManifestRead, RepeatedKeyTakesItsLastValue) {
    std::string bytes = manifest().dump();
    bytes.insert(1, "\"scope\":\"arm64_candidate\",\"minimum_macos\":\"13.0\",");
    auto read = PayloadManifest::read(files().write(bytes));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->scope, "universal_replacement");
    // A repeated key counts once towards the exact key set.
    std::string extra = manifest().dump();
    extra.insert(1, "\"owners\":[],");
    EXPECT_EQ(outcome(PayloadManifest::read(files().write(extra))), "success");
}

// Read succeeds although SHA is not the digest of "{}", so the descriptor's contents are not
// compared with descriptor_sha256 here.
TEST(PayloadManifestRead, ReadsAProbeReference) {
    TempDir dir;
    const std::string descriptor = dir / "descriptor.json";
    write_file(descriptor, "{}");
    Value document = manifest(3);
    document["app_intents_probe"] = {{"descriptor_path", descriptor}, {"descriptor_sha256", SHA}, {"inventory", "native_intents_probe"}};
    auto read = PayloadManifest::read(files().write(document.dump()));
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_TRUE(read->app_intents_probe);
    EXPECT_EQ(read->app_intents_probe->descriptor_sha256, SHA);
    EXPECT_EQ(read->app_intents_probe->inventory, app_intents_payload::probe::Inventory::native_intents_probe);
}

// A symlink, a relative name and a directory share one message. A missing file gives the OS error
// text, and truncated JSON gives a parse-error prefix. Padding with spaces to exactly
// MANIFEST_LIMIT passes, and one more byte fails on size.
TEST(PayloadManifestRead, FileMustBeAnAbsoluteBoundedRegularFile) {
    const std::string good = files().write(manifest().dump());
    const std::string link = files().dir() / "link.json";
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    EXPECT_EQ(outcome(PayloadManifest::read(link)), "Payload manifest must be an absolute regular file");
    EXPECT_EQ(outcome(PayloadManifest::read("manifest.json")), "Payload manifest must be an absolute regular file");
    EXPECT_EQ(outcome(PayloadManifest::read(files().dir().path())), "Payload manifest must be an absolute regular file");
    const std::string missing = files().dir() / "missing.json";
    EXPECT_EQ(outcome(PayloadManifest::read(missing)), missing + ": No such file or directory (os error 2)");
    EXPECT_EQ(outcome(PayloadManifest::read(files().write("{\"a\":"))).rfind("Invalid payload manifest: unexpected end of input", 0), 0u);

    const std::string body = manifest().dump();
    const std::string at_limit = body + std::string(MANIFEST_LIMIT - body.size(), ' ');
    EXPECT_EQ(outcome(PayloadManifest::read(files().write(at_limit))), "success");
    EXPECT_EQ(outcome(PayloadManifest::read(files().write(at_limit + " "))), "Signing input exceeds the supported size");
}

// The readers work on their own. "Contents/" plus 1015 bytes, 1024 in total, passes, and one more
// fails. text allows up to its bound inclusive (4 passes, 5 fails) and refuses empty or control
// text. array refuses more items than its bound. parse_payload accepts a baseline data record.
TEST(PayloadReaders, RelativeAndFieldsStandAlone) {
    EXPECT_EQ(outcome(relative("Contents/Resources/a b.txt")), "success");
    EXPECT_EQ(outcome(relative("Contents/a\x01")), PATH);
    EXPECT_EQ(outcome(relative("Contents/a\xc2\x85")), PATH);
    EXPECT_EQ(outcome(relative("Contents/\xff")), PATH);
    EXPECT_EQ(outcome(relative("Contents/" + std::string(1015, 'x'))), "success");
    EXPECT_EQ(outcome(relative("Contents/" + std::string(1015, 'x') + "y")), PATH);
    EXPECT_EQ(outcome(fields(Value::array(), {"a"})), OBJECT);
    EXPECT_EQ(outcome(fields(Value{{"a", 1}, {"b", 2}}, {"a", "c"})), FIELDS);
    EXPECT_EQ(outcome(text(Value{{"a", "\u007f"}}, "a", 4)), "Payload manifest needs bounded a");
    EXPECT_EQ(outcome(text(Value{{"a", "abcd"}}, "a", 4)), "success");
    EXPECT_EQ(outcome(text(Value{{"a", "abcde"}}, "a", 4)), "Payload manifest needs bounded a");
    EXPECT_EQ(outcome(text(Value{{"a", ""}}, "a", 4)), "Payload manifest needs bounded a");
    EXPECT_EQ(outcome(array(Value{{"a", {1, 2}}}, "a", 1)), "Payload manifest needs bounded a");
    EXPECT_EQ(outcome(parse_payload(payload("Contents/Resources/x"))), "success");
}

}  // namespace
}  // namespace package::macos::replacement::payload_manifest
