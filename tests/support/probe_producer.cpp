/*
 * Builds a probe producer directory for an Inventory: fixture archive, header and metadata, locale
 * files, generated evidence JSON, and a toolchain tree with an extractor, a stub clang and SDK
 * settings. The descriptor seals each file by relative path, SHA-256 and size, and the reference
 * holds the descriptor path plus, after rewrite, the descriptor's hash. prepared_probe builds such
 * a producer and prepares a probe input from its reference. rewrite is the step that keeps the
 * descriptor file and its pinned hash in step, so later document edits must go through it.
 */
#include "tests/support/probe_producer.hpp"

#include <filesystem>

#include "formats/digest.hpp"
#include "packaging/macos/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::testing {

namespace probe = macos::app_intents_payload::probe;
namespace fs = std::filesystem;

namespace {

const std::string FIXTURES = std::string(VESK_SOURCE_DIR) + "/simulated-mac/fixtures/app-intents/";

// Reads from the fixtures tree and creates the target's parent directories first.
void copy_fixture(const std::string& from, const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    write_file(to, read_file(FIXTURES + from));
}

// Two-space indentation plus a trailing newline; rewrite hashes exactly these bytes.
std::string json_text(const Value& value) { return value.dump(2) + "\n"; }

// Four keys get fixed documents; any other key gets a placeholder naming the key and the stage.
Value evidence_document(Inventory inventory, std::string_view key, const std::string& directory) {
    const auto& pin = probe::pins(inventory);
    if (key == "production_receipt") {
        Value resources = Value::array();
        // Each locale file is read and hashed here, so it must already be in directory;
        // make_probe_producer copies them before writing evidence.
        for (std::string_view name : probe::LOCALE_FILES) {
            const Value record = sealed_record(directory, std::string(name));
            resources.push_back({{"destination", "Contents/Resources/" + std::string(name)},
                                 {"sha256", record["sha256"]},
                                 {"size", record["bytes"]}});
        }
        return {{"source_commit", pin.source_commit},
                {"source_tree", pin.source_tree},
                {"source_repository", settings::PRODUCER_SOURCE_REPOSITORY},
                {"source_clean", true},
                {"production_environment_test_flag_absent", true},
                {"stage", "production-static-library-and-library-metadata"},
                {"architectures", {{{"architecture", "arm64"}, {"archive", {{"sha256", pin.archive_sha256}}}}}},
                {"resources", resources}};
    }
    if (key == "build_command")
        return {{"argv", {"swift", "build", "--product", "VeskIntentsBridge", "--triple", "arm64-apple-macosx14.0",
                          "--configuration", "release"}},
                {"environment", {{"DEVELOPER_DIR", "/Applications/Xcode.app/Contents/Developer"}}}};
    if (key == "extraction_command")
        return {{"argv", {"appintentsmetadataprocessor", "--module-name", "VeskIntentsBridge", "--static-metadata-file-list",
                          "static.list"}},
                {"stage", "standalone-production-static-library"}};
    if (key == "extraction_exit") return {{"exit_code", 0}};
    return {{"evidence", key}, {"stage", probe::name(inventory)}};
}

}  // namespace

ScriptedHost archive_lipo(const std::string& architectures) {
    ScriptedHost host;
    // The lipo handler ignores the invocation and answers the given architectures followed by a
    // newline.
    host.on("/usr/bin/lipo", std::nullopt, [architectures](const Invocation&) -> Result<std::string> { return architectures + "\n"; });
    return host;
}

// The file at directory/relative must exist; the record stores only the relative path, with bytes
// as its size.
Value sealed_record(const std::string& directory, const std::string& relative) {
    const std::string bytes = read_file(directory + "/" + relative);
    return {{"path", relative}, {"sha256", formats::digest::sha256_hex(bytes)}, {"bytes", bytes.size()}};
}

macos::Result<macos::app_intents_payload::probe::Prepared> prepared_probe(const std::string& root, Inventory inventory,
                                                                          macos::Host& host) {
    // Each call builds a fresh producer under root, overwriting earlier copies, with the work
    // directory beside the producer.
    const ProbeProducer producer = make_probe_producer(root, inventory);
    const std::string work = producer.root + "/probe-work";
    fs::create_directories(work);
    const auto input = probe::Input::read(producer.reference);
    // Read errors are passed on as the error; prepare's own result is returned unchanged.
    if (!input) return std::unexpected(input.error());
    return input->prepare(host, work);
}

// identifier, commit and tree are inserted without XML escaping, so they must not contain markup
// characters.
std::string probe_app_info_plist(std::string_view identifier, const std::string& commit, const std::string& tree) {
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
           "\t<key>CFBundleExecutable</key>\n\t<string>vesk</string>\n"
           "\t<key>CFBundleIdentifier</key>\n\t<string>" +
           std::string(identifier) +
           "</string>\n\t<key>CFBundlePackageType</key>\n\t<string>APPL</string>\n"
           "\t<key>VeskSourceCommit</key>\n\t<string>" +
           commit + "</string>\n\t<key>VeskSourceTree</key>\n\t<string>" + tree + "</string>\n</dict>\n</plist>\n";
}

// Hashes the executable's current bytes, so it must run after the executable is written.
Value probe_release_receipt(const Value& final_extraction, const std::string& executable, const std::string& commit,
                            const std::string& tree) {
    return {{"app_intents_probe_final", final_extraction},
            {"executable_sha256", formats::digest::sha256_hex(read_file(executable))},
            {"source_commit", commit},
            {"source_tree", tree},
            {"bundle_id", settings::STORE_APP_IDENTIFIER}};
}

