/*
 * Reads a verification profile either from the `verification_profile` member of a manifest
 * envelope or from standalone JSON, validates its fields, and binds it to a source commit, source
 * tree and bundle identifier to form a Record. Parsing only gathers text (read_input,
 * read_profile_members, read_qualification); the rules live in Input::validate and
 * Record::validate_binding, which every parse and bind path calls before handing back a value. A
 * Record can be written back as JSON text in a fixed key order, converted to a JSON value, or
 * checked against the process environment through a caller-supplied lookup.
 */
#include "verification_profile_contract/contract.hpp"

#include <unicode/uchar.h>

#include <array>
#include <set>

#include "formats/utf8.hpp"
#include "packaging/settings.hpp"

namespace package::verification_profile_contract {

namespace {

using formats::json::Value;

// If any of these variables is present in the environment, validate_environment fails with
// EnvironmentMismatch, whatever its value.
constexpr std::array<std::string_view, 9> TEST_VARIABLES = {
    "VESK_APP_TEST_REMOTE_ONLY",    "VESK_APP_TEST_DURABLE_TRUST",          "VESK_APP_TEST_SYSTEM_INTEGRATIONS",
    "VESK_APP_TEST_INBOUND_FIXTURE", "VESK_APP_TEST_SHORTCUTS",              "VESK_APP_TEST_AVAILABLE_MEMORY_BYTES",
    "VESK_RECORDING_TEST_WAV",      "VESK_RECORDINGS",                      "VESK_DICTATION_TEST_WAV",
};

// Each of these purposes requires the capability "app_intents_full_parity" and a 64-digit payload
// hash, and app_intents_inventory returns it as the inventory name.
constexpr std::array<std::string_view, 6> PROBE_PURPOSES = {
    "new_chat_probe",
    "new_chat_open_probe",
    "native_intents_probe",
    "new_chat_open_continue_probe",
    "new_chat_open_continue_utilities_probe",
    "new_chat_open_continue_utilities_reminders_probe",
};
// The only other purpose that is accepted; it pairs with the capability "app_intents" and forbids
// the payload hash.
constexpr std::string_view ORDINARY_PURPOSE = "ordinary_local_workflows";

// Exact, case-sensitive match against the list, so "New_chat_probe" or a trailing space is not a
// probe purpose.
bool probe_purpose(std::string_view purpose) {
    for (std::string_view known : PROBE_PURPOSES)
        if (purpose == known) return true;
    return false;
}

// Valid UTF-8 without a Cc character (C1 included).
bool free_of_controls(std::string_view text) { return formats::utf8::valid(text) && !formats::utf8::has_control(text); }

// Holds a character that is not Unicode White_Space; the text is valid UTF-8.
bool has_content(std::string_view text) {
    for (char32_t c : formats::utf8::decode(text))
        if (!u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_WHITE_SPACE)) return true;
    return false;
}

// Bounded, not blank once trimmed, no control character.
bool statement(std::string_view text, std::size_t most) {
    // The byte limit is checked first, and validity comes before has_content, which only handles
    // valid UTF-8; && short-circuits, so has_content never sees invalid text. For example, " "
    // fails has_content and "a\tb" fails free_of_controls.
    return text.size() <= most && free_of_controls(text) && has_content(text);
}

// Needs exactly `digits` characters, lowercase only, and at least one nonzero digit, so an
// all-zero string or one with 'A' fails.
bool lowercase_hex(std::string_view text, std::size_t digits) {
    if (text.size() != digits) return false;
    bool nonzero = false;
    for (char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
        nonzero = nonzero || c != '0';
    }
    return nonzero;
}

// A source hash is 40 lowercase hex digits that are not all zero.
bool source_hash(std::string_view text) { return lowercase_hex(text, 40); }

// Each purpose group requires its own capability and hash rule, and an unknown purpose is
// rejected. The fields checked at the end apply to both groups.
bool valid_qualification(const CandidateQualification& q) {
    if (probe_purpose(q.purpose)) {
        if (q.unavailable_capability != "app_intents_full_parity") return false;
        if (!q.app_intents_payload_sha256 || !lowercase_hex(*q.app_intents_payload_sha256, 64)) return false;
    } else if (q.purpose == ORDINARY_PURPOSE) {
        if (q.unavailable_capability != "app_intents" || q.app_intents_payload_sha256) return false;
    } else {
        return false;
    }
    // The owner must be exactly "08" and the blocker "incomplete"; final_parity may be up to 1024
    // bytes and must not be blank.
    return q.blocked_owner == "08" && q.blocker == "incomplete" && statement(q.final_parity, 1024);
}

// Digits only, no leading zero, 1 to 65535; never accumulates past five digits.
bool port(std::string_view digits) {
    // Limiting the input to five digits before accumulating caps the value at 99999, so `unsigned`
    // cannot overflow. The leading-zero test rejects both "0" and "080". For example, "8080"
    // passes and "65536" fails the final bound.
    if (digits.empty() || digits.size() > 5 || digits.front() == '0') return false;
    unsigned value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    return value <= 65535;
}

bool telemetry_receiver(std::string_view text) {
    constexpr std::string_view V4 = "http://127.0.0.1:";
    constexpr std::string_view V6 = "http://[::1]:";
    // V6 is the shorter prefix, so anything shorter than it cannot match either form.
    if (text.size() < V6.size()) return false;
    if (text.starts_with(V4)) return port(text.substr(V4.size()));
    return text.starts_with(V6) && port(text.substr(V6.size()));
}

// ASCII letters, digits, '-' and '_' only, 1 to 64 bytes. The name becomes the last root segment
// and an environment value, so '/' and '.' are excluded.
bool profile_name(std::string_view name) {
    if (name.empty() || name.size() > 64) return false;
    for (char c : name) {
        const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!letter && !(c >= '0' && c <= '9') && c != '-' && c != '_') return false;
    }
    return true;
}

