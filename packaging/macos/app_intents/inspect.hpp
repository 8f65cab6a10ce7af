#pragma once
#include <map>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "packaging/macos/app_intents/app_intents_payload.hpp"
#include "packaging/macos/host.hpp"

// The --inspect-app-intents diagnostic: a producer's descriptor, its extractor receipt and every
// file they seal, verified against independently approved pins. It proves input integrity only,
// so its final gate never opens.
namespace package::macos::app_intents_payload {

// The approved pins of one diagnostic run.
struct Request {
    std::string descriptor_sha256;
    std::string archive_sha256;
    std::string abi_sha256;
    std::string receipt_sha256;
    std::string extractor_sha256;
    std::string main_commit;
    std::string main_tree;
    std::string external_commit;
    std::string external_tree;
    std::string extractor_version;
    std::string bundle_identifier;
    bool external_source_approved = false;
    Scope scope = Scope::arm64;
};

// The recorded extractor command line, borrowing its texts.
struct Arguments {
    std::map<std::string_view, std::string_view> values;
    std::map<std::string_view, std::set<std::string_view>> lists;
    std::set<std::string_view> targets;
    std::set<std::string_view> flags;
};

// The identity a descriptor and its receipt share; true for the "native_parity" stage.
Result<bool> identity(const Value& record, const Request& request);
Status inventory(const Value& value, bool native_parity);
// The compiler snapshots in record order, then the extractor.
Result<std::vector<PinnedFile>> receipt(const std::string& root, const Value& value, const Value& descriptor,
                                        const Request& request);
Result<Arguments> invocation(const Value& value, const Value& descriptor, std::string_view extractor_path, Scope scope);
Result<Arguments> arguments(std::span<const std::string_view> texts);
Status observed_paths(const Arguments& arguments);
Result<std::vector<PinnedFile>> compiler_inputs(const std::string& root, const Value& value, const Arguments& arguments);

struct Resource {
    std::string destination;
    PinnedFile file;
};

struct VerifiedPayload {
    PinnedFile archive;
    PinnedFile abi_header;
    std::vector<Resource> resources;
    Value integrity;
    bool native_parity = false;

    // Input integrity never qualifies a payload for release: this always fails.
    Status require_final_ready() const;
};

Result<Request> request_input(const Value& value);
Result<VerifiedPayload> read(Host& host, const std::string& descriptor_path, const Request& request);
Result<std::vector<Resource>> resources(const std::string& root, const Value& value);
// The report of `package --inspect-app-intents`.
Result<Value> inspect_request(Host& host, const std::string& request_path);

// The Unicode lowercase form of UTF-8 text, locale-independent; a failure of the case mapping is
// an error, never the text unchanged.
Result<std::string> lowercase(std::string_view text);

}  // namespace package::macos::app_intents_payload
