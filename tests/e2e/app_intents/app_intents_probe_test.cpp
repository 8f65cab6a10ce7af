// The probe with the real tools inside the simulated Mac: an arm64 executable linked with the
// retained producer archive and its link map (macho-kit), nm over llvm-nm, the extractor's
// stand-in and the codesign stand-in.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "formats/digest.hpp"
#include "packaging/macos/app_intents/probe.hpp"
#include "packaging/macos/host.hpp"
#include "tests/support/outcome.hpp"
#include "tests/support/probe_producer.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::app_intents_payload::probe {
namespace {

namespace fs = std::filesystem;
using package::testing::outcome;
using package::testing::read_file;
using package::testing::TempDir;
using package::testing::write_file;

// The path is built from the VESK_SOURCE_DIR compile definition. It ends in a slash, so fixture
// names can be appended directly.
const std::string FIXTURES = std::string(VESK_SOURCE_DIR) + "/simulated-mac/fixtures/app-intents/";
// COMMIT and TREE are the source identity written into Info.plist and into receipts. A receipt
// whose source_tree is set to COMMIT therefore names another source and is refused.
const std::string COMMIT = "3c1f9e4b7a2d08e6f5c4b3a29180706f5e4d3c2b";
const std::string TREE = "9a8b7c6d5e4f30211203f4e5d6c7b8a9f0e1d2c3";
// These are expected error texts. The tests compare them with equality or starts_with, so they
// must match the messages character for character.
const std::string ABI = "Final Rust executable does not resolve the exact App Intents ABI";
const std::string CONFORMANCE = "Final Rust executable lost an App Intents conformance";
const std::string OBJECTS = "Zur Odoz final link map does not retain every producer object";
const std::string UNBOUND = "Final Zur Odoz proof is not bound to this signed Rust executable";

// The conformances of the second stage and the C entry points, for executables linked without
// the archive.
const std::vector<std::string> STAGE_CONFORMANCES = {
    "_$s17VeskIntentsBridge08StartNewA10ChatIntentV03AppB00hG0AAMc",
    "_$s17VeskIntentsBridge17QuorvainShortcutsV03AppB00F17ShortcutsProviderAAMc",
    "_$s17VeskIntentsBridge04OpenA6IntentV03AppB00fE0AAMc",
};

// This builds an Info.plist for the given bundle identifier that carries the fixed COMMIT and
// TREE.
std::string info_plist(std::string_view identifier) { return package::testing::probe_app_info_plist(identifier, COMMIT, TREE); }

// make-macho options for an executable that defines exactly these symbols and takes `imports`
// from a library.
std::vector<std::string> defining(const std::vector<std::string>& symbols, const std::vector<std::string>& imports = {}) {
    std::vector<std::string> options;
    // Each symbol becomes an option pair. For example, symbols {"_a"} and imports {"_b"} give
    // "--export _a --import _b".
    for (const std::string& symbol : symbols) options.insert(options.end(), {"--export", symbol});
    for (const std::string& symbol : imports) options.insert(options.end(), {"--import", symbol});
    return options;
}

// The vector is taken by value, so appending leaves the caller's list unchanged. This lets
// STAGE_CONFORMANCES be reused across cases.
std::vector<std::string> with(std::vector<std::string> symbols, const std::vector<std::string>& more) {
    symbols.insert(symbols.end(), more.begin(), more.end());
    return symbols;
}

// A qualified second-stage producer and an app bundle whose executable force-loads the retained
// archive, with the link map in the retained inputs, as the bound release build leaves them.
class ProbeOnTheMac : public ::testing::Test {
protected:
    // This runs after VESK_RUN_INSIDE_SIMULATED_MAC, since the producer, make-macho and the tools
    // it relies on exist only inside the simulated Mac.
    void prepare() {
        // This builds the new-chat-and-open producer inside the test's temporary directory and
        // fills `prepared`.
        auto made = package::testing::prepared_probe(dir / "", Inventory::new_chat_open_probe, host);
        ASSERT_TRUE(made) << made.error().text();
        prepared = std::move(*made);
        // Force-loading links every archive object, whether referenced or not. The map goes into
        // the retained inputs, where extraction checks that each producer object appears.
        ASSERT_TRUE(package::testing::make_macho(executable, {"--force-load", prepared.archive, "--map", map()}));
        // The store identifier is the identity that staging accepts. The debug identifier is
        // written over it only in the refusal tests.
        write_file(bundle + "/Contents/Info.plist", info_plist(settings::STORE_APP_IDENTIFIER));
    }