// Empty pieces are kept: "/a//b" gives "", "a", "", "b", and a trailing separator adds a final "".
// The result always holds at least one part.
std::vector<std::string_view> split(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t at = text.find(separator, start);
        // When no separator remains, npos takes the rest of the text as the last part.
        parts.push_back(text.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
        if (at == std::string_view::npos) return parts;
        start = at + 1;
    }
}

// The root must be exactly
// /Users/<user>/Library/Containers/<STORE_APP_IDENTIFIER>/Data/Library/Application
// Support/VeskParityVerification/<name>. The leading "" stands for the initial '/'. A trailing
// slash makes 12 parts and fails.
bool sandbox_root(std::string_view root, std::string_view name) {
    const std::vector<std::string_view> parts = split(root, '/');
    if (parts.size() != 11) return false;
    const std::array<std::string_view, 11> fixed = {
        "", "Users", "", "Library", "Containers", settings::STORE_APP_IDENTIFIER, "Data", "Library",
        "Application Support", "VeskParityVerification", name};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Index 2 is the only free segment. It may be any non-empty text except "." or "..", which
        // is why the backslash and control checks below cover the whole root.
        if (i == 2) {
            if (parts[i].empty() || parts[i] == "." || parts[i] == "..") return false;
        } else if (parts[i] != fixed[i]) {
            return false;
        }
    }
    // The 4096 limit counts bytes of the full path.
    return root.size() <= 4096 && root.find('\\') == std::string_view::npos && free_of_controls(root);
}

// Reading: any failure is nothing, which the callers turn into InvalidFields.

bool only_keys(const Value& object, std::initializer_list<std::string_view> allowed) {
    // Only rejects unknown keys. Missing required keys are caught by the readers that follow.
    for (const auto& [key, value] : object.items()) {
        bool known = false;
        for (std::string_view name : allowed) known = known || key == name;
        if (!known) return false;
    }
    return true;
}

// An empty result means the member gave no string; callers turn that into InvalidFields.
std::optional<std::string> required_text(const Value& object, std::string_view key) {
    if (auto text = formats::json::string_member(object, key)) return std::string(*text);
    return std::nullopt;
}

