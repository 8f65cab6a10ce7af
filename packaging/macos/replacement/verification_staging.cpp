/*
 * Turns a manifest's verification profile into a record bound to the commit, tree and bundle
 * identifier stamped into the Info.plist, then stages it twice: as a JSON file under Resources and
 * as two Info.plist dictionaries, one mirroring the record's members and one holding its
 * environment variables. stage_verification_profile writes both copies and then calls
 * verify_verification_profile, which can also be run on its own later. That check covers the
 * binding, the candidate admission keys, the byte-exact file, both dictionaries and the disabled
 * updater, marketing and login-item policy. When the manifest has no profile, verification instead
 * requires that neither the file nor the profile key exists.
 */
#include "packaging/macos/replacement/verification_staging.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "packaging/macos/files.hpp"
#include "packaging/macos/payload_io.hpp"

namespace package::macos::replacement {

namespace {

namespace contract = verification_profile_contract;
using formats::plist::Dictionary;
using formats::plist::Value;

constexpr std::string_view PROFILE_FILE = "Contents/Resources/VeskVerificationProfile.json";
constexpr std::string_view CHANGED = "Signed verification profile or isolation policy changed";

// Adapts a contract result to the package Result: on failure only the contract's message text
// survives, as an invalid-input error, and a void result carries no value.
template <typename T>
Result<T> from_contract(contract::Result<T> result) {
    if (result) {
        if constexpr (std::is_void_v<T>) return {};
        else return std::move(*result);
    }
    return invalid(std::string(contract::message(result.error())));
}

// A missing key and a non-string value both yield an empty string, so a comparison against a
// literal treats either as a mismatch.
std::string string_or_empty(const Dictionary& info, std::string_view key) {
    const Value* value = info.find(key);
    return value && value->as_string() ? *value->as_string() : std::string();
}

// Unlike string_or_empty, an absent or non-string key is an error that names the key.
Result<std::string> required_string(const Dictionary& info, std::string_view key) {
    const Value* value = info.find(key);
    if (!value || !value->as_string()) return invalid(fmt::format("Verification metadata needs {}", key));
    return *value->as_string();
}

// A qualification candidate must be a direct-distribution, beta-telemetry build whose architecture
// priority equals exactly the one-element array holding arm64; any other array, even one that also
// contains arm64, fails.
bool candidate_admitted(const Dictionary& info) {
    const Value* priority = info.find("LSArchitecturePriority");
    return string_or_empty(info, "VeskDistributionChannel") == "direct" &&
           string_or_empty(info, "VeskTelemetryChannel") == "beta" && priority &&
           *priority == Value(formats::plist::Array{"arm64"});
}

// The staged file, both keys and the isolation policy, each failure "changed" unless it has a
// sentence of its own.
Status staged_profile_intact(const std::string& bundle, const Dictionary& info, const Record& record) {
    // Both the open and the read are bounded by the contract's profile limit, and the file is
    // located under the canonicalised bundle path.
    const std::string canonical_bundle = TRY(canonical(bundle));
    auto opened = TRY(turbo_payload::payload_io::Opened::input(canonical_bundle, PROFILE_FILE, contract::PROFILE_LIMIT));
    const std::string staged = TRY(std::move(opened).read(contract::PROFILE_LIMIT));
    // The staged bytes must equal the record's own serialisation exactly, and parsing them again
    // must give back an equal record, so either a byte change or a serialisation that does not
    // round-trip counts as changed.
    const std::string expected = TRY(from_contract(record.to_bytes()));
    if (staged != expected) return invalid(std::string(CHANGED));
    if (TRY(from_contract(Record::parse(staged))) != record) return invalid(std::string(CHANGED));

    // Both Info.plist dictionaries are rebuilt from the record and compared whole, so an added,
    // removed or altered member in either is a change.
    const Value* profile = info.find("VeskVerificationProfile");
    const Value* environment = info.find("LSEnvironment");
    if (!profile || !(*profile == Value(TRY(verification_dictionary(record)))) || !environment ||
        !(*environment == Value(verification_environment(record))))
        return invalid(std::string(CHANGED));

    // The login-item key must be present and a boolean false; a missing key or a non-boolean value
    // counts as changed, the same as true.
    const Value* login = info.find("VeskLoginItemRegistrationAllowed");
    if (string_or_empty(info, "VeskUpdaterPolicy") != "disabled_candidate" ||
        string_or_empty(info, "VeskMarketingPolicy") != "disabled" || !login || !login->as_boolean() ||
        *login->as_boolean())
        return invalid(std::string(CHANGED));

    // If the environment is not a dictionary, the lambda reports every variable as absent and
    // leaves the judgement of the values to the record.
    const Dictionary* variables = environment->as_dictionary();
    const auto lookup = [variables](std::string_view name) -> std::optional<std::string> {
        const Value* value = variables ? variables->find(name) : nullptr;
        if (!value || !value->as_string()) return std::nullopt;
        return *value->as_string();
    };
    return from_contract(record.validate_environment(lookup));
}

}  // namespace

// No profile in the manifest means an ordinary package, returned as an empty optional rather than
// an error. Otherwise the commit must match the manifest before the tree and identifier are read,
// and the profile binds all three.
Result<std::optional<Record>> verification_record(const Manifest& manifest, const Dictionary& info) {
    if (!manifest.verification_profile) return std::optional<Record>();
    const std::string commit = TRY(required_string(info, "VeskSourceCommit"));
    if (commit != manifest.source_commit) return invalid("Verification metadata has a different source commit");
    const std::string tree = TRY(required_string(info, "VeskSourceTree"));
    const std::string identifier = TRY(required_string(info, "CFBundleIdentifier"));
    return std::optional<Record>(TRY(from_contract(manifest.verification_profile->bind(commit, tree, identifier))));
}

// Numbers must pass as_unsigned and become plist integers, and strings pass through. Only the
// candidate_qualification member may be an object, and then only one whose members are all
// strings; arrays, booleans, null and any other object are rejected.
Result<Value> verification_field(std::string_view name, const formats::json::Value& value) {
    if (value.is_number()) {
        const auto number = formats::json::as_unsigned(value);
        if (!number) return invalid("Verification schema must be an integer");
        return Value(*number);
    }
    if (value.is_string()) return Value(value.get<std::string>());
    if (value.is_object() && name == "candidate_qualification") {
        Dictionary qualification;
        for (auto member = value.begin(); member != value.end(); ++member) {
            if (!member->is_string()) return invalid("Candidate qualification field must be a string");
            qualification.insert(member.key(), member->get<std::string>());
        }
        return Value(std::move(qualification));
    }
    return invalid("Verification record field has an invalid type");
}

// The record is serialised and then parsed back, so the dictionary holds exactly the members the
// staged file carries, inserted in the order the JSON iteration yields.
Result<Dictionary> verification_dictionary(const Record& record) {
    const std::string bytes = TRY(from_contract(record.to_bytes()));
    auto parsed = formats::json::parse(bytes);
    if (!parsed) return invalid(parsed.error().text);
    if (!parsed->is_object()) return invalid("Verification record must be an object");
    Dictionary profile;
    for (auto member = parsed->begin(); member != parsed->end(); ++member)
        profile.insert(member.key(), TRY(verification_field(member.key(), *member)));
    return profile;
}

Dictionary verification_environment(const Record& record) {
    Dictionary environment;
    for (const auto& [name, value] : record.environment()) environment.insert(name, value);
    return environment;
}

// Without a record, this only checks that the bundle is ordinary. A key that is already present
// with a different value is a conflict, while an identical existing value is accepted. The file is
// created only after both keys pass, and the whole result is then verified.
Status stage_verification_profile(const std::string& bundle, Dictionary& info, const std::optional<Record>& record) {
    if (!record) return verify_verification_profile(bundle, info, std::nullopt);
    const std::pair<std::string_view, Dictionary> keys[] = {
        {"VeskVerificationProfile", TRY(verification_dictionary(*record))},
        {"LSEnvironment", verification_environment(*record)},
    };
    for (const auto& [key, value] : keys) {
        if (const Value* present = info.find(key); present && !(*present == Value(value)))
            return invalid(fmt::format("Conflicting verification metadata: {}", key));
        info.set(std::string(key), value);
    }
    const std::string bytes = TRY(from_contract(record->to_bytes()));
    const std::string canonical_bundle = TRY(canonical(bundle));
    TRY_VOID(turbo_payload::payload_io::create(canonical_bundle, PROFILE_FILE, bytes, 0644));
    return verify_verification_profile(bundle, info, record);
}

Status verify_verification_profile(const std::string& bundle, const Dictionary& info,
                                   const std::optional<Record>& record) {
    // An ordinary package fails if anything exists at the profile path, including a dangling link,
    // because lstat does not follow links. It also fails if the Info.plist has the profile key.
    // Any lstat failure other than a missing entry is an I/O error on that path.
    if (!record) {
        const std::string path = fmt::format("{}/{}", bundle, PROFILE_FILE);
        struct stat status {};
        if (::lstat(path.c_str(), &status) == 0 || info.find("VeskVerificationProfile"))
            return invalid("Ordinary package contains an undeclared verification profile");
        if (errno != ENOENT) return io_error(path, errno);
        return {};
    }
    // Missing identity keys are passed as empty strings to the record's own binding check.
    TRY_VOID(from_contract(record->validate_binding(string_or_empty(info, "VeskSourceCommit"),
                                                    string_or_empty(info, "VeskSourceTree"),
                                                    string_or_empty(info, "CFBundleIdentifier"))));
    // The admission keys are checked only for a record that carries a candidate qualification.
    if (record->candidate_qualification() && !candidate_admitted(info))
        return invalid("Signed verification candidate admission changed");
    return staged_profile_intact(bundle, info, *record);
}

}  // namespace package::macos::replacement