    // The map sits in the retained inputs. Cases rewrite it there, and the loop restores it
    // afterwards.
    std::string map() const { return prepared.inputs + "/final-link.map"; }

    // What the extractor's stand-in does on its next runs ("" for its plain behaviour).
    static void behave(const std::string& mode) {
        // The simulated extractor reads its mode for later runs from this file under
        // VESK_SIMULATED_ROOT.
        const std::string file = std::string(std::getenv("VESK_SIMULATED_ROOT")) + "/app-intents/extractor-behaviour";
        // The app-intents folder may not exist yet on the first call.
        fs::create_directories(fs::path(file).parent_path());
        write_file(file, mode + "\n");
    }

    std::string run_ok(const std::string& program, const std::vector<std::string>& arguments) {
        // EXPECT_TRUE does not stop the test, so a failed run is reported and an empty string is
        // returned for the caller's checks to fail on.
        auto ran = run(host, program, arguments);
        EXPECT_TRUE(ran) << program << ": " << ran.error().text();
        return ran ? *ran : "";
    }

    // The receipt binds the signed extraction to this executable and to COMMIT and TREE.
    Value receipt(const Value& final_extraction) const {
        return package::testing::probe_release_receipt(final_extraction, executable, COMMIT, TREE);
    }

    // Members are initialised in declaration order, so dir must come before bundle and bundle
    // before executable. Each is built from the one before it.
    TempDir dir;
    Prepared prepared;
    SystemHost host;
    const std::string bundle = dir / "Vesk.app";
    const std::string executable = bundle + "/Contents/MacOS/vesk";
};

TEST_F(ProbeOnTheMac, NmAnswersAppleFormsFromTheLinkedExecutable) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    prepare();
    // -gjU lists only defined external symbols, one name per line, so each expected name is
    // searched for with its newline.
    const std::string defined = run_ok("/usr/bin/nm", {"-gjU", executable});
    for (const char* line : {"_vesk_intents_submit_v1\n", "_vesk_intents_release_result_v1\n",
                             "_$s17VeskIntentsBridge04OpenA6IntentV03AppB00fE0AAMc\n", "_main\n"})
        EXPECT_NE(defined.find(line), std::string::npos) << line << " in\n" << defined;
    // -j prints bare names, so any space would mean addresses or types were printed too.
    EXPECT_EQ(defined.find(' '), std::string::npos) << defined;
    const std::string imported = dir / "imported";
    // This executable only imports the cancel entry point, so nm must list it under -u and never
    // under -gjU.
    ASSERT_TRUE(package::testing::make_macho(imported, defining({}, {"_vesk_intents_cancel_v1"})));
    const std::string undefined = run_ok("/usr/bin/nm", {"-u", imported});
    EXPECT_NE(undefined.find("_vesk_intents_cancel_v1\n"), std::string::npos) << undefined;
    EXPECT_EQ(run_ok("/usr/bin/nm", {"-gjU", imported}).find("_vesk_intents_cancel_v1"), std::string::npos);
    // The map names each archive member as Apple's linker does.
    EXPECT_NE(read_file(map()).find(prepared.archive + "(OpenVeskIntent.swift.o)\n"), std::string::npos) << read_file(map());
}

