#pragma once
// The Zadar helper payload inside an app bundle: its receipt, the generated resource metadata
// and aliases, the audit that proves the bundle holds exactly the staged payload, and the check
// that the architecture-scope check of a finished bundle runs.
#include <string>
#include <string_view>

#include "formats/json.hpp"
#include "formats/plist.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/native/turbo_payload/input.hpp"
#include "packaging/macos/signing/runtime_closure.hpp"

namespace package::macos::turbo_payload {

// The receipt, its provenance proved against the app's Info.plist; its inventory unexamined.
Result<formats::json::Value> read_receipt(const std::string& bundle);

// Writes the receipt as a new file (`create`) or replaces the existing one atomically.
Status write_receipt(const std::string& bundle, const formats::json::Value& receipt, bool create);

// The containing app's identifier: only the store and the debug app carry the payload.
Result<std::string> application_identity(const std::string& bundle);

// The Info.plist dictionary of a resource bundle in the app of this identity.
formats::plist::Dictionary resource_metadata(std::string_view resource_bundle, std::string_view identity);

// The code-signing identifier of a helper of the app of this identity.
std::string identifier(std::string_view identity, std::string_view helper_name);

// The audit: every inventoried file in place with its digest and mode, the generated metadata
// and aliases exactly as staged, nothing else below the Zadar directories. Returns the
// canonical paths of the helpers.
Result<PathSet> verify_inventory_with_catalog(const std::string& bundle, bool signed_helpers, const Catalog& catalog);
Result<PathSet> verify_inventory(const std::string& bundle, bool signed_helpers);

// Records the signed helpers' digests in the receipt, then audits the signed bundle.
Status refresh_signed_digests(const std::string& bundle);

// The helpers of the bundle's signed payload, each proved against the app: empty for a bundle
// without the payload. A payload without its receipt is refused.
Result<PathSet> verify_bundle(Host& host, const std::string& bundle);

}  // namespace package::macos::turbo_payload
