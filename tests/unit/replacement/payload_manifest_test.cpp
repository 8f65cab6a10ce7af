/*
 * Tests the payload manifest reader and the proofs built on it. JSON documents are derived from
 * one valid universal manifest by small Change functions composed with set and both. They are
 * written to numbered files in a shared temporary directory and read through
 * PayloadManifest::read. Each table row pins one exact outcome string, so row order within a
 * section shows which check fires first. Later sections take a read manifest further:
 * require_admitted, the candidate owner and summary checks, verify_sources against a real and a
 * scripted git, and verify_payloads over a Built bundle of real Mach-O fixtures.
 */
#include "packaging/macos/replacement/payload_manifest.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "formats/digest.hpp"
#include "packaging/settings.hpp"
#include "tests/support/outcome.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/macho_fixtures.hpp"
#include "tests/support/stand_in_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::replacement::payload_manifest {
namespace {

using testing::outcome;
using testing::TempDir;
using testing::write_file;

// A well-formed 40-character lowercase hash, used for every owner's commit and tree; its value
// matters only to the git-backed tests, which replace it.
const std::string HASH(40, 'a');
// A well-formed 64-character lowercase SHA-256; reading checks only its form, and only the bundle
// proof compares it with file bytes.
const std::string SHA(64, 'e');

// Builds a payload record with every field present. Code kinds declare arm64 then x86_64 with
// minimum 14.0, matching the universal scope. Data and license kinds leave architectures empty and
// the minimum null, since the DATA rows show those must stay empty.
Value payload(std::string path, std::string kind = "data") {
    const bool code = kind == "framework_binary" || kind == "executable_helper";
    Value record = {{"path", path},
                    {"kind", kind},
                    {"sha256", SHA},
                    {"architectures", code ? Value{"arm64", "x86_64"} : Value::array()},
                    {"minimum_macos", code ? Value("14.0") : Value(nullptr)},
                    {"bundle_identifier", nullptr},
                    {"sandbox_inherit", false}};
    // The one helper shape the table accepts: the store identifier plus a suffix, with inheritance
    // set.
    if (kind == "executable_helper") {
        record["bundle_identifier"] = std::string(settings::STORE_APP_IDENTIFIER) + ".helper";
        record["sandbox_inherit"] = true;
    }
    return record;
}

// A ready owner with no blockers, the state that needs none; payloads default to an empty array.
Value owner(std::string session, Value payloads = Value::array()) {
    return {{"session", session}, {"state", "ready"}, {"blockers", Value::array()},
            {"source_commit", HASH}, {"source_tree", HASH}, {"payloads", payloads}};
}

// Five keys at schema 1; schema 2 adds turbo_payload and schema 3 also app_intents_probe, each
// null, matching the key sets the reader expects. Owner 02 holds a framework binary and 03 a
// license, while 08 and 09 are empty.
Value manifest(int schema = 1) {
    Value document = {{"schema_version", schema},
                      {"scope", "universal_replacement"},
                      {"main_architectures", {"arm64", "x86_64"}},
                      {"minimum_macos", "14.0"},
                      {"owners",
                       {owner("02", Value::array({payload("Contents/Frameworks/libx.dylib", "framework_binary")})),
                        owner("03", Value::array({payload("Contents/Resources/notice.txt", "license")})), owner("08"), owner("09")}}};
    if (schema >= 2) document["turbo_payload"] = nullptr;
    if (schema >= 3) document["app_intents_probe"] = nullptr;
    return document;
}

// Hands out fresh file paths so that a read never sees another row's bytes.
class Files {
public:
    std::string write(const std::string& bytes) {
        // The counter makes each name unique, so paths returned earlier keep their contents.
        const std::string path = dir_ / ("manifest-" + std::to_string(count_++) + ".json");
        write_file(path, bytes);
        return path;
    }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
    int count_ = 0;
};

// One instance for the whole test program; its directory holds every manifest written.
Files& files() {
    static Files shared;
    return shared;
}

// dump gives compact bytes; the result is the reader's success or its error text.
std::string read_outcome(const Value& document) { return outcome(PayloadManifest::read(files().write(document.dump()))); }

using Change = std::function<void(Value&)>;
struct Row {
    std::string label;
    Change change;
    std::string expected;
};

// Assigns value at the pointer when the change runs; the captured copies let one change be reused
// across rows.
Change set(Value::json_pointer at, Value value) {
    return [at, value](Value& d) { d[at] = value; };
}
// Applies a then b, so b wins where both write the same place.
Change both(Change a, Change b) {
    return [a, b](Value& d) { a(d); b(d); };
}
// Sets the version together with the keys that version requires, so schema(2) alone yields a valid
// document.
Change schema(int version) {
    return [version](Value& d) {
        d["schema_version"] = version;
        if (version >= 2) d["turbo_payload"] = nullptr;
        if (version >= 3) d["app_intents_probe"] = nullptr;
    };
}
// Appends a record to the indexed owner's payloads, after any already there.
Change owner_payload(std::size_t index, Value record) {
    return [index, record](Value& d) { d["owners"][index]["payloads"].push_back(record); };
}

// The empty pointer names the whole document, so ROOT / key addresses a top-level member.
const Value::json_pointer ROOT("");
Value::json_pointer owner_at(int index) { return Value::json_pointer("/owners/" + std::to_string(index)); }
// Pointer of the form /owners/owner/payloads/index.
Value::json_pointer payload_at(int owner, int index) {
    return Value::json_pointer("/owners/" + std::to_string(owner) + "/payloads/" + std::to_string(index));
}
Value::json_pointer field(Value::json_pointer base, std::string key) { return base / key; }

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

// Marks an owner blocked with the given blockers; both fields change together because state and
// blockers are judged as a pair.
Change blocked(int index, Value blockers) {
    return both(set(field(owner_at(index), "state"), "blocked"), set(field(owner_at(index), "blockers"), blockers));
}
// Deferred with one blocker; the rows show deferred passes only from schema 2, only for some
// sessions and only with an empty payload list.
Change deferred(int index) {
    return both(set(field(owner_at(index), "state"), "deferred"), set(field(owner_at(index), "blockers"), {"later"}));
}
// p0 edits owner 02's framework binary record and p1 edits owner 03's license record.
Change p0(std::string key, Value value) { return set(field(payload_at(0, 0), key), value); }
Change p1(std::string key, Value value) { return set(field(payload_at(1, 0), key), value); }

class ManifestRows : public ::testing::TestWithParam<Row> {};

TEST_P(ManifestRows, ReadGivesItsMessage) {
    Value document = manifest();
    // Each row edits a fresh copy of the valid manifest.
    GetParam().change(document);
    EXPECT_EQ(read_outcome(document), GetParam().expected) << GetParam().label;
}

// Contents followed by 48 /d segments makes 49 components; dropping the last two characters gives
// the 48 that the table accepts.
const std::string deep_path = [] {
    std::string path = "Contents";
    for (int i = 0; i < 48; ++i) path += "/d";
    return path;
}();

// Within each section, rows follow the reader's check order. The key set follows schema_version: a
// version other than the integer 2 or 3, such as 2.0 or "2", expects five keys, so six keys fail
// on fields while five keys fail on the schema. The bounds shown are a scope of up to 32 bytes,
// four owners, and 32 blockers of 1 to 1024 bytes without C1 controls. Owners hold up to 1024
// payloads, with paths of up to 48 components. Reserved paths are judged after the owner parses,
// and paths differing in case count as distinct.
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

// dump(2) pretty-prints, so the file bytes differ from a compact dump and the digest check shows
// manifest_sha256 covers the file's exact bytes.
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
    // A blocked owner is neither ready nor deferred.
    EXPECT_FALSE(read->owners[2].ready);
    EXPECT_FALSE(read->owners[2].deferred);
    ASSERT_EQ(read->owners[0].payloads.size(), 1u);
    const Payload& binary = read->owners[0].payloads[0];
    EXPECT_EQ(binary.kind, Kind::framework_binary);
    EXPECT_EQ(binary.architectures, (std::vector<std::string>{"arm64", "x86_64"}));
    EXPECT_EQ(binary.minimum_macos, "14.0");
    // A license's null minimum reads as an empty optional.
    EXPECT_EQ(read->owners[1].payloads[0].minimum_macos, std::nullopt);
    // The parsed document is kept whole alongside the typed fields.
    EXPECT_EQ(read->document, document);
    // Null references at schema 3 read as absent.
    EXPECT_FALSE(read->turbo_payload);
    EXPECT_FALSE(read->app_intents_probe);
}