TEST_F(ProbeOnTheMac, ExtractsFromTheLinkedExecutable) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    prepare();
    // The digest is taken before extraction, so binary_sha256 shows that the extraction recorded
    // the unsigned bytes as they were.
    const std::string digest_before = formats::digest::sha256_hex(read_file(executable));
    auto extraction = prepared.extract(host, executable, "before-signing");
    ASSERT_TRUE(extraction) << extraction.error().text();
    const Value& object = extraction->object;
    EXPECT_EQ(object["binary_state"], "before_signing");
    EXPECT_EQ(object["binary_sha256"], digest_before);
    EXPECT_EQ(object["arguments"].size(), 33u);
    // metadata_sha256 must be the digest of the exact actionsdata bytes returned alongside it.
    EXPECT_EQ(object["metadata_sha256"], formats::digest::sha256_hex(extraction->actionsdata));
    EXPECT_TRUE(validate_extraction(prepared.inventory, object, prepared.descriptor_sha256, "before_signing"));
    const Value metadata = Value::parse(extraction->actionsdata);
    EXPECT_EQ(metadata["actions"]["OpenVeskIntent"]["effectiveBundleIdentifiers"], Value::array({settings::STORE_APP_IDENTIFIER}));
    const std::string directory = prepared.inputs + "/before-signing";
    EXPECT_EQ(read_file(directory + "/static-dependencies.list"), prepared.static_metadata + "\n");
    EXPECT_TRUE(fs::exists(directory + "/output/ExtractedAppShortcutsMetadata.stringsdata"));
    // A second extraction under the same name fails on the existing directory (EEXIST), so an
    // earlier run's output is never overwritten.
    EXPECT_EQ(outcome(prepared.extract(host, executable, "before-signing")), directory + ": File exists (os error 17)");
}

TEST_F(ProbeOnTheMac, ExtractRefusesWhatTheFinalLinkOrTheExtractorLost) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    prepare();
    // The cases index into these four entry points to drop one, replace one or misname one.
    const std::vector<std::string> abi = {"_vesk_intents_submit_v1", "_vesk_intents_confirm_v1", "_vesk_intents_cancel_v1",
                                          "_vesk_intents_release_result_v1"};
    const std::string linked = dir / "linked-archive.a";
    // Linking the archive through this link makes the map name the link path, so the producer
    // objects no longer appear under the archive's own path.
    fs::create_symlink(prepared.archive, linked);
    const std::string good_map = read_file(map());
    // Each case either links a new executable from `link` or copies the bundle's one. It can also
    // set an extractor mode and change the map, and it names the expected error prefix.
    struct Case {
        std::string name;
        std::vector<std::string> link;  // make-macho options; empty: the bundle's executable
        std::string behaviour;
        std::function<void()> change;
        std::string expected;
    } cases[] = {
        {"an earlier stage's archive", {"--force-load", FIXTURES + "new_chat_probe/libVeskIntentsBridge.a"}, "", {}, CONFORMANCE},
        {"an entry point taken from a library",
         defining(with(STAGE_CONFORMANCES, {abi[1], abi[2], abi[3]}), {abi[0]}), "", {}, ABI},
        {"an entry point only as a prefix",
         defining(with(STAGE_CONFORMANCES, {abi[0], abi[1], "_vesk_intents_cancel_v12", abi[3]})), "", {}, ABI},
        {"an Intel executable", with({"--arch", "x86_64"}, defining(with(STAGE_CONFORMANCES, abi))), "", {},
         "Mach-O slices differ from the explicit architecture scope"},
        {"the archive linked through a symbolic link", {"--force-load", linked, "--map", map()}, "", {}, OBJECTS},
        {"a map without one producer object", {}, "",
         [&] {
             // erase drops the archive path and the "(" after it. For example,
             // "/x/lib.a(ShortcutsProvider.swift.o)" becomes "ShortcutsProvider.swift.o)", so that
             // object is no longer tied to the archive.
             std::string changed = good_map;
             changed.erase(changed.find(prepared.archive + "(ShortcutsProvider.swift.o)"), prepared.archive.size() + 1);
             write_file(map(), changed);
         },
         OBJECTS},
        {"a map that is not text", {}, "", [&] { write_file(map(), good_map + "\xff\n"); }, "Zur Odoz link map is not text"},
        {"another containing app", {}, "other-identity", {}, "Apple metadata declares an unexpected containing identity"},
        {"metadata beyond the pinned declaration", {}, "negative-phrase", {},
         "Apple declaration differs from the pinned producer metadata"},
        {"an oversized version.json", {}, "long-version", {}, "App Intents input must be a bounded single-link regular file"},
        {"an executable changed while extracting", {}, "touch-binary", {},
         "Rust executable changed during final App Intents extraction"},
        {"a failing extractor", {}, "fail", {}, prepared.extractor.path + ": exit status: 1"},
    };
    // The index makes each case's executable and extraction name unique. Extraction refuses a
    // directory that already exists.
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        std::string subject = executable;
        if (!c.link.empty()) {
            subject = dir / ("case-" + std::to_string(i));
            ASSERT_TRUE(package::testing::make_macho(subject, c.link)) << c.name;
        } else {
            subject = dir / ("copy-" + std::to_string(i));
            fs::copy_file(executable, subject);
        }
        if (c.change) c.change();
        behave(c.behaviour);
        // The map change and the extractor mode are both in place before extraction starts.
        const std::string result = outcome(prepared.extract(host, subject, "case-" + std::to_string(i)));
        // starts_with allows detail that the error appends after the expected text.
        EXPECT_TRUE(result.starts_with(c.expected)) << c.name << ": " << result;
        // The mode and the map are reset after every case, so no case depends on the ones before
        // it.
        behave("");
        write_file(map(), good_map);
    }
    // The bundle's own executable still passes after all of them.
    EXPECT_EQ(outcome(prepared.extract(host, executable, "after-all")), "success");
}

