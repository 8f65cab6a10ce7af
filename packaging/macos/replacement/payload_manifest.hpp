#pragma once
#include <cstddef>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "formats/json.hpp"
#include "packaging/macos/app_intents_payload/probe.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/turbo_payload/input.hpp"
#include "verification_profile_contract/contract.hpp"

// The payload manifest of a replacement release: its scope, the four owner sessions with their
// sources and bundle files, and the optional Zadar and probe inputs.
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

};

Result<Payload> parse_payload(const Value& record);

// Field readers; every refusal names the key.
Result<std::string> text(const Value& object, std::string_view key, std::size_t most);
Result<const Value::array_t*> array(const Value& object, std::string_view key, std::size_t most);
Status fields(const Value& value, std::initializer_list<std::string_view> keys);
Result<std::vector<std::string>> architectures(const Value& object, std::string_view key, bool allow_empty);
Result<std::filesystem::path> relative(std::string_view path);

}  // namespace package::macos::replacement::payload_manifest