TEST(PayloadManifestRead, RepeatedKeyTakesItsLastValue) {
    std::string bytes = manifest().dump();
    // Inserted right after the opening brace, these duplicates precede the real members. The later
    // scope wins, and the early 13.0 minimum is overwritten too, so the read succeeds.
    bytes.insert(1, "\"scope\":\"arm64_candidate\",\"minimum_macos\":\"13.0\",");
    auto read = PayloadManifest::read(files().write(bytes));
    ASSERT_TRUE(read) << read.error().text();
    EXPECT_EQ(read->scope, "universal_replacement");
    // A repeated key counts once towards the exact key set.
    std::string extra = manifest().dump();
    // The empty owners list would fail the session check if it were kept; success shows the later
    // list won and the repeated key added no key to the set.
    extra.insert(1, "\"owners\":[],");
    EXPECT_EQ(outcome(PayloadManifest::read(files().write(extra))), "success");
}

TEST(PayloadManifestRead, ReadsAProbeReference) {
    TempDir dir;
    const std::string descriptor = dir / "descriptor.json";
    write_file(descriptor, "{}");
    Value document = manifest(3);
    // SHA is not the digest of the descriptor's two bytes, yet the read succeeds, so the pin is
    // carried here rather than compared.
    document["app_intents_probe"] = {{"descriptor_path", descriptor}, {"descriptor_sha256", SHA}, {"inventory", "native_intents_probe"}};
    auto read = PayloadManifest::read(files().write(document.dump()));
    ASSERT_TRUE(read) << read.error().text();
    ASSERT_TRUE(read->app_intents_probe);
    EXPECT_EQ(read->app_intents_probe->descriptor_sha256, SHA);
    EXPECT_EQ(read->app_intents_probe->inventory, app_intents_payload::probe::Inventory::native_intents_probe);
}

