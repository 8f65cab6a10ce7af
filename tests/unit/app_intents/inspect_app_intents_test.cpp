/*
 * Tests the App Intents diagnostic inspection. This covers the grammar of the recorded extraction
 * command line, the check that observed paths are absolute, ICU case folding, and
 * `inspect_request`. That function reads a request, verifies the pins, descriptor document,
 * receipt and sealed files, asks lipo through a ScriptedHost for the archive's slices and returns
 * a report. The parameterised Diagnostic suite builds a valid fixture with make_intents_descriptor
 * plus one change and expects the first refusal that change reaches; the empty change is the
 * passing baseline. The report tests check that a passing run still leaves the final gate closed,
 * and that the request is re-verified after the host command.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>

#include <climits>
#include <cstdint>
#include <filesystem>

#include "formats/digest.hpp"
#include "packaging/macos/app_intents/inspect.hpp"
#include "tests/support/intents_descriptor.hpp"
#include "tests/support/probe_producer.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/outcome.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::app_intents_payload {
namespace {

using package::testing::outcome;

using package::testing::IntentsDescriptor;
using package::testing::make_intents_descriptor;
using package::testing::ScriptedHost;
using package::testing::TempDir;

// A value must be non-empty and must not be another flag such as --sdk-root, yet "-" and "-x" are
// accepted as values. The linked binary may appear once, even with the same value. List flags
// accept distinct values but not the same value twice, single inputs refuse any repeat, and bare
// flags refuse a second use.
TEST(ArgumentGrammar, ParsesTheSeventeenFlags) {
    struct Case {
        std::vector<std::string_view> texts;
        std::string expected;
    } cases[] = {
        {{}, "success"},
        {{"--output"}, "App Intents extraction argument has no value"},
        {{"--output", "--sdk-root"}, "App Intents extraction argument has no value"},
        {{"--output", ""}, "App Intents extraction argument has no value"},
        {{"--output", "-"}, "success"},
        {{"--output", "-x"}, "success"},
        {{"--verbose"}, "App Intents extraction contains an unsupported argument"},
        {{"/stray/value"}, "App Intents extraction contains an unsupported argument"},
        {{"--binary-file", "/a", "--binary-file", "/b"}, "App Intents extraction repeats its linked binary"},
        {{"--binary-file", "/a", "--binary-file", "/a"}, "App Intents extraction repeats its linked binary"},
        {{"--source-file-list", "/a", "--source-file-list", "/a"}, "App Intents extraction repeats an input"},
        {{"--source-file-list", "/a", "--source-file-list", "/b"}, "success"},
        {{"--compile-time-extraction", "--compile-time-extraction"}, "App Intents extraction contains a repeated flag"},
        {{"--target-triple", "arm64-apple-macosx14.0", "--target-triple", "arm64-apple-macosx14.0"}, "App Intents extraction repeats an input"},
        {{"--module-name", "A", "--module-name", "B"}, "App Intents extraction repeats an input"},
    };
    for (const auto& c : cases) {
        std::string joined;
        // The tokens are joined only to label a failing case.
        for (auto t : c.texts) joined += std::string(t) + " ";
        EXPECT_EQ(outcome(arguments(c.texts)), c.expected) << joined;
    }
    // The parse sorts tokens into list values, single values, bare flags and the set of target
    // triples.
    const std::vector<std::string_view> texts = {"--source-file-list", "/a", "--source-file-list", "/b", "--output", "-",
                                                 "--deployment-aware-processing", "--target-triple", "x"};
    const Arguments parsed = arguments(texts).value();
    EXPECT_EQ(parsed.lists.at("--source-file-list"), (std::set<std::string_view>{"/a", "/b"}));
    EXPECT_EQ(parsed.values.at("--output"), "-");
    EXPECT_EQ(parsed.flags, (std::set<std::string_view>{"--deployment-aware-processing"}));
    EXPECT_EQ(parsed.targets, (std::set<std::string_view>{"x"}));
}

TEST(ObservedPaths, MustBeAbsolute) {
    // A relative --output fails with the extraction-path message, while a relative compiler input
    // gets the compiler-path message. The triple and module name are not paths and pass.
    Arguments relative_output;
    relative_output.values["--output"] = "Metadata";
    EXPECT_EQ(outcome(observed_paths(relative_output)), "App Intents observed extraction paths must be absolute");
    Arguments relative_input;
    relative_input.lists["--stringsdata-file"] = {"a.stringsdata"};
    EXPECT_EQ(outcome(observed_paths(relative_input)), "App Intents observed compiler paths must be absolute");
    Arguments triple;
    triple.targets = {"arm64-apple-macosx14.0"};
    triple.values["--module-name"] = "VeskIntentsBridge";
    EXPECT_TRUE(observed_paths(triple));
}

TEST(Lowercase, FoldsUnicodeThroughIcu) {
    // ASCII, accented Latin, Greek and text with digits and hyphens all fold without error.
    EXPECT_EQ(lowercase("A.strings").value(), "a.strings");
    EXPECT_EQ(lowercase("\xc3\x89T\xc3\x89").value(), "\xc3\xa9t\xc3\xa9");  // ÉTÉ
    EXPECT_EQ(lowercase("\xce\xa3").value(), "\xcf\x83");                    // Σ
    EXPECT_EQ(lowercase("es-419.lproj").value(), "es-419.lproj");
}

TEST(Lowercase, TextTheCaseMappingCannotTakeFailsInsteadOfStayingAsItIs) {
    // Reserved, never touched: a text longer than ICU's lengths reach must be refused unread.
    const std::size_t size = std::size_t{1} << 31;
    void* reserved = mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(reserved, MAP_FAILED);
    const std::string_view huge(static_cast<const char*>(reserved), size);
    EXPECT_EQ(outcome(lowercase(huge)), "App Intents resource destination cannot be compared without regard to case");
    // INT32_MAX / 3 bytes, far below 2^31, is refused as well, so the accepted length lies at or
    // below that size.
    EXPECT_EQ(outcome(lowercase(huge.substr(0, INT32_MAX / 3))),
              "App Intents resource destination cannot be compared without regard to case");
    munmap(reserved, size);
}

using Change = std::function<void(IntentsDescriptor&)>;

// `change` alters one aspect of an otherwise valid fixture, and `expected` is the outcome text.
// `native_parity` selects the native-parity fixture, and `lipo` is the architecture text the
// scripted lipo reports.
struct DiagnosticCase {
    std::string name;
    Change change;
    std::string expected;
    bool native_parity = false;
    std::string lipo = "arm64";
};

// Lets gtest print a case by its name, since the `change` function cannot be printed.
void PrintTo(const DiagnosticCase& c, std::ostream* out) { *out << c.name; }

class Diagnostic : public ::testing::TestWithParam<DiagnosticCase> {};

// Each instance builds a fresh fixture in its own directory, so changes never leak between cases.
TEST_P(Diagnostic, VerifiesEverySealedInput) {
    const auto& c = GetParam();
    TempDir dir;
    const IntentsDescriptor d = make_intents_descriptor(dir.path(), c.native_parity, c.change);
    ScriptedHost host = package::testing::archive_lipo(c.lipo);
    EXPECT_EQ(outcome(inspect_request(host, d.request)), c.expected);
}

TEST(DiagnosticRequest, APathThatIsNotUtf8IsRefusedBeforeAnyCheck) {
    TempDir dir;
    const IntentsDescriptor d = make_intents_descriptor(dir.path());
    // A valid request that only its path disqualifies: JSON cannot carry the path in the report.
    const std::string request = dir / "request-\xff.json";
    std::filesystem::copy_file(d.request, request);
    ScriptedHost host = package::testing::archive_lipo("arm64");
    EXPECT_EQ(outcome(inspect_request(host, request)), "App Intents diagnostic request path must be UTF-8");
    // No recorded host command shows the path is refused before lipo or any other check runs.
    EXPECT_TRUE(host.recorded().empty());
}

// Gives the recorded argument array by reference, so cases can edit it in place.
Value& argv(IntentsDescriptor& d) { return d.receipt["invocation"]["arguments"]; }

// Replaces the value that follows `flag` in the recorded command line.
void set_argument(IntentsDescriptor& d, const std::string& flag, const std::string& value) {
    // Replaces the value after every occurrence of `flag`. A flag in last position has no value
    // and is left alone, and an absent flag changes nothing.
    auto& list = argv(d);
    for (std::size_t i = 0; i + 1 < list.size(); ++i)
        if (list[i] == flag) list[i + 1] = value;
}

// Some fields must agree between the document and the receipt. Changing both alike keeps that
// agreement, so the targeted check is the one that fails.
void both(IntentsDescriptor& d, const std::function<void(Value&)>& change) {
    change(d.document);
    change(d.receipt);
}

// Messages shared by several cases below.
const std::string PINS = "App Intents requires independently approved exact input pins";
const std::string RECEIPT = "App Intents extraction receipt is failed, skipped or mismatched";
const std::string EXTRACTOR = "App Intents extractor differs from the independently pinned tool";
const std::string DESTINATION = "App Intents resource destination is unowned or duplicated";

// Each message is the first refusal the change reaches, so these cases also pin the order of
// checks in inspect_request. For example, NativeParityWithOneAction passes the stage name and
// fails on the inventory that stage demands.
INSTANTIATE_TEST_SUITE_P(
    Checks, Diagnostic,
    ::testing::Values(
        DiagnosticCase{"Report", [](IntentsDescriptor&) {}, "success"},
        DiagnosticCase{"NativeParity", [](IntentsDescriptor&) {}, "success", true},
        DiagnosticCase{"RequestSchema", [](IntentsDescriptor& d) { d.pins["schema_version"] = 2; }, "Unsupported App Intents diagnostic request"},
        DiagnosticCase{"RequestScope", [](IntentsDescriptor& d) { d.pins["scope"] = "x86_64"; }, "Unsupported App Intents diagnostic architecture scope"},
        DiagnosticCase{"RequestExtraKey", [](IntentsDescriptor& d) { d.pins["note"] = "x"; }, "App Intents record has missing or unknown fields"},
        DiagnosticCase{"NotApproved", [](IntentsDescriptor& d) { d.pins["external_source_approved"] = false; }, PINS},
        DiagnosticCase{"ApprovedAsText", [](IntentsDescriptor& d) { d.pins["external_source_approved"] = "true"; }, PINS},
        DiagnosticCase{"PinUpperCase", [](IntentsDescriptor& d) { d.pins["main_commit"] = std::string(40, 'A'); }, PINS},
        DiagnosticCase{"PinShort", [](IntentsDescriptor& d) { d.pins["main_tree"] = std::string(39, 'b'); }, PINS},
        DiagnosticCase{"PinZeros", [](IntentsDescriptor& d) { d.pins["extractor_sha256"] = std::string(64, '0'); }, PINS},
        DiagnosticCase{"LongVersion", [](IntentsDescriptor& d) { d.pins["extractor_version"] = std::string(257, 'v'); }, PINS},
        DiagnosticCase{"DescriptorRelative", [](IntentsDescriptor& d) { d.pins["descriptor_path"] = "bridge/descriptor.json"; },
                       "App Intents descriptor must have a canonical absolute path"},
        DiagnosticCase{"IdentityBundle", [](IntentsDescriptor& d) { d.pins["bundle_identifier"] = "app.vesk.mac.debug"; },
                       "App Intents module, ABI, identity or deployment differs"},
        DiagnosticCase{"IdentityAbiFloat", [](IntentsDescriptor& d) { d.document["abi_version"] = 1.0; },
                       "App Intents module, ABI, identity or deployment differs"},
        DiagnosticCase{"MainSource", [](IntentsDescriptor& d) { d.pins["main_tree"] = std::string(40, 'e'); },
                       "App Intents source differs from its approved clean source"},
        DiagnosticCase{"Architectures", [](IntentsDescriptor& d) { d.document["architectures"] = {"arm64", "x86_64"}; },
                       "App Intents inventory differs from its exact stage"},
        DiagnosticCase{"UnknownStage", [](IntentsDescriptor& d) { both(d, [](Value& v) { v["stage"] = "native_intents_probe"; }); },
                       "Unknown App Intents inventory stage"},
        DiagnosticCase{"NativeParityWithOneAction", [](IntentsDescriptor& d) { both(d, [](Value& v) { v["stage"] = "native_parity"; }); },
                       "App Intents inventory differs from its exact stage"},
        DiagnosticCase{"TwoAutomaticShortcuts", [](IntentsDescriptor& d) { both(d, [](Value& v) { v["inventory"]["provider"]["automatic_shortcuts"] = 2; }); },
                       "App Intents requires exactly the Zur Odoz provider entry"},
        DiagnosticCase{"ArchiveName",
                       [](IntentsDescriptor& d) {
                           // The archive file and its document path are renamed together, so the
                           // file still exists and only its name is refused.
                           std::filesystem::rename(d.directory + "/lib/libVeskIntentsBridge.a", d.directory + "/lib/libBridge.a");
                           d.document["archive"]["path"] = "lib/libBridge.a";
                       },
                       "App Intents static archive, ABI or extractor receipt is unqualified"},
        DiagnosticCase{"EnLprojItself", [](IntentsDescriptor& d) { d.document["resources"][2]["destination"] = "Contents/Resources/en.lproj"; }, DESTINATION},
        DiagnosticCase{"OtherLanguage", [](IntentsDescriptor& d) { d.document["resources"][2]["destination"] = "Contents/Resources/fr.lproj/AppShortcuts.strings"; }, DESTINATION},
        DiagnosticCase{"OutsideTheThree", [](IntentsDescriptor& d) { d.document["resources"][2]["destination"] = "Contents/MacOS/vesk"; }, DESTINATION},
        DiagnosticCase{"CaseDuplicate",
                       [](IntentsDescriptor& d) { d.document["resources"][3]["destination"] = "Contents/Resources/en.lproj/appshortcuts.STRINGS"; },
                       DESTINATION},
        DiagnosticCase{"FileAndDirectory",
                       [](IntentsDescriptor& d) {
                           // This puts resource 1 beneath extract.actionsdata, so one destination
                           // is used both as a file and as a parent directory.
                           d.document["resources"][1]["destination"] = "Contents/Resources/Metadata.appintents/extract.actionsdata/version.json";
                       },
                       "App Intents resource destinations collide as file and directory"},
        DiagnosticCase{"Es419Missing",
                       [](IntentsDescriptor& d) { d.document["resources"][3]["destination"] = "Contents/Resources/en.lproj/Other.strings"; },
                       "App Intents metadata or required locale is missing"},
        DiagnosticCase{"SharedSource", [](IntentsDescriptor& d) { d.document["resources"][3]["file"] = d.document["resources"][2]["file"]; },
                       "App Intents resource has duplicate source ownership"},
        DiagnosticCase{"NoResources", [](IntentsDescriptor& d) { d.document["resources"] = Value::array(); },
                       "App Intents resources are missing or excessive"},
        DiagnosticCase{"ReceiptResourcesReordered",
                       [](IntentsDescriptor& d) { std::swap(d.receipt["resources"][0], d.receipt["resources"][1]); }, RECEIPT},
        DiagnosticCase{"ReceiptFailed", [](IntentsDescriptor& d) { d.receipt["exit_code"] = 1; }, RECEIPT},
        DiagnosticCase{"ReceiptSkipped", [](IntentsDescriptor& d) { d.receipt["skipped"] = true; }, RECEIPT},
        DiagnosticCase{"ExtractorRenamed",
                       [](IntentsDescriptor& d) {
                           // The copy has identical bytes under a path that differs in its last
                           // character. The refusal shows the extractor is pinned by path as well
                           // as content.
                           const std::string renamed = d.extractor.substr(0, d.extractor.size() - 1) + "x";
                           std::filesystem::copy_file(d.extractor, renamed);
                           d.receipt["tool"]["path"] = renamed;
                       },
                       EXTRACTOR},
        DiagnosticCase{"ExtractorVersion", [](IntentsDescriptor& d) { d.receipt["tool"]["version"] = "27A267"; }, EXTRACTOR},
        DiagnosticCase{"BareXcrun", [](IntentsDescriptor& d) { d.receipt["invocation"]["program"] = "xcrun"; },
                       "App Intents extraction receipt does not bind xcrun metadata extraction"},
        DiagnosticCase{"NoConstValues",
                       [](IntentsDescriptor& d) {
                           // The flag and the value after it are removed together, leaving the
                           // command without its const-values input.
                           auto& list = argv(d);
                           for (std::size_t i = 0; i < list.size(); ++i)
                               if (list[i] == "--swift-const-vals-list") list.erase(list.begin() + i, list.begin() + i + 2);
                       },
                       "App Intents extraction inputs are incomplete"},
        DiagnosticCase{"OtherModule", [](IntentsDescriptor& d) { set_argument(d, "--module-name", "Other"); }, "App Intents extraction target identity changed"},
        DiagnosticCase{"OtherToolchain", [](IntentsDescriptor& d) { set_argument(d, "--toolchain-dir", "/Library/Developer/Toolchains/x"); },
                       "App Intents receipt toolchain differs from its extractor"},
        DiagnosticCase{"UniversalTriplesForArm64",
                       [](IntentsDescriptor& d) { argv(d).insert(argv(d).end(), {"--target-triple", "x86_64-apple-macosx14.0"}); },
                       "App Intents extraction target triples differ from architecture scope"},
        DiagnosticCase{"SharedInputKinds", [](IntentsDescriptor& d) { set_argument(d, "--stringsdata-file", "/private/var/build/VeskIntentsBridge/sources.list"); },
                       "App Intents extraction shares a file between compiler input kinds"},
        DiagnosticCase{"SnapshotTwice", [](IntentsDescriptor& d) { d.receipt["compiler_inputs"][1]["observed_path"] = d.receipt["compiler_inputs"][0]["observed_path"]; },
                       "App Intents compiler snapshot does not match extraction inputs"},
        DiagnosticCase{"SnapshotSharedFile", [](IntentsDescriptor& d) { d.receipt["compiler_inputs"][1]["file"] = d.receipt["compiler_inputs"][0]["file"]; },
                       "App Intents compiler snapshots share file ownership"},
        DiagnosticCase{"SnapshotMissing", [](IntentsDescriptor& d) { d.receipt["compiler_inputs"].erase(3); },
                       "App Intents extraction is missing a compiler input snapshot"},
        DiagnosticCase{"UniversalForArm64Archive", [](IntentsDescriptor& d) {
                           // Scope, architectures and triples are all made universal, so every
                           // earlier check agrees. Only lipo's scripted "arm64" answer contradicts
                           // the scope.
                           d.pins["scope"] = "universal";
                           both(d, [](Value& v) { v["architectures"] = {"x86_64", "arm64"}; });
                           argv(d).insert(argv(d).end(), {"--target-triple", "x86_64-apple-macosx14.0"});
                       },
                       "Mach-O slices differ from the explicit architecture scope"}),
    [](const auto& info) { return info.param.name; });

// A fully valid run still reports final_ready and native discovery as false. The host runs exactly
// one command, lipo -archs on the archive.
TEST(DiagnosticReport, ProvesInputIntegrityAndKeepsTheFinalGateClosed) {
    TempDir dir;
    const IntentsDescriptor d = make_intents_descriptor(dir.path());
    ScriptedHost host = package::testing::archive_lipo();
    const Value report = inspect_request(host, d.request).value();
    EXPECT_EQ(report.size(), 11u);
    EXPECT_EQ(report["integrity"].size(), 19u);
    EXPECT_EQ(report["final_ready"], false);
    EXPECT_EQ(report["native_discovery_verified"], false);
    EXPECT_EQ(report["final_gate"], "App Intents input integrity does not qualify metadata semantics, final linkage or OS discovery");
    EXPECT_EQ(report["stage"], "new_chat_probe");
    EXPECT_EQ(report["archive"], d.directory + "/lib/libVeskIntentsBridge.a");
    // The report binds the request by the digest of its bytes as read.
    EXPECT_EQ(report["request_sha256"], formats::digest::sha256_hex(package::testing::read_file(d.request)));
    EXPECT_EQ(report["resource_paths"][2], (Value{{"destination", "Contents/Resources/en.lproj/AppShortcuts.strings"},
                                                   {"source", d.directory + "/resources/en.lproj/AppShortcuts.strings"}}));
    EXPECT_EQ(report["integrity"]["input_integrity_verified"], true);
    EXPECT_EQ(report["integrity"]["architectures"], Value({"arm64"}));
    EXPECT_EQ(report["integrity"]["resources"], d.document["resources"]);
    EXPECT_EQ(host.commands(), (std::vector<std::string>{"/usr/bin/lipo -archs " + d.directory + "/lib/libVeskIntentsBridge.a"}));
}

TEST(DiagnosticReport, RefusesARequestChangedDuringTheRun) {
    TempDir dir;
    const IntentsDescriptor d = make_intents_descriptor(dir.path());
    // The lipo query runs after the request was read: rewrite it there with the same length.
    ScriptedHost host;
    // The handler runs at the lipo query, after the request was first read, and rewrites the
    // request before returning a valid arm64 answer.
    host.on("/usr/bin/lipo", std::nullopt, [&](const Invocation&) -> Result<std::string> {
        std::string bytes = package::testing::read_file(d.request);
        // Swapping the second-to-last byte between space and newline keeps the length, so only a
        // content comparison can reveal the rewrite.
        bytes[bytes.size() - 2] = bytes[bytes.size() - 2] == ' ' ? '\n' : ' ';
        package::testing::write_file(d.request, bytes);
        return std::string("arm64\n");
    });
    EXPECT_EQ(outcome(inspect_request(host, d.request)), "App Intents diagnostic request changed during verification");
}

TEST(DiagnosticReport, RequestPathMustBeCanonicalAndAbsolute) {
    TempDir dir;
    const IntentsDescriptor d = make_intents_descriptor(dir.path());
    std::filesystem::create_symlink(d.request, dir / "link.json");
    ScriptedHost host = package::testing::archive_lipo();
    const std::string message = "App Intents diagnostic request must have a canonical absolute path";
    // A relative request path and a link to an otherwise valid request both get the same
    // canonical-path refusal.
    EXPECT_EQ(outcome(inspect_request(host, "request.json")), message);
    EXPECT_EQ(outcome(inspect_request(host, dir / "link.json")), message);
}

}  // namespace
}  // namespace package::macos::app_intents_payload
