#pragma once
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "formats/json.hpp"

// The signed verification profile: what a release manifest carries, the record bound to one
// build, its canonical bytes and the environment it implies. Pure values: no file or process
// work, and every failure is one of nine fixed errors.
namespace package::verification_profile_contract {

enum class Error : std::uint8_t {
    InvalidFields,
    UnsupportedSchema,
    InvalidName,
    InvalidSessionTitle,
    RootOutsideSandbox,
    BindingMismatch,
    EnvironmentMismatch,
    InvalidCandidateQualification,
    InvalidTelemetryReceiver,
};

// The error's one English sentence.
std::string_view message(Error error);

template <typename T>
using Result = std::expected<T, Error>;
using Status = Result<void>;

// Bounds applied to the bytes before any reading.
inline constexpr std::size_t MANIFEST_LIMIT = 65'536;
inline constexpr std::size_t PROFILE_LIMIT = 16'384;

struct CandidateQualification {
    std::string purpose;
    std::string unavailable_capability;
    std::string blocked_owner;
    std::string blocker;
    std::string final_parity;
    std::optional<std::string> app_intents_payload_sha256;

    // The probe inventory the purpose demands: the purpose itself for a probe purpose.
    std::optional<std::string> app_intents_inventory() const;
    bool operator==(const CandidateQualification&) const = default;
};

class Record;

struct Input {
    std::uint8_t schema_version = 0;
    std::string name;
    std::string session_title;
    std::string root;
    std::optional<CandidateQualification> candidate_qualification;
    std::optional<std::string> telemetry_receiver;

    // The profile of a whole release manifest, none without a `verification_profile` member.
    static Result<std::optional<Input>> from_manifest(std::string_view manifest);
    static Result<Input> parse(std::string_view bytes);

    Status validate() const;
    Result<Record> bind(std::string_view source_commit, std::string_view source_tree, std::string_view bundle_id) const;
    bool operator==(const Input&) const = default;
};

// A profile bound to one build; only `Input::bind` and `Record::parse` make one.
class Record {
public:
    static Result<Record> parse(std::string_view bytes);

    Status validate_binding(std::string_view commit, std::string_view tree, std::string_view bundle_id) const;
    // Compact JSON in declared member order, no trailing newline.
    Result<std::string> to_bytes() const;

    using Variable = std::pair<std::string, std::string>;
    std::vector<Variable> environment() const;
    using Lookup = std::function<std::optional<std::string>(std::string_view name)>;
    Status validate_environment(const Lookup& lookup) const;

    const Input& input() const { return input_; }
    std::uint8_t schema_version() const { return input_.schema_version; }
    const std::string& name() const { return input_.name; }
    const std::string& session_title() const { return input_.session_title; }
    const std::string& root() const { return input_.root; }
    const std::string& source_commit() const { return source_commit_; }
    const std::string& source_tree() const { return source_tree_; }
    const std::string& bundle_id() const { return bundle_id_; }
    const std::optional<CandidateQualification>& candidate_qualification() const { return input_.candidate_qualification; }
    const std::optional<std::string>& telemetry_receiver() const { return input_.telemetry_receiver; }

    bool operator==(const Record&) const = default;

private:
    Record(Input input, std::string commit, std::string tree, std::string bundle_id)
        : input_(std::move(input)), source_commit_(std::move(commit)), source_tree_(std::move(tree)),
          bundle_id_(std::move(bundle_id)) {}
    friend struct Input;

    Input input_;
    std::string source_commit_;
    std::string source_tree_;
    std::string bundle_id_;
};

// The release manifest as this contract reads it: distinct top-level keys, only the profile kept.
struct Envelope {
    std::optional<Input> verification_profile;
    static Result<Envelope> parse(std::string_view bytes);
};

// JSON objects with the members named as above; an absent optional member is left out.
formats::json::Value to_json(const CandidateQualification& qualification);
formats::json::Value to_json(const Record& record);

}  // namespace package::verification_profile_contract