// Absent is fine; present must be a string (null included as a failure).
bool optional_text(const Value& object, std::string_view key, std::optional<std::string>& out) {
    // Checking `contains` separates an absent key, which is accepted, from a present non-string
    // value, which is rejected.
    if (!object.contains(key)) return true;
    auto text = required_text(object, key);
    if (!text) return false;
    out = std::move(*text);
    return true;
}

// Non-integers such as 1.0 are refused. The range is checked before narrowing, so 257 is rejected
// rather than wrapping to 1.
std::optional<std::uint8_t> read_schema(const Value& object) {
    const Value* value = formats::json::member(object, "schema_version");
    if (!value || !value->is_number_integer()) return std::nullopt;
    auto number = formats::json::as_unsigned(*value);
    if (!number || *number > 255) return std::nullopt;
    return static_cast<std::uint8_t>(*number);
}

// Only reads the fields; the purpose rules are applied later by valid_qualification. All five text
// members are required and the hash is optional.
std::optional<CandidateQualification> read_qualification(const Value& value) {
    if (!value.is_object() || !only_keys(value, {"purpose", "unavailable_capability", "blocked_owner", "blocker",
                                                 "final_parity", "app_intents_payload_sha256"}))
        return std::nullopt;
    CandidateQualification q;
    auto purpose = required_text(value, "purpose");
    auto capability = required_text(value, "unavailable_capability");
    auto owner = required_text(value, "blocked_owner");
    auto blocker = required_text(value, "blocker");
    auto parity = required_text(value, "final_parity");
    if (!purpose || !capability || !owner || !blocker || !parity) return std::nullopt;
    if (!optional_text(value, "app_intents_payload_sha256", q.app_intents_payload_sha256)) return std::nullopt;
    q.purpose = std::move(*purpose);
    q.unavailable_capability = std::move(*capability);
    q.blocked_owner = std::move(*owner);
    q.blocker = std::move(*blocker);
    q.final_parity = std::move(*parity);
    return q;
}

// The six members an Input and a Record share; `value` is an object.
bool read_profile_members(const Value& value, Input& input) {
    auto schema = read_schema(value);
    auto name = required_text(value, "name");
    auto title = required_text(value, "session_title");
    auto root = required_text(value, "root");
    if (!schema || !name || !title || !root) return false;
    input.schema_version = *schema;
    input.name = std::move(*name);
    input.session_title = std::move(*title);
    input.root = std::move(*root);
    // The qualification may be absent, but if present it must read in full, or the whole profile
    // fails.
    if (value.contains("candidate_qualification")) {
        auto q = read_qualification(value["candidate_qualification"]);
        if (!q) return false;
        input.candidate_qualification = std::move(*q);
    }
    return optional_text(value, "telemetry_receiver", input.telemetry_receiver);
}

// The object test runs before only_keys, and both run before any member is read.
std::optional<Input> read_input(const Value& value) {
    Input input;
    if (!value.is_object() ||
        !only_keys(value, {"schema_version", "name", "session_title", "root", "candidate_qualification",
                           "telemetry_receiver"}) ||
        !read_profile_members(value, input))
        return std::nullopt;
    return input;
}

// Size is capped before parsing. Duplicate keys anywhere make the text invalid, so
// {"name":"a","name":"b"} becomes InvalidFields rather than keeping either value.
Result<Value> parse_object_text(std::string_view bytes) {
    if (bytes.size() > PROFILE_LIMIT) return std::unexpected(Error::InvalidFields);
    auto value = formats::json::parse(bytes, formats::json::Keys::RefuseDuplicates);
    if (!value) return std::unexpected(Error::InvalidFields);
    return std::move(*value);
}