TEST(PayloadManifestRead, FileMustBeAnAbsoluteBoundedRegularFile) {
    const std::string good = files().write(manifest().dump());
    const std::string link = files().dir() / "link.json";
    ASSERT_EQ(symlink(good.c_str(), link.c_str()), 0);
    // A symlink, a relative name and a directory all give one message.
    EXPECT_EQ(outcome(PayloadManifest::read(link)), "Payload manifest must be an absolute regular file");
    EXPECT_EQ(outcome(PayloadManifest::read("manifest.json")), "Payload manifest must be an absolute regular file");
    EXPECT_EQ(outcome(PayloadManifest::read(files().dir().path())), "Payload manifest must be an absolute regular file");
    const std::string missing = files().dir() / "missing.json";
    // A missing absolute file surfaces the OS error text with its path.
    EXPECT_EQ(outcome(PayloadManifest::read(missing)), missing + ": No such file or directory (os error 2)");
    // rfind at position 0 checks only the message's prefix.
    EXPECT_EQ(outcome(PayloadManifest::read(files().write("{\"a\":"))).rfind("Invalid payload manifest: unexpected end of input", 0), 0u);

    const std::string body = manifest().dump();
    // Padding with spaces keeps the JSON valid while reaching exactly MANIFEST_LIMIT bytes; one
    // byte more is refused.
    const std::string at_limit = body + std::string(MANIFEST_LIMIT - body.size(), ' ');
    EXPECT_EQ(outcome(PayloadManifest::read(files().write(at_limit))), "success");
    EXPECT_EQ(outcome(PayloadManifest::read(files().write(at_limit + " "))), "Signing input exceeds the supported size");
}

TEST(PayloadReaders, RelativeAndFieldsStandAlone) {
    // Spaces are allowed inside path components.
    EXPECT_EQ(outcome(relative("Contents/Resources/a b.txt")), "success");
    // A control byte, a C1 control encoded in UTF-8 and a byte that is not valid UTF-8 are each
    // refused.
    EXPECT_EQ(outcome(relative("Contents/a\x01")), PATH);
    EXPECT_EQ(outcome(relative("Contents/a\xc2\x85")), PATH);
    EXPECT_EQ(outcome(relative("Contents/\xff")), PATH);
    // Contents/ is 9 bytes, so 9 + 1015 = 1024 bytes is accepted and 1025 is refused.
    EXPECT_EQ(outcome(relative("Contents/" + std::string(1015, 'x'))), "success");
    EXPECT_EQ(outcome(relative("Contents/" + std::string(1015, 'x') + "y")), PATH);
    EXPECT_EQ(outcome(fields(Value::array(), {"a"})), OBJECT);
    // The key set must match exactly: here b is extra and c is missing.
    EXPECT_EQ(outcome(fields(Value{{"a", 1}, {"b", 2}}, {"a", "c"})), FIELDS);
    // The text bound refuses a DEL character, an empty string and more than the given 4 bytes.
    EXPECT_EQ(outcome(text(Value{{"a", "\u007f"}}, "a", 4)), "Payload manifest needs bounded a");
    EXPECT_EQ(outcome(text(Value{{"a", "abcd"}}, "a", 4)), "success");
    EXPECT_EQ(outcome(text(Value{{"a", "abcde"}}, "a", 4)), "Payload manifest needs bounded a");
    EXPECT_EQ(outcome(text(Value{{"a", ""}}, "a", 4)), "Payload manifest needs bounded a");
    // An array above its bound of 1 is refused with the same bounded message.
    EXPECT_EQ(outcome(array(Value{{"a", {1, 2}}}, "a", 1)), "Payload manifest needs bounded a");
    // parse_payload accepts a single data record on its own.
    EXPECT_EQ(outcome(parse_payload(payload("Contents/Resources/x"))), "success");
}

}  // namespace
}  // namespace package::macos::replacement::payload_manifest

