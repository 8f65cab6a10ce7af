/*
 * Builds, under a canonical root, a bridge directory for intents inspection tests: fixture archive
 * and header, bundle resources, a stub extractor script below a toolchain path, text snapshots of
 * compiler inputs, and three JSON documents. make_intents_descriptor fills the document, the
 * receipt and the pins in memory, lets the caller's adjust hook change any of them, then calls
 * write. write must come last, because it seals the receipt into the document and hashes the
 * written descriptor and receipt bytes into the pins; any later edit needs another write to keep
 * them consistent.
 */
#include "tests/support/intents_descriptor.hpp"

#include <filesystem>

#include "formats/digest.hpp"
#include "packaging/macos/files.hpp"
#include "tests/support/probe_producer.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::testing {

namespace fs = std::filesystem;

namespace {

// Fixture root built from the VESK_SOURCE_DIR definition; the trailing slash lets callers append
// names directly.
const std::string FIXTURES = std::string(VESK_SOURCE_DIR) + "/simulated-mac/fixtures/app-intents/";

// Creates missing parent directories first, so callers can write anywhere below the root without
// preparing it.
void put(const std::string& path, const std::string& bytes) {
    fs::create_directories(fs::path(path).parent_path());
    write_file(path, bytes);
}

std::string sha(const std::string& bytes) { return formats::digest::sha256_hex(bytes); }

// Each string is 40 copies of one character, e.g. source('a', 'b') gives 40 'a's as commit and 40
// 'b's as tree; the pins below repeat the same strings, so both must change together.
IntentsJson source(char commit, char tree) {
    return {{"commit", std::string(40, commit)}, {"tree", std::string(40, tree)}, {"clean", true}};
}

// The non-parity inventory has one action, no queries and languages en then es-419; the parity one
// has eleven actions, two queries and the languages in the opposite order, with the same provider
// record.
IntentsJson stage_inventory(bool native_parity) {
    if (!native_parity)
        return {{"actions", {"StartNewVeskChatIntent"}},
                {"queries", IntentsJson::array()},
                {"languages", {"en", "es-419"}},
                {"provider", {{"type", "QuorvainShortcuts"}, {"intent", "StartNewVeskChatIntent"}, {"automatic_shortcuts", 1}}}};
    return {{"actions",
             {"StartNewVeskChatIntent", "AskVeskIntent", "StartVoiceConversationIntent", "ConvertUnitsIntent", "DateTimeIntent",
              "OpenVeskIntent", "ContinueLastConversationIntent", "VoiceCaptureIntent", "QuickReminderIntent",
              "QuickCalendarEventIntent", "ListTodayRemindersIntent"}},
            {"queries", {"ConversationEntity/ConversationQuery", "VeskModelEntity/VeskModelQuery"}},
            {"languages", {"es-419", "en"}},
            {"provider", {{"type", "QuorvainShortcuts"}, {"intent", "StartNewVeskChatIntent"}, {"automatic_shortcuts", 1}}}};
}

}  // namespace

// The receipt is written and sealed into the document before the document is dumped, so the
// descriptor's hash covers the receipt record, and the pins take hashes of exactly the bytes
// written.
void IntentsDescriptor::write() {
    const std::string receipt_bytes = receipt.dump(2);
    put(directory + "/extraction/receipt.json", receipt_bytes);
    document["extractor_receipt"] = sealed_record(directory, "extraction/receipt.json");
    const std::string descriptor_bytes = document.dump(2);
    put(descriptor, descriptor_bytes);
    pins["descriptor_sha256"] = sha(descriptor_bytes);
    pins["receipt_sha256"] = sha(receipt_bytes);
    put(request, pins.dump(2));
}