TEST_F(ProbeOnTheMac, StagesSignsAndProvesTheFinalReceipt) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    prepare();
    // Staging writes the declaration into the bundle, recording the unsigned executable's digest.
    auto staged = prepared.stage(host, bundle, COMMIT, TREE);
    ASSERT_TRUE(staged) << staged.error().text();
    const std::string unsigned_digest = formats::digest::sha256_hex(read_file(executable));

    // The identity "-" signs ad hoc with the hardened runtime. Signing rewrites the executable, so
    // its digest must change.
    run_ok("codesign", {"--force", "--sign", "-", "--options", "runtime", bundle});
    run_ok("codesign", {"--verify", "--deep", "--strict", bundle});
    const std::string signed_digest = formats::digest::sha256_hex(read_file(executable));
    EXPECT_NE(signed_digest, unsigned_digest);

    // The signed executable is extracted again. The result must report the signed state and the
    // signed digest.
    auto signed_extraction = prepared.verify_signed(host, bundle);
    ASSERT_TRUE(signed_extraction) << signed_extraction.error().text();
    EXPECT_EQ((*signed_extraction)["binary_state"], "signed");
    EXPECT_EQ((*signed_extraction)["binary_sha256"], signed_digest);
    const Value declaration = Value::parse(read_file(bundle + "/Contents/Resources/VeskNewChatProbe.json"));
    // The staged declaration keeps the unsigned digest while the signed extraction carries the new
    // one. The receipt must tie the two together.
    EXPECT_EQ(declaration["extraction"]["binary_sha256"], unsigned_digest);
    EXPECT_EQ(outcome(verify_final_receipt(bundle, prepared.descriptor_sha256, prepared.inventory, receipt(*signed_extraction))),
              "success");

    // Each change is undone before the next.
    const std::string swapped = dir / "swapped";
    // The extra string gives another build from the same archive. Signing it separately makes a
    // valid executable that the receipt does not name.
    ASSERT_TRUE(package::testing::make_macho(swapped, {"--force-load", prepared.archive, "--string", "another build"}));
    run_ok("codesign", {"--force", "--sign", "-", swapped});
    const std::string locale = bundle + "/Contents/Resources/en.lproj/Localizable.strings";
    const std::string info = bundle + "/Contents/Info.plist";
    const Value bound = receipt(*signed_extraction);
    struct Case {
        std::string name;
        std::string file;
        std::string bytes;
        std::function<void(Value&)> change_receipt;
        std::string expected;
    } cases[] = {
        {"a swapped executable", executable, read_file(swapped), {}, UNBOUND},
        {"a changed locale file", locale, read_file(locale) + "\"x\" = \"y\";\n", {}, "Zur Odoz sealed resource changed"},
        {"a DEBUG app", info, info_plist(settings::DEBUG_APP_IDENTIFIER), {},
         "Zur Odoz payload belongs to another application source or identity"},
        {"a receipt for the DEBUG app", "", "", [](Value& r) { r["bundle_id"] = settings::DEBUG_APP_IDENTIFIER; }, UNBOUND},
        {"a receipt of another source", "", "", [](Value& r) { r["source_tree"] = COMMIT; }, UNBOUND},
        {"a receipt of the unsigned extraction", "", "",
         [&](Value& r) { r["app_intents_probe_final"] = declaration["extraction"]; }, "Zur Odoz final-app extraction proof changed"},
    };
    // Each case writes its file or edits a copy of the receipt, checks the verification, and then
    // restores the file.
    for (const Case& c : cases) {
        const std::string original = c.file.empty() ? "" : read_file(c.file);
        // Passing the current permission bits keeps the file's mode across the rewrite.
        if (!c.file.empty()) write_file(c.file, c.bytes, static_cast<unsigned>(fs::status(c.file).permissions()));
        Value changed = bound;
        if (c.change_receipt) c.change_receipt(changed);
        EXPECT_EQ(outcome(verify_final_receipt(bundle, prepared.descriptor_sha256, prepared.inventory, changed)), c.expected)
            << c.name;
        if (!c.file.empty()) write_file(c.file, original, static_cast<unsigned>(fs::status(c.file).permissions()));
    }
    // A final success shows that every change above was undone.
    EXPECT_EQ(outcome(verify_final_receipt(bundle, prepared.descriptor_sha256, prepared.inventory, bound)), "success");
}