// Admission, source and bundle proofs.
namespace package::macos::replacement::payload_manifest {
namespace {

using testing::read_file;

// Without a digest this is an ordinary-workflow candidate; with one, a new_chat_probe candidate
// pinned to that App Intents payload digest. Both name owner 08 blocked by incomplete, matching
// candidate_manifest.
CandidateQualification candidate(std::optional<std::string> digest = std::nullopt) {
    CandidateQualification q;
    q.purpose = digest ? "new_chat_probe" : "ordinary_local_workflows";
    q.unavailable_capability = digest ? "app_intents_full_parity" : "app_intents";
    q.blocked_owner = "08";
    q.blocker = "incomplete";
    q.final_parity = "Open and continue remain.";
    q.app_intents_payload_sha256 = digest;
    return q;
}

// The valid manifest narrowed to an arm64 candidate: one main architecture, the framework binary
// declared arm64 only, and owner 08 blocked by the single blocker incomplete.
Value candidate_manifest() {
    Value document = manifest();
    document["scope"] = "arm64_candidate";
    document["main_architectures"] = {"arm64"};
    document["owners"][0]["payloads"][0]["architectures"] = {"arm64"};
    document["owners"][2]["state"] = "blocked";
    document["owners"][2]["blockers"] = {"incomplete"};
    return document;
}

// Throws on a read failure, so a fixture that no longer reads fails the test instead of being
// mistaken for an admission result.
PayloadManifest read_document(const Value& document) {
    auto read = PayloadManifest::read(files().write(document.dump()));
    if (!read) throw std::runtime_error(read.error().text());
    return std::move(*read);
}

struct Admission {
    std::string label;
    Change change;
    std::optional<CandidateQualification> candidate;
    std::string expected;
};

class AdmissionRows : public ::testing::TestWithParam<Admission> {};

TEST_P(AdmissionRows, AdmitsOnlyWhatTheReleaseMayCarry) {
    // Rows with a qualification start from the candidate manifest; the others start from the
    // universal one.
    Value document = GetParam().candidate ? candidate_manifest() : manifest();
    GetParam().change(document);
    EXPECT_EQ(outcome(read_document(document).require_admitted(GetParam().candidate)), GetParam().expected) << GetParam().label;
}

const std::string PERMITS = "Verification candidate permits only its exact declared blocked App Intents owner without payloads";
const std::string DIFFER = "Signed candidate purpose and exact App Intents producer input differ";

// Blocked sessions are listed in manifest order, whatever order they were blocked in, and deferred
// owners are not listed. A final release refuses helpers, arm64-only binaries in a universal scope
// and minimums above 14.0; 13.5 passes. A candidate requires owner 08 blocked by exactly its
// declared blocker, with no payloads. Other owners may be ready with payloads or deferred without
// them, but a blocked 02 is refused.
INSTANTIATE_TEST_SUITE_P(
    Releases, AdmissionRows,
    ::testing::Values(
        Admission{"ordinary ready", [](Value&) {}, std::nullopt, "success"},
        Admission{"ordinary blocked in manifest order", both(blocked(3, {"x"}), blocked(0, {"y"})), std::nullopt,
                  "Final payload requirements blocked for sessions 02, 09"},
        Admission{"ordinary deferred is not listed",
                  both(schema(2), both(both(deferred(0), [](Value& d) { d["owners"][0]["payloads"] = Value::array(); }), blocked(3, {"x"}))),
                  std::nullopt, "Final payload requirements blocked for sessions 09"},
        Admission{"helper never admitted", owner_payload(3, payload("Contents/Helpers/h", "executable_helper")), std::nullopt,
                  "Executable helper declared but its signing and runtime consumer are not qualified"},
        Admission{"universal with arm64 binary", p0("architectures", {"arm64"}), std::nullopt,
                  "Optional runtime slices need a qualified architecture-specific consumer; every declared binary must match the main scope"},
        Admission{"minimum 13.5 passes", p0("minimum_macos", "13.5"), std::nullopt, "success"},
        Admission{"minimum 14.1 fails", p0("minimum_macos", "14.1"), std::nullopt, "Newer-OS payload requires a qualified optional runtime consumer"},
        Admission{"candidate ordinary", [](Value&) {}, candidate(), "success"},
        Admission{"candidate universal scope",
                  both(set(ROOT / "scope", "universal_replacement"), set(ROOT / "main_architectures", {"arm64", "x86_64"})),
                  candidate(SHA), "Verification candidate requires arm64 candidate scope"},
        Admission{"probe candidate without probe input", [](Value&) {}, candidate(SHA), DIFFER},
        Admission{"08 ready", both(set(field(owner_at(2), "state"), "ready"), set(field(owner_at(2), "blockers"), Value::array())),
                  candidate(), PERMITS},
        Admission{"08 with two blockers", set(field(owner_at(2), "blockers"), {"incomplete", "more"}), candidate(), PERMITS},
        Admission{"08 with another blocker", set(field(owner_at(2), "blockers"), {"other"}), candidate(), PERMITS},
        Admission{"08 with a payload", owner_payload(2, payload("Contents/Resources/x")), candidate(), PERMITS},
        Admission{"02 blocked", blocked(0, {"x"}), candidate(), PERMITS},
        Admission{"02 deferred without payload",
                  both(schema(2), both(deferred(0), [](Value& d) { d["owners"][0]["payloads"] = Value::array(); })), candidate(), "success"},
        Admission{"09 ready with payloads", owner_payload(3, payload("Contents/Resources/y")), candidate(), "success"}),
    [](const auto& info) { return testing::label_name(info.param.label); });

TEST(Admission, CandidateProbeMustMatchPurposeAndPin) {
    TempDir dir;
    const std::string descriptor = dir / "descriptor.json";
    write_file(descriptor, "{}");
    Value document = candidate_manifest();
    document["schema_version"] = 3;
    document["turbo_payload"] = nullptr;
    // No inventory member here, unlike the read test; the reference still reads.
    document["app_intents_probe"] = {{"descriptor_path", descriptor}, {"descriptor_sha256", SHA}};
    const PayloadManifest with_probe = read_document(document);
    // A matching pin with purpose new_chat_probe is admitted.
    EXPECT_EQ(outcome(with_probe.require_admitted(candidate(SHA))), "success");
    // Only the last digit of the pin differs, which is enough to refuse.
    EXPECT_EQ(outcome(with_probe.require_admitted(candidate(std::string(63, 'e') + "f"))), DIFFER);
    CandidateQualification native = candidate(SHA);
    native.purpose = "native_intents_probe";
    EXPECT_EQ(outcome(with_probe.require_admitted(native)), DIFFER);
    CandidateQualification reminders = candidate(SHA);
    reminders.purpose = "new_chat_open_continue_utilities_reminders_probe";
    EXPECT_EQ(outcome(with_probe.require_admitted(reminders)), DIFFER);
    // An ordinary candidate against a manifest that carries a probe also differs.
    EXPECT_EQ(outcome(with_probe.require_admitted(candidate())), DIFFER);
    // Without a qualification, the probe is refused as falling short of full parity.
    EXPECT_EQ(outcome(with_probe.require_admitted(std::nullopt)), "Zur Odoz probe does not satisfy full App Intents parity");
}

TEST(CandidateOwners, RecordsAreComparedAsValues) {
    const Value owners = candidate_manifest()["owners"];
    // The blocker argument must equal owner 08's single blocker.
    EXPECT_EQ(outcome(require_candidate_owners(owners, "incomplete")), "success");
    EXPECT_EQ(outcome(require_candidate_owners(owners, "other")), PERMITS);
    // An empty list and null both count as missing owner records.
    EXPECT_EQ(outcome(require_candidate_owners(Value::array(), "incomplete")), "Verification candidate needs every original owner record");
    EXPECT_EQ(outcome(require_candidate_owners(nullptr, "incomplete")), "Verification candidate needs every original owner record");
    Value repeated = owners;
    // A repeated session is caught as changed records.
    repeated[1]["session"] = "02";
    EXPECT_EQ(outcome(require_candidate_owners(repeated, "incomplete")), "Verification candidate owner records changed");
    Value long_session = owners;
    long_session[1]["session"] = "003";
    // The session bound applies here too, so an over-long session gives its bounded message.
    EXPECT_EQ(outcome(require_candidate_owners(long_session, "incomplete")), "Payload manifest needs bounded session");
    Value missing = owners;
    missing[2].erase("payloads");  // reads as null, which is not []
    EXPECT_EQ(outcome(require_candidate_owners(missing, "incomplete")), PERMITS);
    Value unbounded = owners;
    unbounded[0]["state"] = "deferred";
    // 33 blockers on a deferred owner still trip the blocker bound.
    unbounded[0]["blockers"] = Value(std::vector<std::string>(33, "b"));
    unbounded[0]["payloads"] = Value::array();
    EXPECT_EQ(outcome(require_candidate_owners(unbounded, "incomplete")), "Payload manifest needs bounded blockers");
}

TEST(PayloadSummary, EightMembersAndTheCandidateCheck) {
    const PayloadManifest read = read_document(candidate_manifest());
    // The summary built from the candidate manifest; the receipt checks below compare against its
    // members.
    const Value summary = read.summary();
    EXPECT_EQ(summary.size(), 8u);
    EXPECT_EQ(summary["app_intents_probe"], nullptr);
    EXPECT_EQ(summary["turbo_input"], nullptr);
    EXPECT_EQ(summary["main_architectures"], Value::array({"arm64"}));
    EXPECT_EQ(summary["manifest_sha256"], read.manifest_sha256);
    EXPECT_EQ(summary["native_intel_parity_verified"], false);
    EXPECT_EQ(summary["owner_source_ancestry_verified"], true);
    // owner_requirements is the owners array exactly as declared.
    EXPECT_EQ(summary["owner_requirements"], candidate_manifest()["owners"]);
    EXPECT_EQ(summary["scope"], "arm64_candidate");
    EXPECT_EQ(read_document(manifest()).summary()["main_architectures"], Value::array({"arm64", "x86_64"}));

    EXPECT_EQ(outcome(verify_candidate_summary(summary, candidate())), "success");
    Value widened = summary;
    widened["main_architectures"] = {"arm64", "x86_64"};
    EXPECT_EQ(outcome(verify_candidate_summary(widened, candidate())), "Verification candidate receipt scope changed");
    // A null summary fails on the first check, the scope.
    EXPECT_EQ(outcome(verify_candidate_summary(nullptr, candidate())), "Verification candidate receipt scope changed");
    // A probe candidate needs a probe record, and null is not an object.
    EXPECT_EQ(outcome(verify_candidate_summary(summary, candidate(SHA))), "App Intents record must be an object");
    Value probe = summary;
    probe["app_intents_probe"] = {{"descriptor_path", "/d"}, {"descriptor_sha256", SHA}};
    EXPECT_EQ(outcome(verify_candidate_summary(probe, candidate(SHA))), "success");
    // A pin in the qualification that differs from the summary's is refused.
    EXPECT_EQ(outcome(verify_candidate_summary(probe, candidate(std::string(64, 'f')))),
              "Signed App Intents producer inventory or pin changed in the final receipt");
    // A probe in the receipt of an ordinary candidate is refused.
    EXPECT_EQ(outcome(verify_candidate_summary(probe, candidate())), "Final candidate receipt changed App Intents scope");
    Value owners_changed = summary;
    owners_changed["owner_requirements"][2]["blockers"] = {"other"};
    // Owner records are compared again, so a changed blocker gives the admission message.
    EXPECT_EQ(outcome(verify_candidate_summary(owners_changed, candidate())), PERMITS);
}

// A git checkout of two commits on its main line and one on a side branch.
struct Checkout {
    TempDir dir;
    std::string first, second, side, first_tree;

