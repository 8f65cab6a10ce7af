#pragma once
#include <optional>
#include <string>
#include <string_view>

#include "formats/plist.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/signing/release_manifest.hpp"

// Read-back proofs of a release signature: the designated requirement, then per slice the
// identity, team, channel authority, hardened runtime, leaf certificate and entitlements.
namespace package::macos::replacement {

// The caller's scratch directory (certificate files are left in it) and the slice selection.
struct LeafOptions {
    std::string scratch;
    bool universal = false;
};

// "=anchor apple generic and certificate leaf[subject.OU] = \"TEAM\"".
std::string designated_requirement();

// The accepted authority prefixes of the channel's leaf certificate, in order.
const std::vector<std::string_view>& authority_prefixes(DistributionChannel channel);

// `entitled` is set for the app, whose identifier and entitlements are checked against the
// release contract; other signed code must carry no entitlements.
Status verify_signature(Host& host, const std::string& bundle, const Manifest& manifest, bool entitled,
                        const LeafOptions& options);

// The fields of a `codesign -dvvv` display. Runs nothing.
Status signature_details(std::string_view display, const Manifest& manifest, bool entitled);

// Removes the files an earlier extraction left under the prefix, so a stale leaf is never measured.
void remove_earlier_certificates(const std::string& prefix);

// The leaf certificate of the signature (of one slice, or of the whole file) has the SHA-1.
Status verify_leaf_slice(Host& host, const std::string& path, std::string_view sha1, const std::string& scratch,
                         std::optional<Architecture> architecture);

}  // namespace package::macos::replacement

namespace package::macos::replacement_metadata {

// The exact entitlements of the replacement app for its bundle identifier.
Result<formats::plist::Dictionary> entitlements(std::string_view bundle_identifier);

}  // namespace package::macos::replacement_metadata
