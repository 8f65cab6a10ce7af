#pragma once
#include <optional>
#include <string>

#include "formats/json.hpp"
#include "packaging/macos/error.hpp"
#include "verification_profile_contract/contract.hpp"

// replacement-receipt.json: what a replacement release built, signed, sealed and distributed,
// proved against the bundle again before it is staged, after, and then linked beside the bundle.
namespace package::macos::replacement {

// Proves the receipt, stages it in the scratch, proves again and links it into `directory`.
Result<std::string> publish_receipt(const std::string& bundle, const std::string& directory,
                                    const std::string& scratch, const formats::json::Value& receipt);

// The receipt's statements about the bundle still hold.
Status verify_receipt_inputs(const std::string& bundle, const std::string& directory,
                             const formats::json::Value& receipt);

// A verification candidate's receipt keeps its admission; any other receipt declares none.
Status verify_candidate_receipt(const formats::json::Value& receipt,
                                const std::optional<verification_profile_contract::Record>& record);

}  // namespace package::macos::replacement