    // main gets commit a, side branches from a with its own commit, then main gets b; first and
    // second lie on HEAD's line, and side is not an ancestor of HEAD.
    Checkout() {
        git("init -q -b main");
        commit("a");
        first = rev("HEAD");
        first_tree = rev("HEAD^{tree}");
        git("checkout -q -b side");
        commit("side");
        side = rev("HEAD");
        git("checkout -q main");
        commit("b");
        second = rev("HEAD");
    }
    void git(const std::string& arguments) const {
        // Passing user.name and user.email through -c lets commits succeed without any git
        // configuration on the machine.
        const std::string command = "git -C '" + dir.path() + "' -c user.name=t -c user.email=t@example.com " + arguments;
        if (std::system(command.c_str()) != 0) throw std::runtime_error(command);
    }
    void commit(const std::string& name) const {
        write_file(dir / name, name);
        git("add " + name);
        git("commit -q -m " + name);
    }
    std::string rev(const std::string& name) const {
        const std::string out = dir / "rev.out";
        // system cannot capture output, so rev-parse writes to a file in the checkout; the first
        // 40 characters drop the trailing newline.
        git("rev-parse '" + name + "' > '" + out + "'");
        std::string text = read_file(out);
        std::remove(out.c_str());
        return text.substr(0, 40);
    }
};

TEST(PayloadSources, ProvedAgainstARealCheckout) {
    const Checkout checkout;
    macos::SystemHost host;
    // Sets every owner to the first commit and its tree, then gives owner 03 the commit and tree
    // under test.
    auto verify = [&](const std::string& commit, const std::string& tree) {
        Value document = manifest();
        for (Value& owner : document["owners"]) owner["source_commit"] = checkout.first, owner["source_tree"] = checkout.first_tree;
        document["owners"][1]["source_commit"] = commit;
        document["owners"][1]["source_tree"] = tree;
        // SystemHost runs the real git against the checkout.
        return read_document(document).verify_sources(host, checkout.dir.path());
    };
    EXPECT_EQ(outcome(verify(checkout.first, checkout.first_tree)), "success");
    // The second commit's tree differs from the first's, so the pair is refused as a tree mismatch
    // naming session 03.
    EXPECT_EQ(outcome(verify(checkout.second, checkout.first_tree)), "Session 03 payload source tree mismatch");
    // An unknown commit fails inside git and surfaces as a Command error.
    auto unknown = verify(std::string(40, 'f'), checkout.first_tree);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), PackageError::Kind::Command);
    // The side commit and its own tree match, but it is not an ancestor of HEAD; git merge-base
    // --is-ancestor exits with status 1 in that case.
    auto side = verify(checkout.side, checkout.rev(checkout.side + "^{tree}"));
    ASSERT_FALSE(side);
    EXPECT_EQ(side.error().kind(), PackageError::Kind::Command);
    EXPECT_EQ(side.error().detail().rfind("exit status: 1", 0), 0u) << side.error().text();
}

}  // namespace
}  // namespace package::macos::replacement::payload_manifest