// Finds a key repeated in the top-level object or anywhere inside its `verification_profile`
// value; keys repeated inside other members are not this contract's concern.
class EnvelopeKeys : public nlohmann::json_sax<Value> {
public:
    // Set when a checked object repeats a key; key() then returns false to stop the SAX parse.
    bool duplicate = false;

    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override {
        open(true);
        return true;
    }
    bool key(string_t& name) override {
        // A key only arrives inside an object, so a frame is always present here.
        Frame& frame = frames_.back();
        // Remembers the latest top-level key so that open() knows which member a depth-one
        // container belongs to.
        if (frames_.size() == 1) top_key_ = name;
        // Unchecked frames never record keys, so repeats there pass.
        if (frame.checked && !frame.keys.insert(name).second) {
            duplicate = true;
            return false;
        }
        return true;
    }
    bool end_object() override {
        frames_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override {
        open(false);
        return true;
    }
    bool end_array() override {
        frames_.pop_back();
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

private:
    struct Frame {
        bool checked = false;
        std::set<std::string> keys;
    };
    // The root object is checked. A container directly under the root is checked only if it is the
    // value of `verification_profile`. Deeper containers inherit from their parent, so arrays and
    // objects nested inside the profile are checked too. For example, {"a":{"x":1,"x":2}} passes,
    // while {"verification_profile":{"name":"a","name":"b"}} sets `duplicate`.
    void open(bool object) {
        bool checked = false;
        if (frames_.empty()) checked = object;
        else if (frames_.size() == 1) checked = top_key_ == "verification_profile";
        else checked = frames_.back().checked;
        frames_.push_back({checked, {}});
    }
    std::vector<Frame> frames_;
    std::string top_key_;
};

// Escapes only '"' and '\'; every other byte is copied as is. to_bytes validates the record before
// writing, so the fields passed here have already been through their checks.
void write_string(std::string& out, std::string_view text) {
    out += '"';
    for (char c : text) {
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

void write_member(std::string& out, std::string_view key, std::string_view text) {
    // `out` must not be empty. A comma is written unless the member opens an object. After
    // "{\"schema_version\":1" the last byte is '1', so a comma follows; after
    // ",\"candidate_qualification\":{" none is added.
    if (out.back() != '{') out += ',';
    write_string(out, key);
    out += ':';
    write_string(out, text);
}

}  // namespace

// Maps each error to its user-facing text. The line after the switch covers values outside the
// enumerators.
std::string_view message(Error error) {
    switch (error) {
    case Error::InvalidFields: return "The signed verification profile has invalid or ambiguous fields.";
    case Error::UnsupportedSchema: return "The signed verification profile requires schema 1.";
    case Error::InvalidName: return "The signed verification profile name is invalid.";
    case Error::InvalidSessionTitle: return "The signed verification session title is invalid.";
    case Error::RootOutsideSandbox: return "The signed verification root is outside its named native sandbox subtree.";
    case Error::BindingMismatch:
        return "The signed verification profile does not match this application source and identity.";
    case Error::EnvironmentMismatch: return "The signed verification environment is missing, conflicting or mismatched.";
    case Error::InvalidCandidateQualification: return "The signed verification candidate qualification is invalid.";
    case Error::InvalidTelemetryReceiver:
        return "The signed verification telemetry receiver must be http://127.0.0.1 or http://[::1] with a port.";
    }
    return "The signed verification profile has invalid or ambiguous fields.";
}

// A probe purpose is its own inventory name; the ordinary purpose gives none.
std::optional<std::string> CandidateQualification::app_intents_inventory() const {
    if (probe_purpose(purpose)) return purpose;
    return std::nullopt;
}

// Makes two passes. The first builds the tree with last-wins keys and requires an object. The SAX
// pass then rejects duplicates only at the top level and inside `verification_profile`, so repeats
// elsewhere keep their last value. A missing profile gives an empty Envelope. No field rules are
// applied here; from_manifest applies them.
Result<Envelope> Envelope::parse(std::string_view bytes) {
    auto document = formats::json::parse(bytes, formats::json::Keys::LastWins);
    if (!document || !document->is_object()) return std::unexpected(Error::InvalidFields);
    // The document is already known to be well formed and within the nesting bound.
    EnvelopeKeys keys;
    // sax_parse also returns false when key() stops it. Either way the result is InvalidFields.
    if (!nlohmann::json::sax_parse(bytes, &keys) || keys.duplicate) return std::unexpected(Error::InvalidFields);
    Envelope envelope;
    if (const Value* profile = formats::json::member(*document, "verification_profile")) {
        auto input = read_input(*profile);
        if (!input) return std::unexpected(Error::InvalidFields);
        envelope.verification_profile = std::move(*input);
    }
    return envelope;
}

// Has three outcomes: an error, an empty optional when the manifest has no profile, or a validated
// Input. The manifest size limit is checked here, since Envelope::parse has none.
Result<std::optional<Input>> Input::from_manifest(std::string_view manifest) {
    if (manifest.size() > MANIFEST_LIMIT) return std::unexpected(Error::InvalidFields);
    auto envelope = Envelope::parse(manifest);
    if (!envelope) return std::unexpected(envelope.error());
    if (!envelope->verification_profile) return std::optional<Input>();
    if (auto valid = envelope->verification_profile->validate(); !valid) return std::unexpected(valid.error());
    return std::move(envelope->verification_profile);
}

// Standalone profile text is limited by PROFILE_LIMIT, and duplicate keys at any depth are
// refused.
Result<Input> Input::parse(std::string_view bytes) {
    auto value = parse_object_text(bytes);
    if (!value) return std::unexpected(value.error());
    auto input = read_input(*value);
    if (!input) return std::unexpected(Error::InvalidFields);
    if (auto valid = input->validate(); !valid) return std::unexpected(valid.error());
    return std::move(*input);
}

// The order decides which error is reported. A profile with schema 2 and a bad name yields
// UnsupportedSchema, and a bad qualification is reported before either.
Status Input::validate() const {
    if (candidate_qualification && !valid_qualification(*candidate_qualification))
        return std::unexpected(Error::InvalidCandidateQualification);
    if (schema_version != 1) return std::unexpected(Error::UnsupportedSchema);
    if (telemetry_receiver && !verification_profile_contract::telemetry_receiver(*telemetry_receiver))
        return std::unexpected(Error::InvalidTelemetryReceiver);
    if (!profile_name(name)) return std::unexpected(Error::InvalidName);
    if (!statement(session_title, 256)) return std::unexpected(Error::InvalidSessionTitle);
    if (!sandbox_root(root, name)) return std::unexpected(Error::RootOutsideSandbox);
    return {};
}

// The Record is built from the arguments and then checked against those same arguments. Any
// input-rule failure, a malformed hash or a foreign bundle identifier is returned as the error.
Result<Record> Input::bind(std::string_view source_commit, std::string_view source_tree, std::string_view bundle_id) const {
    Record record(*this, std::string(source_commit), std::string(source_tree), std::string(bundle_id));
    if (auto bound = record.validate_binding(source_commit, source_tree, bundle_id); !bound)
        return std::unexpected(bound.error());
    return record;
}

// Record text holds the six profile members plus source_commit, source_tree and bundle_id, all at
// the top level and without an envelope.
Result<Record> Record::parse(std::string_view bytes) {
    auto value = parse_object_text(bytes);
    if (!value) return std::unexpected(value.error());
    Input input;
    if (!value->is_object() ||
        !only_keys(*value, {"schema_version", "name", "session_title", "root", "source_commit", "source_tree",
                            "bundle_id", "candidate_qualification", "telemetry_receiver"}) ||
        !read_profile_members(*value, input))
        return std::unexpected(Error::InvalidFields);
    auto commit = required_text(*value, "source_commit");
    auto tree = required_text(*value, "source_tree");
    auto bundle = required_text(*value, "bundle_id");
    if (!commit || !tree || !bundle) return std::unexpected(Error::InvalidFields);
    Record record(std::move(input), std::move(*commit), std::move(*tree), std::move(*bundle));
    // Passing the record's own fields means this checks the input rules, the hash format and the
    // bundle identifier.
    if (auto bound = record.validate_binding(record.source_commit_, record.source_tree_, record.bundle_id_); !bound)
        return std::unexpected(bound.error());
    return record;
}

// Input errors are returned unchanged before any BindingMismatch check. The commit test and the
// combined test below report the same error.
Status Record::validate_binding(std::string_view commit, std::string_view tree, std::string_view bundle_id) const {
    if (auto valid = input_.validate(); !valid) return valid;
    if (!source_hash(commit)) return std::unexpected(Error::BindingMismatch);
    if (!source_hash(tree) || bundle_id != settings::STORE_APP_IDENTIFIER || source_commit_ != commit ||
        source_tree_ != tree || bundle_id_ != bundle_id)
        return std::unexpected(Error::BindingMismatch);
    return {};
}

// Refuses to write a record that fails its binding. Keys come out in a fixed order: the seven
// required members, then the qualification and the telemetry receiver when present.
Result<std::string> Record::to_bytes() const {
    if (auto bound = validate_binding(source_commit_, source_tree_, bundle_id_); !bound)
        return std::unexpected(bound.error());
    // std::to_string promotes the uint8_t to an integer, so schema 1 is written as the digit "1".
    std::string out = "{\"schema_version\":" + std::to_string(input_.schema_version);
    write_member(out, "name", input_.name);
    write_member(out, "session_title", input_.session_title);
    write_member(out, "root", input_.root);
    write_member(out, "source_commit", source_commit_);
    write_member(out, "source_tree", source_tree_);
    write_member(out, "bundle_id", bundle_id_);
    if (const auto& q = input_.candidate_qualification) {
        out += ",\"candidate_qualification\":{";
        write_member(out, "purpose", q->purpose);
        write_member(out, "unavailable_capability", q->unavailable_capability);
        write_member(out, "blocked_owner", q->blocked_owner);
        write_member(out, "blocker", q->blocker);
        write_member(out, "final_parity", q->final_parity);
        if (q->app_intents_payload_sha256) write_member(out, "app_intents_payload_sha256", *q->app_intents_payload_sha256);
        out += '}';
    }
    if (input_.telemetry_receiver) write_member(out, "telemetry_receiver", *input_.telemetry_receiver);
    out += '}';
    return out;
}

// Derives four variables from the profile. With root ".../VeskParityVerification/alpha",
// VESK_APP_MODELS_PATH is ".../VeskParityVerification/alpha/Models".
std::vector<Record::Variable> Record::environment() const {
    return {
        {"VESK_DEV_SESSION", input_.session_title},
        {"VESK_APP_TEST_PROFILE", input_.name},
        {"VESK_APP_HISTORY_PATH", input_.root + "/Profile/conversations.vesk"},
        {"VESK_APP_MODELS_PATH", input_.root + "/Models"},
    };
}

// First, any test variable that is present fails, whatever its value. Then each expected variable
// must be present and exactly equal to its derived value.
Status Record::validate_environment(const Lookup& lookup) const {
    for (std::string_view variable : TEST_VARIABLES)
        if (lookup(variable)) return std::unexpected(Error::EnvironmentMismatch);
    for (const auto& [variable, expected] : environment()) {
        auto value = lookup(variable);
        if (!value || *value != expected) return std::unexpected(Error::EnvironmentMismatch);
    }
    return {};
}

// Unlike to_bytes, this performs no validation and leaves member order to the JSON value type.
formats::json::Value to_json(const CandidateQualification& q) {
    Value object = {
        {"purpose", q.purpose},           {"unavailable_capability", q.unavailable_capability},
        {"blocked_owner", q.blocked_owner}, {"blocker", q.blocker},
        {"final_parity", q.final_parity},
    };
    if (q.app_intents_payload_sha256) object["app_intents_payload_sha256"] = *q.app_intents_payload_sha256;
    return object;
}

// Builds the value from the Record's accessors without checking its binding.
formats::json::Value to_json(const Record& record) {
    Value object = {
        {"schema_version", record.schema_version()}, {"name", record.name()},
        {"session_title", record.session_title()},   {"root", record.root()},
        {"source_commit", record.source_commit()},   {"source_tree", record.source_tree()},
        {"bundle_id", record.bundle_id()},
    };
    if (record.candidate_qualification()) object["candidate_qualification"] = to_json(*record.candidate_qualification());
    if (record.telemetry_receiver()) object["telemetry_receiver"] = *record.telemetry_receiver();
    return object;
}

}  // namespace package::verification_profile_contract
