#pragma once
#include <span>
#include <string>
#include <string_view>

#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"

// The licence and notice texts every app bundle carries in Contents/Resources/Licenses.
namespace package::macos {

// One upstream licence text of a native component: its file name in the cache and in the
// bundle, its raw-file address at a pinned commit and its pinned SHA-256.
struct NativeLicense {
    std::string_view file_name;
    std::string_view url;
    std::string_view sha256;
};

using NativeLicenseTable = std::span<const NativeLicense>;

// The eight pinned native licence texts, in the order the bundle lists them.
NativeLicenseTable native_license_table();

// What the build hands to finalisation: the two paths it owns, and the checkout root and the
// table it borrows for the length of the build.
struct Licenses {
    std::string native_directory;  // the filled cache `native-licenses`
    std::string crate_list;        // Rust-Crates.txt in the build directory
    const std::string& root;
    NativeLicenseTable table;
};

// `package --notices`: writes Rust-Crates.txt in the build directory with cargo-about, ends it
// with the trailer that names the digest of Cargo.lock, and prints its path.
Status write_crate_licenses(Host& host, const std::string& root, const std::string& build_directory);

// Fills the cache with every row whose cached copy is missing or differs from its pin, and
// returns the cache directory. Downloads are proved later, by write_product_licenses.
Result<std::string> native_license_texts(Host& host, const std::string& cache, NativeLicenseTable table);

// Writes the bundle's licence folder, in its fixed order.
Status write_product_licenses(const std::string& bundle, const Licenses& licenses);

// Copies Rust-Crates.txt to `destination` once its last trailer names the current Cargo.lock.
Status crate_licenses(const Licenses& licenses, const std::string& destination);

}  // namespace package::macos
