#pragma once
// A complete Zadar producer made on the spot: its output directory with the 44 inventoried files
// (three real arm64 Mach-O helpers with mode 0755, 41 catalog files with mode 0644), the build
// log, the helper and native source checkouts as git repositories, and the producer manifest.
// The simulated settings pin exactly this producer.
#include <string>
#include <string_view>

#include "formats/json.hpp"

namespace package::testing {

struct ZadarProducer {
    std::string directory;    // holds everything below
    std::string source_root;  // the output: files under their bundle-relative paths
    std::string build_log;
    std::string helper_source;
    std::string native_source;
    std::string manifest_path;
    formats::json::Value manifest;  // as last written

    // The inventory as the producer writes it: every file with its digest, in catalog order.
    formats::json::Value inventory() const { return manifest.at("inventory"); }
    // Writes the manifest (replacing the file) and returns the reference to it.
    formats::json::Value write(const formats::json::Value& manifest);
    // The reference to the manifest as last written.
    formats::json::Value reference() const;
};

// Makes the producer in `directory`, which must exist.
ZadarProducer make_zadar_producer(const std::string& directory);

// The bytes of a catalog file of the fixture producer (bundle-relative path).
std::string zadar_catalog_bytes(std::string_view path);

// The pinned source files of the two checkouts.
std::string zadar_package_resolved();

}  // namespace package::testing