// The hash is of exactly the bytes written, so a document changed without rewrite no longer
// matches reference.
void ProbeProducer::rewrite(const Value& changed) {
    document = changed;
    const std::string bytes = json_text(changed);
    write_file(descriptor, bytes);
    reference["descriptor_sha256"] = formats::digest::sha256_hex(bytes);
}

ProbeProducer make_probe_producer(const std::string& root, Inventory inventory, const std::function<void(Value&)>& adjust) {
    ProbeProducer producer;
    producer.root = macos::canonical(root).value();
    producer.directory = producer.root + "/producer";
    const std::string stage(probe::name(inventory));
    const std::string& dir = producer.directory;
    copy_fixture(stage + "/libVeskIntentsBridge.a", dir + "/libVeskIntentsBridge.a");
    copy_fixture("VeskIntentsBridge.h", dir + "/include/VeskIntentsBridge.h");
    copy_fixture(stage + "/version.json", dir + "/Metadata.appintents/version.json");
    copy_fixture(stage + "/extract.actionsdata", dir + "/Metadata.appintents/extract.actionsdata");
    for (std::string_view name : probe::LOCALE_FILES) {
        const std::string file(name);
        // AppShortcuts strings are shared by every stage and copied from the fixture root; other
        // locale files come from the stage's directory.
        copy_fixture(file.find("AppShortcuts") != std::string::npos ? file : stage + "/" + file, dir + "/" + file);
    }
    fs::create_directories(dir + "/evidence");
    Value evidence = Value::object();
    // Evidence is written after the locale files exist, since the production receipt hashes them;
    // each file is then sealed by its relative path.
    for (std::string_view key : probe::evidence_keys(inventory)) {
        const std::string relative = "evidence/" + std::string(key) + ".json";
        write_file(dir + "/" + relative, json_text(evidence_document(inventory, key, dir)));
        evidence[std::string(key)] = sealed_record(dir, relative);
    }

    const std::string developer = producer.root + "/Xcode.app/Contents/Developer";
    const std::string bin = developer + "/Toolchains/XcodeDefault.xctoolchain/usr/bin";
    fs::create_directories(bin);
    producer.extractor = bin + "/appintentsmetadataprocessor";
    producer.linker = bin + "/clang";
    // The extractor is copied from the fixtures with mode 0755, while clang is only a script; the
    // descriptor pins both hashes.
    write_file(producer.extractor, read_file(FIXTURES + "appintentsmetadataprocessor"), 0755);
    write_script(producer.linker, "# stands in for the toolchain's clang\nexit 0\n");
    producer.sdk = developer + "/Platforms/MacOSX.platform/Developer/SDKs/MacOSX27.0.sdk";
    fs::create_directories(producer.sdk);
    // The settings text is written and hashed from the same string, so the pinned hash matches the
    // file.
    const std::string sdk_settings =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n\t<key>CanonicalName</key>\n"
        "\t<string>macosx27.0</string>\n\t<key>Version</key>\n\t<string>27.0</string>\n</dict>\n</plist>\n";
    write_file(producer.sdk + "/SDKSettings.plist", sdk_settings);

    const auto& pin = probe::pins(inventory);
    Value resources = Value::object();
    for (std::string_view name : probe::LOCALE_FILES) resources[std::string(name)] = sealed_record(dir, std::string(name));
    // new_chat_probe uses schema version 1 and no inventory key; other inventories use 2 and name
    // their stage, and the reference gets the same key.
    Value document = {
        {"schema_version", inventory == Inventory::new_chat_probe ? 1 : 2},
        {"stage", "static_producer"},
        {"module", "VeskIntentsBridge"},
        {"minimum_macos", "14.0"},
        {"architecture", "arm64"},
        {"external_source", {{"commit", pin.source_commit}, {"tree", pin.source_tree}, {"clean", true}}},
        {"archive", sealed_record(dir, "libVeskIntentsBridge.a")},
        {"abi_header", sealed_record(dir, "include/VeskIntentsBridge.h")},
        {"metadata_version", sealed_record(dir, "Metadata.appintents/version.json")},
        {"static_metadata", sealed_record(dir, "Metadata.appintents/extract.actionsdata")},
        {"extractor",
         {{"path", producer.extractor},
          {"sha256", formats::digest::sha256_hex(read_file(producer.extractor))},
          {"version", "27A266a"},
          {"sdk_root", producer.sdk},
          {"sdk_settings_sha256", formats::digest::sha256_hex(sdk_settings)},
          {"linker_sha256", formats::digest::sha256_hex(read_file(producer.linker))}}},
        {"resources", resources},
        {"evidence", evidence},
    };
    if (inventory != Inventory::new_chat_probe) document["inventory"] = stage;
    // adjust runs before the descriptor is written, so its changes are covered by the pinned hash,
    // but the sealed files' hashes are already taken.
    if (adjust) adjust(document);

    producer.descriptor = dir + "/descriptor.json";
    producer.reference = {{"descriptor_path", producer.descriptor}};
    if (inventory != Inventory::new_chat_probe) producer.reference["inventory"] = stage;
    producer.rewrite(document);
    return producer;
}

}  // namespace package::testing
