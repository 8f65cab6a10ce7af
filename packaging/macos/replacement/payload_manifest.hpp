#pragma once
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/json.hpp"
#include "packaging/macos/app_intents/probe.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/native/turbo_payload/input.hpp"
#include "verification_profile_contract/contract.hpp"

// The payload manifest of a replacement release: its scope, the four owner sessions with their
// sources and bundle files, and the optional Zadar and probe inputs; then its admission for a
// release and its proof against the checkout and the built bundle.
namespace package::macos::replacement::payload_manifest {

using formats::json::Value;
using verification_profile_contract::CandidateQualification;

inline constexpr std::uint64_t MANIFEST_LIMIT = 1'048'576;

enum class Kind { framework_binary, data, license, executable_helper };

struct Payload {
    std::string path;
    std::string sha256;
    std::vector<std::string> architectures;
    std::optional<std::string> minimum_macos;  // absent for data and licences
    Kind kind = Kind::data;
};

struct Owner {
    std::string session;
    std::string source_commit;
    std::string source_tree;
    std::vector<Payload> payloads;
    bool ready = false;
    bool deferred = false;  // neither flag: blocked
};

struct PayloadManifest {
    std::string manifest_sha256;
    std::string scope;  // "universal_replacement" or "arm64_candidate"
    std::vector<Owner> owners;
    std::optional<turbo_payload::Input> turbo_payload;
    std::optional<app_intents_payload::probe::Input> app_intents_probe;
    Value document;

    static Result<PayloadManifest> read(const std::string& path);
    // The bytes `read` took from the file.
    static Result<PayloadManifest> parse(std::string_view bytes);

    // The architectures the scope keeps, arm64 first.
    std::vector<Architecture> main_architectures() const;

    // Whether the manifest may be packaged: an ordinary release, or the given candidate.
    Status require_admitted(const std::optional<CandidateQualification>& candidate) const;
    Status require_payload_contracts() const;
    // Each owner's pinned commit has its tree and is an ancestor of the checkout's HEAD.
    Status verify_sources(Host& host, const std::string& root) const;
    // The built bundle holds exactly what the manifest declares; `unsigned_bundle` before signing.
    Status verify_payloads(Host& host, const std::string& bundle, bool unsigned_bundle,
                           const std::optional<CandidateQualification>& candidate) const;
    // The eight members of the receipt's payload requirements.
    Value summary() const;

};

Result<Payload> parse_payload(const Value& record);

// Field readers; every refusal names the key.
Result<std::string> text(const Value& object, std::string_view key, std::size_t most);
Result<const Value::array_t*> array(const Value& object, std::string_view key, std::size_t most);
Status fields(const Value& value, std::initializer_list<std::string_view> keys);
Result<std::vector<std::string>> architectures(const Value& object, std::string_view key, bool allow_empty);
Result<std::filesystem::path> relative(std::string_view path);

// The file a declared payload path names inside the canonical bundle, reached without links.
Result<std::string> regular_payload(const std::string& bundle, std::string_view declared);

// The owner records of a verification candidate: "08" blocked by exactly its blocker.
Status require_candidate_owners(const Value& owners, std::string_view blocker);

// A candidate's payload summary, re-read from its receipt.
Status verify_candidate_summary(const Value& summary, const CandidateQualification& candidate);

}  // namespace package::macos::replacement::payload_manifest