// The bundle proof over real Mach-O files, asked of the simulated Mac's lipo and otool.
namespace package::macos::replacement::payload_manifest {
namespace {

using testing::macho_fixture;
using testing::read_file;

const std::string LIBRARY = "Contents/Frameworks/libx.dylib";
const std::string NOTICE = "Contents/Resources/notice.txt";
const std::string DATA_FILE = "Contents/Resources/data.bin";

// A dylib with install name @rpath/libx.dylib and the given minimum, holding arm64 alone or arm64
// and x86_64.
std::string dylib(bool universal, std::string minos = "14.0") {
    std::vector<std::string> arguments = {"--arch", "arm64"};
    if (universal) arguments.insert(arguments.end(), {"--arch", "x86_64"});
    arguments.insert(arguments.end(), {"--kind", "dylib", "--install-name", "@rpath/libx.dylib", "--minos", minos});
    return read_file(macho_fixture(arguments));
}

// A bundle of the scope's executable, one framework binary, a notice and a data file, with the
// manifest that declares exactly those.
struct Built {
    TempDir dir;
    std::string bundle;
    Value document;
    bool universal;

    // dir is declared before bundle, so the bundle path can be built from it. The executable's
    // slices follow the scope. Owners 02, 03 and 09 declare the library, notice and data file with
    // digests of the files just written.
    explicit Built(bool universal_scope) : bundle(dir / "Vesk.app"), universal(universal_scope) {
        std::vector<std::string> executable = {"--arch", "arm64"};
        if (universal) executable.insert(executable.end(), {"--arch", "x86_64"});
        put("Contents/MacOS/vesk", read_file(macho_fixture(executable)), 0755);
        // Packager-owned, so no owner declares it.
        put("Contents/Info.plist", "<plist/>");
        put(LIBRARY, dylib(universal), 0755);
        put(NOTICE, "notice");
        put(DATA_FILE, "data");
        document = universal ? manifest() : candidate_manifest();
        document["owners"][0]["payloads"] = Value::array({declared(LIBRARY, "framework_binary")});
        document["owners"][1]["payloads"] = Value::array({declared(NOTICE, "license")});
        document["owners"][3]["payloads"] = Value::array({declared(DATA_FILE, "data")});
    }
    std::string at(const std::string& relative) const { return bundle + "/" + relative; }
    void put(const std::string& relative, const std::string& bytes, unsigned mode = 0644) const {
        std::filesystem::create_directories(std::filesystem::path(at(relative)).parent_path());
        write_file(at(relative), bytes, mode);
    }
    // The digest is of the file as currently on disk, so calling declared after put records the
    // new bytes; framework binaries get the scope's architectures.
    Value declared(const std::string& relative, const std::string& kind) const {
        Value record = payload(relative, kind);
        record["sha256"] = formats::digest::sha256_hex(read_file(at(relative)));
        if (kind == "framework_binary") record["architectures"] = universal ? Value{"arm64", "x86_64"} : Value{"arm64"};
        return record;
    }
    Status verify(bool unsigned_bundle) const {
        testing::StandInHost host;
        return verify(host, unsigned_bundle);
    }
    Status verify(Host& host, bool unsigned_bundle) const {
        // A candidate qualification only for the arm64 scope; the universal scope is proved as a
        // final release.
        const std::optional<CandidateQualification> qualification =
            universal ? std::nullopt : std::optional<CandidateQualification>(candidate());
        return read_document(document).verify_payloads(host, bundle, unsigned_bundle, qualification);
    }
    // Ad hoc, as the simulated Mac's codesign writes it into the file.
    void sign(const std::string& relative) const {
        // The codesign in stand_in_directory rewrites the file in place, so its digest no longer
        // equals the declared one.
        const std::string command = testing::stand_in_directory() + "/codesign --force --sign - '" + at(relative) + "' 2>/dev/null";
        if (std::system(command.c_str()) != 0) throw std::runtime_error(command);
    }
};

struct BundleRow {
    std::string label;
    bool universal;
    std::function<void(Built&)> change;
    bool unsigned_bundle;
    std::string expected;
};

class BundleRows : public ::testing::TestWithParam<BundleRow> {};

TEST_P(BundleRows, ProvesTheDeclaredPayloads) {
    Built built(GetParam().universal);
    GetParam().change(built);
    EXPECT_EQ(outcome(built.verify(GetParam().unsigned_bundle)), GetParam().expected) << GetParam().label;
}

void nothing(Built&) {}

// An unsigned bundle must match every declared digest exactly. Once signed, a re-signed binary is
// accepted, while data and licences must still match. Kinds are checked against content in both
// directions, and slices and minimums against scope and declaration, per slice of a universal
// file. Symlinks anywhere on a declared path, undeclared Mach-O files, declared directories and a
// stray probe file are refused, and admission is checked again.
INSTANTIATE_TEST_SUITE_P(
    Bundles, BundleRows,
    ::testing::Values(
        BundleRow{"universal unsigned", true, nothing, true, "success"},
        BundleRow{"arm64 candidate unsigned", false, nothing, true, "success"},
        BundleRow{"signed binary before signing proof", true, [](Built& b) { b.sign(LIBRARY); }, true,
                  "Owner payload digest mismatch: " + LIBRARY},
        BundleRow{"signed binary after signing", true, [](Built& b) { b.sign(LIBRARY); }, false, "success"},
        BundleRow{"changed data after signing", false, [](Built& b) { b.put(DATA_FILE, "other"); }, false,
                  "Owner payload digest mismatch: " + DATA_FILE},
        BundleRow{"changed licence after signing", false, [](Built& b) { b.put(NOTICE, "other"); }, false,
                  "Owner payload digest mismatch: " + NOTICE},
        BundleRow{"dylib declared as data", false,
                  [](Built& b) {
                      b.document["owners"][0]["payloads"] = Value::array();
                      b.document["owners"][3]["payloads"].push_back(b.declared(LIBRARY, "data"));
                  },
                  true, "Payload code/data kind mismatch: " + LIBRARY},
        BundleRow{"text declared as framework binary", false,
                  [](Built& b) { b.document["owners"][3]["payloads"] = Value::array({b.declared(DATA_FILE, "framework_binary")}); }, true,
                  "Payload code/data kind mismatch: " + DATA_FILE},
        BundleRow{"arm64 library in a universal bundle", true,
                  [](Built& b) {
                      b.put(LIBRARY, dylib(false), 0755);
                      b.document["owners"][0]["payloads"] = Value::array({b.declared(LIBRARY, "framework_binary")});
                      b.document["owners"][0]["payloads"][0]["architectures"] = {"arm64", "x86_64"};
                  },
                  true, "Payload architecture differs from candidate scope: " + LIBRARY},
        BundleRow{"13.0 slice declared 14.0", false,
                  [](Built& b) {
                      b.put(LIBRARY, dylib(false, "13.0"), 0755);
                      b.document["owners"][0]["payloads"] = Value::array({b.declared(LIBRARY, "framework_binary")});
                  },
                  true, "Payload minimum macOS mismatch: " + LIBRARY},
        BundleRow{"universal with a 13.0 slice declared 14.0", true,
                  [](Built& b) {
                      const std::string arm = macho_fixture({"--arch", "arm64", "--kind", "dylib", "--install-name", "@rpath/libx.dylib"});
                      const std::string intel = macho_fixture(
                          {"--arch", "x86_64", "--kind", "dylib", "--install-name", "@rpath/libx.dylib", "--minos", "13.0"});
                      const std::string command = "llvm-lipo-14 -create '" + arm + "' '" + intel + "' -output '" + b.at(LIBRARY) + "'";
                      if (std::system(command.c_str()) != 0) throw std::runtime_error(command);
                      b.document["owners"][0]["payloads"] = Value::array({b.declared(LIBRARY, "framework_binary")});
                  },
                  true, "Payload minimum macOS mismatch: " + LIBRARY},
        BundleRow{"14.0 slice declared 13.0", false,
                  [](Built& b) { b.document["owners"][0]["payloads"][0]["minimum_macos"] = "13.0"; }, true,
                  "Payload minimum macOS mismatch: " + LIBRARY},
        BundleRow{"symlinked directory on the path", false,
                  [](Built& b) {
                      std::filesystem::rename(b.at("Contents/Frameworks"), b.at("Contents/Libraries"));
                      std::filesystem::create_directory_symlink("Libraries", b.at("Contents/Frameworks"));
                  },
                  true, "Declared payload traverses a symlink"},
        BundleRow{"symlinked file", false,
                  [](Built& b) {
                      std::filesystem::rename(b.at(DATA_FILE), b.at("Contents/Resources/real.bin"));
                      std::filesystem::create_symlink("real.bin", b.at(DATA_FILE));
                  },
                  true, "Declared payload traverses a symlink"},
        BundleRow{"undeclared dylib", false, [](Built& b) { b.put("Contents/Frameworks/liby.dylib", dylib(false), 0755); }, true,
                  "Bundle contains undeclared nested Mach-O payloads"},
        BundleRow{"directory declared", false,
                  [](Built& b) {
                      b.put("Contents/Resources/dir/x", "x");
                      b.document["owners"][3]["payloads"].push_back(payload("Contents/Resources/dir"));
                  },
                  true, "Declared payload must be a contained regular file"},
        BundleRow{"stray probe declaration", false, [](Built& b) { b.put("Contents/Resources/VeskNewChatProbe.json", "{}"); }, true,
                  "Ordinary candidate contains an undeclared Zur Odoz probe"},
        BundleRow{"executable of the wrong scope", true, [](Built& b) { b.put("Contents/MacOS/vesk", read_file(macho_fixture({"--arch", "arm64"})), 0755); },
                  true, "Mach-O slices differ from the explicit architecture scope"},
        BundleRow{"admission runs again first", false, [](Built& b) { b.document["owners"][2]["blockers"] = {"other"}; }, true, PERMITS}),
    [](const auto& info) { return testing::label_name(info.param.label); });

TEST(PayloadBundle, MissingPayloadIsIoAtItsPath) {
    Built built(false);
    std::filesystem::remove(built.at(NOTICE));
    auto verified = built.verify(true);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().kind(), PackageError::Kind::Io);
    // The subject is the canonical bundle path joined with the payload path.
    EXPECT_EQ(verified.error().subject(), std::filesystem::canonical(built.bundle).string() + "/" + NOTICE);
}

// Records what the proof asks of the tools.
class RecordingHost : public testing::StandInHost {
public:
    std::vector<Invocation> seen;
    // Records each invocation before delegating, so calls are kept in the order made.
    Result<std::string> run(Invocation invocation) override {
        seen.push_back(invocation);
        return StandInHost::run(std::move(invocation));
    }
};

TEST(PayloadBundle, AsksLipoAndOtoolAsDeclared) {
    Built built(false);
    RecordingHost host;
    ASSERT_EQ(outcome(built.verify(host, true)), "success");
    const std::string root = std::filesystem::canonical(built.bundle).string();
    // Three calls: lipo on the executable, then lipo and otool on the library; the notice and the
    // data file cause none.
    ASSERT_EQ(host.seen.size(), 3u);
    EXPECT_EQ(host.seen[0].program, "/usr/bin/lipo");
    EXPECT_EQ(host.seen[0].arguments, (std::vector<std::string>{"-archs", root + "/Contents/MacOS/vesk"}));
    // Only the executable's lipo call has clean_environment set.
    EXPECT_TRUE(host.seen[0].clean_environment);
    EXPECT_EQ(host.seen[1].arguments, (std::vector<std::string>{"-archs", root + "/" + LIBRARY}));
    EXPECT_FALSE(host.seen[1].clean_environment);
    EXPECT_EQ(host.seen[2].program, "/usr/bin/otool");
    EXPECT_EQ(host.seen[2].arguments, (std::vector<std::string>{"-arch", "all", "-l", root + "/" + LIBRARY}));
    EXPECT_FALSE(host.seen[2].clean_environment);
}

TEST(PayloadSources, AsksGitPlainlyAndTrimsTheTree) {
    Value document = manifest();
    document["owners"][2]["source_commit"] = std::string(40, 'c');
    document["owners"][2]["source_tree"] = std::string(40, 'd');
    testing::ScriptedHost host;
    // merge-base answers with empty success. rev-parse answers the tree padded with a space and a
    // newline, which must be trimmed to match: d for owner 08's commit of c, and a for the rest.
    host.on("git", std::nullopt, [](const Invocation& invocation) -> Result<std::string> {
        if (invocation.arguments[2] == "merge-base") return std::string();
        const bool third = invocation.arguments[4].starts_with('c');
        return " " + std::string(40, third ? 'd' : 'a') + "\n";
    });
    ASSERT_EQ(outcome(read_document(document).verify_sources(host, "/checkout")), "success");
    // Four owners times two calls each: rev-parse of the tree, then merge-base against HEAD.
    ASSERT_EQ(host.recorded().size(), 8u);
    // Indexes 4 and 5 are the third owner's pair, in that order.
    EXPECT_EQ(host.commands()[4], "git -C /checkout rev-parse --verify " + std::string(40, 'c') + "^{tree}");
    EXPECT_EQ(host.commands()[5], "git -C /checkout merge-base --is-ancestor " + std::string(40, 'c') + " HEAD");
    for (const Invocation& invocation : host.recorded()) {
        // Plain invocations: inherited environment, stderr not captured and no added variables.
        EXPECT_FALSE(invocation.clean_environment);
        EXPECT_FALSE(invocation.capture_stderr);
        EXPECT_TRUE(invocation.environment.empty());
    }
}

}  // namespace
}  // namespace package::macos::replacement::payload_manifest