IntentsDescriptor make_intents_descriptor(const std::string& root, bool native_parity,
                                          const std::function<void(IntentsDescriptor&)>& adjust) {
    IntentsDescriptor d;
    // value() throws when the root cannot be canonicalised, so the root must already exist.
    d.root = macos::canonical(root).value();
    d.directory = d.root + "/bridge";
    d.descriptor = d.directory + "/descriptor.json";
    d.request = d.root + "/request.json";
    // The stage chooses the fixture subdirectory for the archive, version.json and actionsdata;
    // the header and the strings files are shared by both stages.
    const std::string stage = native_parity ? "native_intents_probe" : "new_chat_probe";
    put(d.directory + "/lib/libVeskIntentsBridge.a", read_file(FIXTURES + stage + "/libVeskIntentsBridge.a"));
    put(d.directory + "/include/VeskIntentsBridge.h", read_file(FIXTURES + "VeskIntentsBridge.h"));

    IntentsJson resources = IntentsJson::array();
    const std::pair<std::string, std::string> bundle_files[] = {
        {"Contents/Resources/Metadata.appintents/extract.actionsdata", FIXTURES + stage + "/extract.actionsdata"},
        {"Contents/Resources/Metadata.appintents/version.json", FIXTURES + stage + "/version.json"},
        {"Contents/Resources/en.lproj/AppShortcuts.strings", FIXTURES + "en.lproj/AppShortcuts.strings"},
        {"Contents/Resources/es-419.lproj/AppShortcuts.strings", FIXTURES + "es-419.lproj/AppShortcuts.strings"},
    };
    for (const auto& [destination, fixture] : bundle_files) {
        // Strips the bundle prefix and files the rest under resources/, e.g.
        // Contents/Resources/en.lproj/AppShortcuts.strings becomes
        // resources/en.lproj/AppShortcuts.strings, while the record keeps the full bundle
        // destination.
        const std::string relative = "resources/" + destination.substr(std::string("Contents/Resources/").size());
        put(d.directory + "/" + relative, read_file(fixture));
        resources.push_back({{"destination", destination}, {"file", sealed_record(d.directory, relative)}});
    }

    const std::string toolchain = d.root + "/Xcode.app/Contents/Developer/Toolchains/XcodeDefault.xctoolchain";
    d.extractor = toolchain + "/usr/bin/appintentsmetadataprocessor";
    fs::create_directories(fs::path(d.extractor).parent_path());
    // The script only exits 0; its bytes are what the receipt and the pins hash as the extractor.
    write_script(d.extractor, "# stands in for Apple's App Intents metadata extractor\nexit 0\n");

    // The compiler inputs the command line names, each snapshotted beside the descriptor.
    const std::string build = "/private/var/build/VeskIntentsBridge";
    const std::pair<std::string, std::string> inputs[] = {
        {"--binary-file", build + "/libVeskIntentsBridge.a"},
        {"--source-file-list", build + "/sources.list"},
        {"--swift-const-vals-list", build + "/const-values.list"},
        {"--stringsdata-file", build + "/VeskIntentsBridge.stringsdata"},
    };
    IntentsJson snapshots = IntentsJson::array();
    IntentsJson argv = {"appintentsmetadataprocessor", "--compile-time-extraction", "--deployment-aware-processing",
                        "--module-name", "VeskIntentsBridge", "--bundle-identifier", "app.vesk.mac", "--toolchain-dir",
                        toolchain, "--sdk-root", "/Applications/Xcode.app/Contents/Developer/Platforms/MacOSX.platform/Developer/SDKs/MacOSX.sdk",
                        "--xcode-version", "27A266a", "--platform-family", "macOS", "--deployment-target", "14.0", "--output",
                        build + "/Metadata", "--target-triple", "arm64-apple-macosx14.0"};
    // Each flag and its path are appended after the fixed arguments, so argv ends with the four
    // input pairs in table order.
    for (const auto& [flag, path] : inputs) {
        argv.push_back(flag);
        argv.push_back(path);
        const std::string relative = "extraction/inputs/" + fs::path(path).filename().string();
        put(d.directory + "/" + relative, "snapshot of " + path + "\n");
        snapshots.push_back({{"observed_path", path}, {"file", sealed_record(d.directory, relative)}});
    }

    // Reads back the files just written, so the hashes cover exactly what is on disk.
    const std::string archive = read_file(d.directory + "/lib/libVeskIntentsBridge.a");
    const std::string abi = read_file(d.directory + "/include/VeskIntentsBridge.h");
    const std::string extractor = read_file(d.extractor);
    const std::string stage_name = native_parity ? "native_parity" : "new_chat_probe";
    d.document = {
        {"schema_version", 1},
        {"module", "VeskIntentsBridge"},
        {"abi_version", 1},
        {"main_source", source('a', 'b')},
        {"external_source", source('c', 'd')},
        {"bundle_identifier", "app.vesk.mac"},
        {"minimum_macos", "14.0"},
        {"architectures", {"arm64"}},
        {"stage", stage_name},
        {"inventory", stage_inventory(native_parity)},
        {"archive", sealed_record(d.directory, "lib/libVeskIntentsBridge.a")},
        {"abi_header", sealed_record(d.directory, "include/VeskIntentsBridge.h")},
        {"resources", resources},
    };
    // The receipt starts as a copy of the document, then its sealed-file records are replaced by
    // bare hashes and the extraction details.
    d.receipt = d.document;
    for (const char* key : {"archive", "abi_header", "extractor_receipt"}) d.receipt.erase(key);
    d.receipt["archive_sha256"] = sha(archive);
    d.receipt["abi_sha256"] = sha(abi);
    d.receipt["tool"] = {{"path", d.extractor}, {"sha256", sha(extractor)}, {"version", "27A266a"}};
    d.receipt["invocation"] = {{"program", "/usr/bin/xcrun"}, {"arguments", argv}};
    d.receipt["compiler_inputs"] = snapshots;
    d.receipt["exit_code"] = 0;
    d.receipt["skipped"] = false;
    // The pins repeat the source strings and the archive, header and extractor hashes;
    // descriptor_sha256 and receipt_sha256 are added only by write.
    d.pins = {
        {"schema_version", 1},
        {"descriptor_path", d.descriptor},
        {"external_source_approved", true},
        {"archive_sha256", sha(archive)},
        {"abi_sha256", sha(abi)},
        {"main_commit", std::string(40, 'a')},
        {"main_tree", std::string(40, 'b')},
        {"external_commit", std::string(40, 'c')},
        {"external_tree", std::string(40, 'd')},
        {"extractor_sha256", sha(extractor)},
        {"extractor_version", "27A266a"},
        {"bundle_identifier", "app.vesk.mac"},
        {"scope", "arm64"},
    };
    // adjust runs after the archive, header and extractor hashes were taken but before write
    // hashes the descriptor and receipt, so changing files on disk here leaves those earlier
    // hashes stale.
    if (adjust) adjust(d);
    d.write();
    return d;
}

}  // namespace package::testing