TEST_F(ProbeOnTheMac, SignedExtractionOfOtherBytesIsRefused) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    prepare();
    ASSERT_EQ(outcome(prepared.stage(host, bundle, COMMIT, TREE)), "success");
    // This signs without the runtime option. Only the bytes the extractor returns matter here.
    run_ok("codesign", {"--force", "--sign", "-", bundle});
    // The same declarations written compactly: valid metadata, other bytes than the staged ones.
    behave("compact");
    // The extractor is set to produce the compact form, so the metadata stays valid but its bytes
    // differ from the staged declaration.
    EXPECT_EQ(outcome(prepared.verify_signed(host, bundle)), "Signed executable extraction differs from its sealed App Intents metadata");
    // EXPECT_EQ does not abort, so this reset runs even when the check fails.
    behave("");
}

TEST_F(ProbeOnTheMac, ADebugAppCannotCarryTheProbe) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    prepare();
    // The debug identity replaces the store identity written by prepare before staging is
    // attempted.
    write_file(bundle + "/Contents/Info.plist", info_plist(settings::DEBUG_APP_IDENTIFIER));
    // Staging itself refuses the debug identity, before any signing or receipt check.
    EXPECT_EQ(outcome(prepared.stage(host, bundle, COMMIT, TREE)),
              "Zur Odoz payload belongs to another application source or identity");
}

}  // namespace
}  // namespace package::macos::app_intents_payload::probe
