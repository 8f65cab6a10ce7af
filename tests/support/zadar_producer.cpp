#include "tests/support/zadar_producer.hpp"

#include <cstdio>
#include <stdexcept>

#include "formats/digest.hpp"
#include "packaging/macos/native/turbo_payload/input.hpp"
#include "packaging/settings.hpp"
#include "tests/support/macho_fixtures.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/vesk_checkout.hpp"

namespace package::testing {

namespace {

namespace json = formats::json;
namespace turbo = macos::turbo_payload;

std::string sha256_of(const std::string& path) { return formats::digest::sha256_hex(read_file(path)); }

std::string trimmed_output(const std::string& command) {
    FILE* pipe = ::popen(command.c_str(), "r");
    if (!pipe) throw std::runtime_error("could not run " + command);
    std::string output;
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) output += buffer;
    if (::pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

std::string git_answer(const std::string& checkout, const std::string& revision) {
    return trimmed_output("git -C '" + checkout + "' rev-parse --verify '" + revision + "'");
}

// A git repository holding exactly these files, committed once.
void checkout(const std::string& directory, std::initializer_list<std::pair<std::string, std::string>> files) {
    for (const auto& [path, bytes] : files) write_file(directory + "/" + path, bytes);
    trimmed_output("git -C '" + directory + "' init -q -b main");
    commit_all(directory, "Fixture producer source");
}

const std::string PACKAGE_SWIFT =
    "// swift-tools-version:6.0\n"
    "import PackageDescription\n\n"
    "let package = Package(name: \"TurboBrackwing\", platforms: [.macOS(\"26.0\")])\n";
const std::string SUPERVISOR_SOURCE =
    "#include <unistd.h>\n\n"
    "/* Fixture supervisor: keeps the server helper alive. */\n"
    "int main(void) { return 0; }\n";
const std::string HELPER_ENTITLEMENTS =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n<dict>\n"
    "\t<key>com.apple.security.app-sandbox</key>\n\t<true/>\n"
    "\t<key>com.apple.security.inherit</key>\n\t<true/>\n"
    "</dict>\n</plist>\n";
const std::string BUILD_SCRIPT =
    "#!/bin/sh\n"
    "# Fixture recipe of the three helpers.\n"
    "set -eu\n"
    "swift build -c release --arch arm64\n";
const std::string BUILD_LOG =
    "Fixture producer build log\n"
    "Building TurboBrackwingServer, TurboBrackwingRepack, TurboBrackwingProcessSupervisor for arm64\n"
    "Build complete\n";

}  // namespace

std::string zadar_package_resolved() {
    return "{\n  \"originHash\" : \"fixture\",\n  \"pins\" : [ ],\n  \"version\" : 3\n}\n";
}

std::string zadar_catalog_bytes(std::string_view path) {
    if (path.ends_with("/Package.resolved")) return zadar_package_resolved();
    return "Zadar fixture file " + std::string(path) + "\n";
}

json::Value ZadarProducer::write(const json::Value& value) {
    manifest = value;
    write_file(manifest_path, *json::pretty(manifest));
    return reference();
}

json::Value ZadarProducer::reference() const {
    return json::Value{{"manifest", manifest_path}, {"sha256", sha256_of(manifest_path)}};
}

ZadarProducer make_zadar_producer(const std::string& directory) {
    ZadarProducer producer;
    producer.directory = directory;
    producer.source_root = directory + "/output";
    producer.build_log = directory + "/build.log";
    producer.helper_source = directory + "/helper-source";
    producer.native_source = directory + "/native-source";
    producer.manifest_path = directory + "/producer-manifest.json";

    json::Value files = json::Value::array();
    for (const turbo::Helper& helper : turbo::HELPERS) {
        const std::string macho = macho_fixture(
            {"--arch", "arm64", "--minos", std::string(helper.minimum), "--string", std::string(helper.name)});
        write_file(producer.source_root + "/" + helper.path(), read_file(macho), 0755);
    }
    for (const auto& [path, pinned] : turbo::catalog())
        write_file(producer.source_root + "/" + path, zadar_catalog_bytes(path), 0644);
    std::vector<std::string> paths;
    for (const auto& [path, pinned] : turbo::catalog()) paths.push_back(path);
    for (const turbo::Helper& helper : turbo::HELPERS) paths.push_back(helper.path());
    std::sort(paths.begin(), paths.end());
    for (const std::string& path : paths) {
        const std::string sha256 = sha256_of(producer.source_root + "/" + path);
        files.push_back({{"path", path}, {"input_sha256", sha256}, {"sha256", sha256}});
    }

    write_file(producer.build_log, BUILD_LOG);
    checkout(producer.helper_source, {{"Package.swift", PACKAGE_SWIFT}, {"Package.resolved", zadar_package_resolved()}});
    checkout(producer.native_source,
             {{"QuorvainApp/Helpers/TurboBrackwingProcessSupervisor/main.c", SUPERVISOR_SOURCE},
              {"QuorvainApp/Entitlements/TurboBrackwingHelper.entitlements", HELPER_ENTITLEMENTS},
              {"QuorvainApp/Scripts/build_turbo_brackwing_helpers.sh", BUILD_SCRIPT}});
    const std::string native = producer.native_source + "/QuorvainApp/";
    // The producer records what it was built from; the tool's pins must agree.
    const json::Value provenance = {
        {"helper_commit", git_answer(producer.helper_source, "HEAD")},
        {"helper_tree", git_answer(producer.helper_source, "HEAD^{tree}")},
        {"helper_lock_sha256", sha256_of(producer.helper_source + "/Package.resolved")},
        {"native_commit", git_answer(producer.native_source, "HEAD")},
        {"native_tree", git_answer(producer.native_source, "HEAD^{tree}")},
        {"supervisor_source_sha256", sha256_of(native + "Helpers/TurboBrackwingProcessSupervisor/main.c")},
        {"helper_entitlements_sha256", sha256_of(native + "Entitlements/TurboBrackwingHelper.entitlements")},
        {"native_recipe_sha256", sha256_of(native + "Scripts/build_turbo_brackwing_helpers.sh")},
    };
    const json::Value model = {
        {"catalog_id", "turbo-brackwing-gemma-4-26b-a4b"},
        {"embedded", false},
        {"index_sha256", std::string(settings::ZADAR_MODEL_INDEX_SHA256)},
        {"recipe", "gemma4_a4b_4bit_v1"},
        {"repository", "mlx-community/gemma-4-26b-a4b-it-4bit"},
        {"revision", std::string(settings::ZADAR_MODEL_REVISION)},
    };
    const json::Value toolchain = {
        {"swift_version", "6.2"},
        {"clang_version", "Apple clang version 17.0.0"},
        {"sdk_version", "26.0"},
        {"sdk_build", "25A354"},
        {"build_log_sha256", sha256_of(producer.build_log)},
    };
    producer.write({
        {"evidence",
         {{"build_log", producer.build_log},
          {"helper_source", producer.helper_source},
          {"native_source", producer.native_source}}},
        {"inventory",
         {{"schema_version", 1}, {"producer", provenance}, {"toolchain", toolchain}, {"model", model}, {"files", files}}},
        {"source_root", producer.source_root},
    });
    return producer;
}

}  // namespace package::testing
