/*
 * Checks the staging of an arm64 release probe for an App Intents payload. The flow is: prepare a
 * producer archive, bind the prepared link settings onto one exact release build command, prove
 * the linked executable with lipo, nm and the link map, then run the extractor. After that the
 * tests stage resources into a bundle and verify the signed executable and its receipt. The
 * StagedProbe fixture builds the bundle on disk and scripts a host whose answers read the
 * fixture's members at call time. Tests can therefore change one member to make a single proof
 * fail.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "formats/digest.hpp"
#include "packaging/macos/app_intents/probe.hpp"
#include "tests/support/outcome.hpp"
#include "tests/support/probe_producer.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::app_intents_payload::probe {
namespace {

namespace fs = std::filesystem;
using package::testing::outcome;
using package::testing::read_file;
using package::testing::ScriptedHost;
using package::testing::TempDir;
using package::testing::write_file;

// Fixture inputs come from the simulated-mac tree under the configured source directory. Only the
// new_chat_open_probe metadata and version files are read here.
const std::string FIXTURES = std::string(VESK_SOURCE_DIR) + "/simulated-mac/fixtures/app-intents/";
// COMMIT and TREE are fixed 40-character values. They are passed to the Info.plist and receipt
// helpers, and again to stage.
const std::string COMMIT(40, 'a');
const std::string TREE(40, 'b');

// These four symbols are reported as defined exports by the scripted nm. Bind also forces each one
// into the link with -Wl,-u; the last one appears as encoded flag 21.
const char* const ABI[] = {"_vesk_intents_submit_v1", "_vesk_intents_confirm_v1", "_vesk_intents_cancel_v1",
                           "_vesk_intents_release_result_v1"};
// Conformance symbols that must stay among the defined exports. The test removes the third one to
// make extraction refuse.
const char* const CONFORMANCES[] = {"_$s17VeskIntentsBridge08StartNewA10ChatIntentV03AppB00hG0AAMc",
                                    "_$s17VeskIntentsBridge17QuorvainShortcutsV03AppB00F17ShortcutsProviderAAMc",
                                    "_$s17VeskIntentsBridge04OpenA6IntentV03AppB00fE0AAMc"};
// Each object must appear in the final link map as archive(object). The map's archive path must be
// the prepared archive path.
const char* const OBJECTS[] = {"IntentTransport.swift.o", "NewChatIntent.swift.o", "ShortcutsProvider.swift.o", "OpenVeskIntent.swift.o"};

std::string info_plist(std::string_view identifier) { return package::testing::probe_app_info_plist(identifier, COMMIT, TREE); }

// An arm64 release probe of the second stage, a built bundle and a host that answers lipo, nm
// and the extractor as the linked executable would.
class StagedProbe : public ::testing::Test {
public:
    // Order matters here. Prepare needs the producer and the work directory, and the link map
    // needs prepared.archive and prepared.inputs. answer() comes last so the scripted host sees
    // the finished members.
    void SetUp() override {
        producer = package::testing::make_probe_producer(dir / "", Inventory::new_chat_open_probe);
        fs::create_directories(dir / "work");
        ScriptedHost qualifying = package::testing::archive_lipo();
        // archive_lipo is a separate host that only qualifies the producer archive. The test host
        // used for extraction is built later by answer().
        prepared = Input::read(producer.reference).value().prepare(qualifying, dir / "work").value();
        fs::create_directories(bundle + "/Contents/MacOS");
        write_file(executable, "linked executable", 0755);
        write_file(bundle + "/Contents/Info.plist", info_plist(settings::STORE_APP_IDENTIFIER));
        std::string map = "# Path: " + executable + "\n";
        // One map line is written per object, each naming prepared.archive. A map that names
        // another archive path fails the "map through another path" case.
        for (const char* object : OBJECTS) map += "[  1] " + prepared.archive + "(" + object + ")\n";
        write_file(prepared.inputs + "/final-link.map", map);
        for (const char* symbol : ABI) defined += std::string(symbol) + "\n";
        for (const char* symbol : CONFORMANCES) defined += std::string(symbol) + "\n";
        Value metadata = Value::parse(read_file(FIXTURES + "new_chat_open_probe/extract.actionsdata"));
        // Every action's effectiveBundleIdentifiers is rewritten to the store identifier. This
        // matches the Info.plist written above.
        for (auto& [name, action] : metadata["actions"].items()) action["effectiveBundleIdentifiers"] = {settings::STORE_APP_IDENTIFIER};
        actionsdata = metadata.dump(2);
        version_json = read_file(FIXTURES + "new_chat_open_probe/version.json");
        answer();
    }

    // The host's answers from the current state of the test's members.
    void answer() {
        // Assigning a fresh ScriptedHost drops earlier registrations. The lambdas capture this and
        // read defined, undefined, version_json and actionsdata on each call, so later edits to
        // those members take effect without calling answer() again.
        host = ScriptedHost();
        host.on("/usr/bin/lipo", std::nullopt, [](const Invocation&) -> Result<std::string> { return std::string("arm64\n"); });
        host.on("/usr/bin/nm", std::nullopt, [this](const Invocation& i) -> Result<std::string> {
            // With -gjU (external, names only, no undefined) nm gets the defined list. Any other
            // first argument gets the undefined list.
            return i.arguments[0] == "-gjU" ? defined : undefined;
        });
        host.on(producer.extractor, std::nullopt, [this](const Invocation& i) -> Result<std::string> {
            // The extractor's output directory is the argument that follows --output. The fake
            // writes version.json and extract.actionsdata there, as a real extraction would.
            const auto output = std::find(i.arguments.begin(), i.arguments.end(), "--output") + 1;
            fs::create_directories(*output + "/Metadata.appintents");
            write_file(*output + "/Metadata.appintents/version.json", version_json);
            write_file(*output + "/Metadata.appintents/extract.actionsdata", actionsdata);
            return std::string("extracted\n");
        });
    }

    // Wraps the shared receipt helper. The receipt is bound to this executable and to COMMIT and
    // TREE.
    Value receipt(const Value& final_extraction) {
        return package::testing::probe_release_receipt(final_extraction, executable, COMMIT, TREE);
    }

    TempDir dir;
    package::testing::ProbeProducer producer;
    Prepared prepared;
    // Members are initialised in declaration order. dir must be declared before bundle, and bundle
    // before executable, because each path is built from the previous one.
    const std::string bundle = dir / "Vesk.app";
    const std::string executable = bundle + "/Contents/MacOS/vesk";
    std::string defined;
    // nm's undefined list starts with one ordinary import. An ABI symbol added here must make
    // extraction refuse.
    std::string undefined = "_malloc\n";
    std::string version_json;
    std::string actionsdata;
    ScriptedHost host;
};

// The one build command bind accepts: dx bundle for a locked aarch64 release with CARGO_TARGET_DIR
// set. Each refused case in BindRefusesEveryOtherBuild changes this in exactly one way.
Invocation release_build() {
    return {"dx",
            {"bundle", "--macos", "--locked", "--bin", "vesk", "--release", "--target", "aarch64-apple-darwin"},
            {{"CARGO_TARGET_DIR", "/build"}},
            false,
            false};
}

TEST_F(StagedProbe, BindAddsTheLinkSettingsToTheIsolatedReleaseBuild) {
    const Invocation bound = prepared.bind(release_build()).value();
    EXPECT_EQ(bound.arguments, release_build().arguments);
    // Bind keeps the arguments and the caller's CARGO_TARGET_DIR first. It then appends five
    // variables: encoded flags at index 1, an emptied RUSTFLAGS, SDKROOT, DEVELOPER_DIR and the
    // aarch64 linker.
    ASSERT_EQ(bound.environment.size(), 6u);
    EXPECT_EQ(bound.environment[0], (EnvironmentPair{"CARGO_TARGET_DIR", "/build"}));
    EXPECT_EQ(bound.environment[2], (EnvironmentPair{"RUSTFLAGS", ""}));
    EXPECT_EQ(bound.environment[3], (EnvironmentPair{"SDKROOT", producer.sdk}));
    EXPECT_EQ(bound.environment[4], (EnvironmentPair{"DEVELOPER_DIR", producer.root + "/Xcode.app/Contents/Developer"}));
    EXPECT_EQ(bound.environment[5], (EnvironmentPair{"CARGO_TARGET_AARCH64_APPLE_DARWIN_LINKER", producer.linker}));
    std::vector<std::string> encoded;
    std::string flag;
    // Splits the encoded flags on the 0x1f separator. The extra separator appended to the value
    // flushes the last flag; for example "a\x1fb" becomes {"a", "b"}.
    for (char c : bound.environment[1].second + "\x1f") {
        if (c == '\x1f') encoded.push_back(std::exchange(flag, ""));
        else flag.push_back(c);
    }
    // Only the odd-indexed flags are checked by value: linker, sysroot, force_load of the archive,
    // the link map path and the last forced symbol.
    ASSERT_EQ(encoded.size(), 22u);
    EXPECT_EQ(encoded[1], "linker=" + producer.linker);
    EXPECT_EQ(encoded[3], "link-arg=-isysroot" + producer.sdk);
    EXPECT_EQ(encoded[5], "link-arg=-Wl,-force_load," + prepared.archive);
    EXPECT_EQ(encoded[7], "link-arg=-Wl,-map," + prepared.inputs + "/final-link.map");
    EXPECT_EQ(encoded[21], "link-arg=-Wl,-u,_vesk_intents_release_result_v1");
}

TEST_F(StagedProbe, BindRefusesEveryOtherBuild) {
    const auto changed = [](std::function<void(Invocation&)> change) {
        Invocation i = release_build();
        change(i);
        return i;
    };
    const auto erase = [](Invocation& i, std::string_view word) { std::erase(i.arguments, std::string(word)); };
    // Each entry changes one thing: it drops --locked or --release, switches the target, repeats
    // the target pair, adds a RUSTFLAGS entry, or swaps the program or subcommand. All must get
    // the same refusal.
    const Invocation refused[] = {
        changed([&](Invocation& i) { erase(i, "--locked"); }),
        changed([&](Invocation& i) { erase(i, "--release"); }),
        changed([](Invocation& i) { i.arguments.back() = "x86_64-apple-darwin"; }),
        changed([](Invocation& i) { i.arguments.insert(i.arguments.end(), {"--target", "aarch64-apple-darwin"}); }),
        changed([](Invocation& i) { i.environment.push_back({"RUSTFLAGS", ""}); }),
        changed([](Invocation& i) { i.program = "cargo"; }),
        changed([](Invocation& i) { i.arguments[0] = "build"; }),
    };
    for (const Invocation& invocation : refused)
        EXPECT_EQ(outcome(prepared.bind(invocation)), "Zur Odoz archive can link only into the isolated arm64 release probe");
}

// The work directory contains a comma. Because -Wl splits its argument on commas, bind refuses
// before building a flag like -Wl,-force_load,<path>.
TEST(ProbeBind, RefusesLinkPathsWithDelimiters) {
    TempDir dir;
    const auto producer = package::testing::make_probe_producer(dir.path(), Inventory::new_chat_probe);
    fs::create_directories(dir / "wo,rk");
    ScriptedHost qualifying = package::testing::archive_lipo();
    const Prepared prepared = Input::read(producer.reference).value().prepare(qualifying, dir / "wo,rk").value();
    EXPECT_EQ(outcome(prepared.bind(release_build())), "Zur Odoz link paths contain unsupported delimiters");
}

// Each case breaks one proof. An ABI symbol is also listed as undefined; cancel_v1 is renamed to
// cancel_v12, a 24-character replacement of "_vesk_intents_cancel_v1\n" that keeps a matching
// prefix; a conformance is cut off; the map names another archive; or version.json grows to 4097
// bytes. The first four are found without the extractor's output, and the last only after it.
TEST_F(StagedProbe, ExtractProvesTheLinkBeforeRunningTheExtractor) {
    const std::string abi = "Final Rust executable does not resolve the exact App Intents ABI";
    struct Case {
        std::string name;
        std::function<void(StagedProbe&)> change;
        std::string expected;
    } cases[] = {
        {"undefined too", [](StagedProbe& t) { t.undefined += "_vesk_intents_submit_v1\n"; }, abi},
        {"prefix only", [](StagedProbe& t) { t.defined.replace(t.defined.find("_vesk_intents_cancel_v1\n"), 24, "_vesk_intents_cancel_v12\n"); }, abi},
        {"conformance lost", [](StagedProbe& t) { t.defined.erase(t.defined.find("_$s17VeskIntentsBridge04Open")); },
         "Final Rust executable lost an App Intents conformance"},
        {"map through another path",
         [](StagedProbe& t) {
             write_file(t.prepared.inputs + "/final-link.map", "/elsewhere/libVeskIntentsBridge.a(IntentTransport.swift.o)\n");
         },
         "Zur Odoz final link map does not retain every producer object"},
        {"version too large", [](StagedProbe& t) { t.version_json = std::string(4097, ' '); },
         "App Intents input must be a bounded single-link regular file"},
    };
    // The cases share the fixture, so each iteration saves the members and the map file, applies
    // its change, then restores them. Each run gets its own name "check-N" from the case index,
    // because extracting twice into one name fails with File exists.
    for (const auto& c : cases) {
        const auto defined = this->defined;
        const auto undefined = this->undefined;
        const auto version = version_json;
        const std::string map = read_file(prepared.inputs + "/final-link.map");
        c.change(*this);
        EXPECT_EQ(outcome(prepared.extract(host, executable, "check-" + std::to_string(&c - cases))), c.expected) << c.name;
        this->defined = defined;
        this->undefined = undefined;
        version_json = version;
        write_file(prepared.inputs + "/final-link.map", map);
    }
}

// The extraction object has 17 fields, including 33 recorded extractor arguments, the extractor's
// output as diagnostic and the SHA-256 of the executable bytes.
TEST_F(StagedProbe, ExtractionObjectRecordsTheRunAndValidates) {
    const Extraction extraction = prepared.extract(host, executable, "after-signing").value();
    const Value& object = extraction.object;
    EXPECT_EQ(object.size(), 17u);
    EXPECT_EQ(object["binary_state"], "signed");
    EXPECT_EQ(object["arguments"].size(), 33u);
    EXPECT_EQ(object["diagnostic"], "extracted\n");
    EXPECT_EQ(object["binary_sha256"], formats::digest::sha256_hex(read_file(executable)));
    EXPECT_TRUE(validate_extraction(prepared.inventory, object, prepared.descriptor_sha256, "signed"));
    // A second extraction under the same name is refused because its directory already exists
    // (EEXIST, os error 17).
    EXPECT_EQ(outcome(prepared.extract(host, executable, "after-signing")), prepared.inputs + "/after-signing: File exists (os error 17)");
    // Only the name "before-signing" is shown here to record binary_state as before_signing.
    // "after-signing" records signed.
    EXPECT_EQ(prepared.extract(host, executable, "before-signing").value().object["binary_state"], "before_signing");

    // Each check mutates a copy of the valid object and revalidates it against the same inventory
    // and descriptor digest.
    const std::string proof = "Zur Odoz final-app extraction proof changed";
    const auto with = [&](std::function<void(Value&)> change) {
        Value changed = object;
        change(changed);
        return outcome(validate_extraction(prepared.inventory, changed, prepared.descriptor_sha256, "signed"));
    };
    EXPECT_EQ(with([](Value& v) { v["extra"] = 1; }), "App Intents record has missing or unknown fields");
    // The other checks are, in order: a 262145-character diagnostic, a mismatched binary_state and
    // an exit_code given as the floating value 0.0. All are reported as a changed proof. Extra
    // extractor arguments are reported as a changed command instead.
    EXPECT_EQ(with([](Value& v) { v["diagnostic"] = std::string(262145, 'd'); }), proof);
    EXPECT_EQ(with([](Value& v) { v["binary_state"] = "before_signing"; }), proof);
    EXPECT_EQ(with([](Value& v) { v["exit_code"] = 0.0; }), proof);
    EXPECT_EQ(with([](Value& v) { v["arguments"].insert(v["arguments"].end(), {"--module-name", "vesk"}); }),
              "Zur Odoz final-app extraction command changed");
    EXPECT_EQ(with([](Value& v) { v["arguments"].push_back("--force-metadata-output"); }), "Zur Odoz final-app extraction command changed");
}

// The second stage call runs only to print the error when the first one fails.
TEST_F(StagedProbe, StagesThenProvesTheSignedExtractionAndTheReceipt) {
    ASSERT_TRUE(prepared.stage(host, bundle, COMMIT, TREE)) << outcome(prepared.stage(host, bundle, COMMIT, TREE));
    // Each staged resource must be readable and writable only by its owner: mode 0600 with no
    // other permission bits.
    for (const char* file : {"Contents/Resources/VeskNewChatProbe.json", "Contents/Resources/en.lproj/Localizable.strings",
                             "Contents/Resources/Metadata.appintents/extract.actionsdata"}) {
        struct stat status {};
        ASSERT_EQ(::stat((bundle + "/" + file).c_str(), &status), 0) << file;
        EXPECT_EQ(status.st_mode & 0777, 0600u) << file;
    }
    // The staged declaration has 10 fields and lists 6 resources. It also embeds the extraction
    // taken before signing.
    const Value declaration = Value::parse(read_file(bundle + "/Contents/Resources/VeskNewChatProbe.json"));
    EXPECT_EQ(declaration.size(), 10u);
    EXPECT_EQ(declaration["resources"].size(), 6u);
    EXPECT_EQ(declaration["stage"], "new_chat_open_probe");

    // Signing changes the executable's bytes; the metadata extracted from it stays the same.
    write_file(executable, "signed executable", 0755);
    // verify_signed re-extracts from the re-signed executable and checks the result against the
    // sealed metadata. The metadata is unchanged, so the check passes even though the executable's
    // digest changed.
    const Value signed_extraction = prepared.verify_signed(host, bundle).value();
    EXPECT_EQ(signed_extraction["binary_state"], "signed");
    EXPECT_TRUE(verify_final_receipt(bundle, prepared.descriptor_sha256, prepared.inventory, receipt(signed_extraction)));

    const std::string unbound = "Final Zur Odoz proof is not bound to this signed Rust executable";
    // A receipt built from the declaration's pre-signing extraction does not match the signed
    // proof.
    EXPECT_EQ(outcome(verify_final_receipt(bundle, prepared.descriptor_sha256, prepared.inventory, receipt(declaration["extraction"]))),
              "Zur Odoz final-app extraction proof changed");
    Value other = receipt(signed_extraction);
    // A receipt for the debug identity, or one kept across a change to the executable bytes, is
    // refused as not bound to this executable.
    other["bundle_id"] = settings::DEBUG_APP_IDENTIFIER;
    EXPECT_EQ(outcome(verify_final_receipt(bundle, prepared.descriptor_sha256, prepared.inventory, other)), unbound);
    const Value bound = receipt(signed_extraction);
    write_file(executable, "swapped executable", 0755);
    EXPECT_EQ(outcome(verify_final_receipt(bundle, prepared.descriptor_sha256, prepared.inventory, bound)), unbound);
}

TEST_F(StagedProbe, VerifySignedRefusesMetadataThatMoved) {
    ASSERT_TRUE(prepared.stage(host, bundle, COMMIT, TREE));
    // After staging, the scripted extractor returns metadata with one extra byte, so the signed
    // extraction no longer matches what was sealed.
    actionsdata += " ";
    EXPECT_EQ(outcome(prepared.verify_signed(host, bundle)), "Signed executable extraction differs from its sealed App Intents metadata");
}

// The three refusals come from an edited localisation resource, an Info.plist with another
// identity, and a descriptor digest that differs from the sealed one. The locale file is restored
// first, so the second check sees only the identity change.
TEST_F(StagedProbe, VerifyStagedRefusesChangedBundles) {
    ASSERT_TRUE(prepared.stage(host, bundle, COMMIT, TREE));
    const std::string locale = bundle + "/Contents/Resources/en.lproj/Localizable.strings";
    const std::string original = read_file(locale);
    write_file(locale, original + " ", 0600);
    EXPECT_EQ(outcome(verify_staged(bundle, prepared.descriptor_sha256, prepared.inventory)), "Zur Odoz sealed resource changed");
    write_file(locale, original, 0600);
    write_file(bundle + "/Contents/Info.plist", info_plist(settings::DEBUG_APP_IDENTIFIER));
    EXPECT_EQ(outcome(verify_staged(bundle, prepared.descriptor_sha256, prepared.inventory)),
              "Zur Odoz payload belongs to another application source or identity");
    EXPECT_EQ(outcome(verify_staged(bundle, std::string(64, 'e'), prepared.inventory)), "Signed Zur Odoz probe declaration changed");
}

// Contents/Resources is a symlink to a directory outside the bundle. Stage must refuse, and the
// outside directory must still be empty afterwards.
TEST_F(StagedProbe, ALinkedResourcesDirectoryCreatesNothingOutsideTheBundle) {
    fs::create_directories(dir / "outside");
    fs::create_directory_symlink(dir / "outside", bundle + "/Contents/Resources");
    EXPECT_EQ(outcome(prepared.stage(host, bundle, COMMIT, TREE)), "Zur Odoz resource escaped the containing bundle");
    EXPECT_TRUE(fs::is_empty(dir / "outside"));
}

}  // namespace
}  // namespace package::macos::app_intents_payload::probe
