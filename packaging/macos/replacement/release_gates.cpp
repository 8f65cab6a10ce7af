/*
 * Reads and judges a replacement release manifest and drives the replacement build. read_manifest
 * parses channel, telemetry, marketing, the optional signed verification profile, version and
 * build against a fresh store baseline, then hashes and absolute paths. admit proves the payload
 * manifest, the clean checkout and, for direct releases, the helper's provenance; signing_checks
 * decodes the provisioning profile and checks identity and certificate. build runs these in order
 * with one captured instant, prepares build settings and a signing scratch, hands everything to
 * packaging_run, and cleans up a bundle a failed run left behind.
 */
#include "packaging/macos/replacement/release_gates.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "packaging/macos/build/build.hpp"
#include "packaging/macos/build/build_settings.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/plist_dictionary.hpp"
#include "packaging/macos/plist_text.hpp"
#include "packaging/macos/replacement/packaging_run.hpp"
#include "packaging/macos/signing/release_checks.hpp"
#include "packaging/macos/signing/signing_input.hpp"
#include "packaging/macos/source_state.hpp"
#include "packaging/provenance.hpp"
#include "packaging/settings.hpp"

namespace package::macos::replacement {

namespace {

namespace json = formats::json;
namespace contract = verification_profile_contract;
using json::Value;

// The manifest is capped at 64 KiB and the provisioning profile at 2 MiB; the baseline window is
// 86,400 seconds, 24 hours.
constexpr std::uint64_t MANIFEST_LIMIT = 65'536;
constexpr std::uint64_t PROFILE_LIMIT = 2'097'152;
constexpr std::int64_t BASELINE_WINDOW = 86'400;
constexpr std::string_view EXCEED = "Replacement values must exceed a matching ASC baseline observed within 24 hours";

// Empty text is not digits, so an empty version part or build is refused.
bool digits(std::string_view text) {
    return !text.empty() && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// Allowed pairs: development takes only dev, direct takes beta or release, store takes only
// release; store with beta is refused.
Result<TelemetryChannel> telemetry_for(std::string_view text, DistributionChannel channel) {
    const auto refused = [] {
        return invalid("Telemetry channel must be dev for development, beta or release for direct, and release for store");
    };
    switch (channel) {
        case DistributionChannel::development:
            if (text == "dev") return TelemetryChannel::dev;
            return refused();
        case DistributionChannel::direct:
            if (text == "beta") return TelemetryChannel::beta;
            if (text == "release") return TelemetryChannel::release;
            return refused();
        case DistributionChannel::store:
            if (text == "release") return TelemetryChannel::release;
            return refused();
    }
    // Reached only for a channel value outside the three enumerators.
    return refused();
}

// Only a leading slash counts; the path is neither resolved nor checked for existence.
Status absolute(const std::string& path, std::string message) {
    if (path.empty() || path.front() != '/') return invalid(std::move(message));
    return {};
}

// The baseline: its presence, observation time and identity, the age window, then the two
// comparisons, in that order.
Status baseline(const Value& document, std::int64_t now, const Version& release, std::uint32_t build) {
    const Value* member = json::member(document, "baseline");
    if (!member) return invalid("A fresh ASC baseline is required");
    const auto observed = json::signed_member(*member, "observed_at_unix");
    if (!member->is_object() || !observed || *observed < 0) return invalid("Baseline needs observed_at_unix");
    // Each mismatch reuses the one EXCEED message, so a wrong app or bundle identifier reads the
    // same as a stale or low baseline.
    if (TRY(text(*member, "app_id")) != settings::STORE_APP_ID) return invalid(std::string(EXCEED));
    if (TRY(text(*member, "bundle_id")) != settings::STORE_APP_IDENTIFIER) return invalid(std::string(EXCEED));
    // The observation may not lie in the future and may be at most 86,400 seconds old: with now
    // 1,000,000, observed 913,600 passes and 913,599 is refused.
    if (*observed > now || now - *observed > BASELINE_WINDOW) return invalid(std::string(EXCEED));
    // Both comparisons are strict: against version 1.2.3 with highest build 41, release 1.2.4
    // build 42 passes, while version 1.2.3 or build 41 is refused.
    if (!(release > TRY(version(TRY(text(*member, "version")))))) return invalid(std::string(EXCEED));
    if (build <= TRY(build_number(TRY(text(*member, "highest_build"))))) return invalid(std::string(EXCEED));
    return {};
}

Result<std::int64_t> seconds_since_epoch(std::chrono::system_clock::time_point now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // A clock before the epoch is refused, so later code can treat the count as non-negative
    // seconds.
    if (seconds < 0) return invalid("SystemTimeError: second time provided was later than self");
    return seconds;
}

// Gates 12 to 18: the payload manifest, the source identity and the helper's provenance.
struct Admitted {
    payload_manifest::PayloadManifest payload;
    // Empty unless the manifest's verification profile declares a candidate qualification.
    std::optional<contract::CandidateQualification> qualification;
    SourceState source;
};

Result<Admitted> admit(Host& host, const std::string& root, const Manifest& manifest) {
    payload_manifest::PayloadManifest payload = TRY(payload_manifest::PayloadManifest::read(manifest.payload_manifest));
    auto qualification = TRY(payload_admission(manifest, payload));
    SourceState source = TRY(source_state(host, root));
    // The checkout must be clean and at exactly the manifest's source_commit before the payload
    // sources are proved against it.
    if (!source.clean() || source.commit != manifest.source_commit)
        return invalid("Replacement builds need the exact clean source commit");
    TRY_VOID(payload.verify_sources(host, root));
    if (payload.turbo_payload) TRY_VOID(payload.turbo_payload->verify_inputs(host));
    if (manifest.channel == DistributionChannel::direct) {
        // Only direct releases prove the installer helper: the trimmed tree of HEAD must match the
        // tree recorded in the helper's own provenance.
        const std::string tree(trim(TRY(run(host, "git", {"-C", root, "rev-parse", "--verify", "HEAD^{tree}"}))));
        TRY_VOID(helper_provenance(packager_provenance(), manifest.source_commit, tree));
    }
    return Admitted{std::move(payload), std::move(qualification), std::move(source)};
}

// Gates 21 to 23: the profile, the identity and the certificate, judged at the one instant.
Result<std::string> signing_checks(Host& host, const Manifest& manifest, const SigningScratch& scratch,
                                   std::chrono::system_clock::time_point now) {
    // The profile is read once; these exact bytes are returned for the packaging run, while the
    // copy in the scratch is what security cms decodes.
    const std::string profile = TRY(limited_file(manifest.profile, PROFILE_LIMIT));
    const std::string copy = scratch.file("profile.provisionprofile");
    TRY_VOID(write_whole(copy, profile));
    const formats::plist::Dictionary decoded = TRY(dictionary(TRY(run(host, "/usr/bin/security", {"cms", "-D", "-i", copy}))));
    // now is the instant build captured, so the profile is judged at the same moment as the
    // baseline age.
    TRY_VOID(validate_profile(decoded, manifest, now));
    TRY_VOID(validate_identity(TRY(run(host, "/usr/bin/security", {"find-identity", "-v", "-p", "codesigning"})), manifest));
    TRY_VOID(validate_certificate(host, decoded, manifest, scratch.path()));
    return profile;
}

}  // namespace

// Either letter case passes; read_manifest upper-cases the certificate afterwards so later
// comparisons see one form.
bool hex40(std::string_view text) {
    return text.size() == 40 && std::ranges::all_of(text, [](unsigned char c) { return std::isxdigit(c) != 0; });
}

// Only ASCII a to z change; every other byte is kept.
std::string upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

Result<std::string> text(const Value& object, std::string_view key) {
    const auto value = json::string_member(object, key);
    // A missing or empty value is refused with the key named in the message.
    if (!value || value->empty()) return invalid(fmt::format("Replacement manifest needs {}", key));
    return std::string(*value);
}

Result<Version> version(std::string_view text) {
    std::vector<std::string_view> parts;
    // Splits on every dot and keeps empty parts: "1..2" yields "1", "" and "2", and a trailing dot
    // yields a final empty part, both later refused by digits.
    for (std::size_t start = 0;;) {
        const std::size_t dot = text.find('.', start);
        parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (parts.size() != 3) return invalid("Version must have three numeric components");
    std::uint16_t numbers[3] = {};
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string_view part = parts[i];
        // Each part must be digits with no leading zero and fit 16 bits: "1.10.0" gives 1, 10, 0,
        // while "1.01.0" and "1.70000.0" are refused.
        if (!digits(part) || (part.size() > 1 && part.front() == '0') ||
            std::from_chars(part.data(), part.data() + part.size(), numbers[i]).ec != std::errc())
            return invalid("Malformed release version");
    }
    // A zero major version such as 0.9.0 parses but is refused.
    if (numbers[0] == 0) return invalid("Replacement release version must be at least 1.0.0");
    return Version{numbers[0], numbers[1], numbers[2]};
}

Result<std::uint32_t> build_number(std::string_view text) {
    if (text.empty()) return invalid("Malformed build number");
    // At most four digits and no leading zero limit the build to 1 through 9999: "42" passes,
    // "042" and "10000" are refused.
    if (text.size() > 4 || text.front() == '0' || !digits(text))
        return invalid("Build must be a positive integer with at most four digits");
    std::uint32_t number = 0;
    // Four digits always fit in 32 bits, so the from_chars result needs no check.
    std::from_chars(text.data(), text.data() + text.size(), number);
    return number;
}

Result<MarketingPolicy> parse_marketing_policy(const Value* member, DistributionChannel channel,
                                               TelemetryChannel telemetry) {
    // An absent policy defaults to disabled; "direct" is accepted only for direct distribution
    // with release telemetry, and any other value or type is refused.
    if (!member) return MarketingPolicy::disabled;
    if (member->is_string()) {
        const std::string& policy = member->get_ref<const std::string&>();
        if (policy == "disabled") return MarketingPolicy::disabled;
        if (policy == "direct" && channel == DistributionChannel::direct && telemetry == TelemetryChannel::release)
            return MarketingPolicy::direct;
    }
    return invalid("Marketing policy must be disabled or an explicit direct-release policy");
}

Result<std::optional<contract::Input>> manifest_verification(const Value& document, DistributionChannel channel,
                                                             MarketingPolicy marketing) {
    const Value* member = json::member(document, "verification_profile");
    if (!member) return std::optional<contract::Input>();
    // The member is re-serialized compactly and parsed by the contract's Input, the same parser
    // build applies to the raw manifest.
    const auto bytes = json::compact(*member);
    if (!bytes) return invalid(bytes.error());
    auto profile = contract::Input::parse(*bytes);
    if (!profile) return invalid(std::string(contract::message(profile.error())));
    // A signed profile is accepted only for direct distribution with marketing disabled.
    if (channel != DistributionChannel::direct || marketing != MarketingPolicy::disabled)
        return invalid("Signed verification profiles require direct distribution with disabled marketing");
    return std::optional<contract::Input>(std::move(*profile));
}

Result<Manifest> read_manifest(const Value& document, std::int64_t now) {
    // Fields are read in dependency order: telemetry is judged against the channel, marketing
    // against both, the profile against channel and marketing, the baseline against the parsed
    // version and build; the first refusal ends the read.
    Manifest manifest;
    const auto channel = distribution_channel(TRY(text(document, "channel")));
    if (!channel) return invalid("Replacement channel must be development, direct or store");
    manifest.channel = *channel;
    manifest.telemetry_channel = TRY(telemetry_for(TRY(text(document, "telemetry_channel")), manifest.channel));
    manifest.marketing_policy =
        TRY(parse_marketing_policy(json::member(document, "marketing_policy"), manifest.channel, manifest.telemetry_channel));
    manifest.verification_profile = TRY(manifest_verification(document, manifest.channel, manifest.marketing_policy));

    manifest.version = TRY(text(document, "version"));
    manifest.build = TRY(text(document, "build"));
    const Version release = TRY(version(manifest.version));
    const std::uint32_t build = TRY(build_number(manifest.build));
    TRY_VOID(baseline(document, now, release, build));

    manifest.source_commit = TRY(text(document, "source_commit"));
    const std::string certificate = TRY(text(document, "certificate_sha1"));
    if (!hex40(manifest.source_commit) || !hex40(certificate))
        return invalid("Source commit and certificate SHA-1 must be exact 40-digit hashes");
    manifest.certificate_sha1 = upper(certificate);
    manifest.profile = TRY(text(document, "profile"));
    TRY_VOID(absolute(manifest.profile, "Profile path must be absolute"));
    manifest.payload_manifest = TRY(text(document, "payload_manifest"));
    TRY_VOID(absolute(manifest.payload_manifest, "Payload manifest path must be absolute"));

    const auto installer = json::string_member(document, "installer_certificate_sha1");
    // Only store packaging requires the installer certificate, as 40 hex digits; other channels
    // keep one when given.
    if (manifest.channel == DistributionChannel::store && (!installer || !hex40(*installer)))
        return invalid("Store packaging needs an installer certificate SHA-1");
    if (installer) manifest.installer_certificate_sha1 = std::string(*installer);
    return manifest;
}

Result<std::optional<contract::CandidateQualification>> payload_admission(
    const Manifest& manifest, const payload_manifest::PayloadManifest& payload) {
    std::optional<contract::CandidateQualification> qualification;
    // A candidate exists only when the verification profile carries a qualification; it must be
    // direct, beta and marketing-disabled before the payload manifest's own admission is asked.
    if (manifest.verification_profile) qualification = manifest.verification_profile->candidate_qualification;
    if (qualification && (manifest.channel != DistributionChannel::direct ||
                          manifest.telemetry_channel != TelemetryChannel::beta ||
                          manifest.marketing_policy != MarketingPolicy::disabled))
        return invalid("Verification candidate requires direct beta distribution with disabled policies");
    TRY_VOID(payload.require_admitted(qualification));
    return qualification;
}

Status helper_provenance(const Value& provenance, std::string_view source_commit, std::string_view tree) {
    const auto recorded_tree = json::string_member(provenance, "tree");
    // The recorded provenance must say clean and release, name the same commit, and carry a
    // 40-character tree equal to the current 40-hex-digit tree; an absent member fails its
    // comparison.
    if (json::bool_member(provenance, "clean") != true || json::bool_member(provenance, "release") != true ||
        json::string_member(provenance, "commit") != source_commit || !hex40(tree) || !recorded_tree ||
        recorded_tree->size() != 40 || *recorded_tree != tree)
        return invalid(
            "Installer helper must be rebuilt with cargo build --locked --release -p vesk-package from the exact clean "
            "replacement commit");
    return {};
}

Status compiler_variables(const EnvironmentLookup& environment) {
    for (std::string_view name :
         {"RUSTFLAGS", "CARGO_ENCODED_RUSTFLAGS", "CFLAGS", "CXXFLAGS", "CPPFLAGS", "LDFLAGS", "CARGO_BUILD_TARGET",
          "CARGO_TARGET_AARCH64_APPLE_DARWIN_RUSTFLAGS", "CARGO_TARGET_X86_64_APPLE_DARWIN_RUSTFLAGS", "GGML_NATIVE",
          "LLAMA_BUILD_SHARED_LIBS"})
        if (const auto value = environment(name); value && !value->empty())
            return invalid(fmt::format("Unset {} before a reproducible replacement build", name));
    return {};
}

Status build_environment(const EnvironmentLookup& environment) {
    // The native runtime environment is checked before the compiler variables.
    TRY_VOID(native_runtime_environment(environment));
    return compiler_variables(environment);
}

Status build(const std::string& root, const std::string& manifest_path, Host& host, const EnvironmentLookup& lookup) {
    // The live process environment is checked here, while lookup only feeds the replacement build
    // settings.
    TRY_VOID(build_environment(process_environment()));
    TRY_VOID(absolute(manifest_path, "Replacement manifest path must be absolute"));
    // One instant is taken and used both for the baseline age and for the signing checks.
    const auto now = std::chrono::system_clock::now();
    const std::string bytes = TRY(limited_file(manifest_path, MANIFEST_LIMIT));
    const std::int64_t now_seconds = TRY(seconds_since_epoch(now));

    // The raw bytes are read a second way by the contract; if that profile differs from the one
    // read_manifest parsed, the manifest is refused as ambiguous.
    const auto contract_profile = contract::Input::from_manifest(bytes);
    if (!contract_profile) return invalid(std::string(contract::message(contract_profile.error())));
    auto document = json::parse(bytes);
    if (!document) return invalid(fmt::format("Invalid replacement manifest: {}", document.error().text));
    const Manifest manifest = TRY(read_manifest(*document, now_seconds));
    if (*contract_profile != manifest.verification_profile) return invalid("Replacement verification profile is ambiguous");

    const Admitted admitted = TRY(admit(host, root, manifest));
    // Every scope except arm64_candidate builds universally.
    const bool universal = admitted.payload.scope != "arm64_candidate";
    // Development passes --build only; direct and store add --release.
    const std::vector<std::string> words = manifest.channel == DistributionChannel::development
                                               ? std::vector<std::string>{"--build"}
                                               : std::vector<std::string>{"--build", "--release"};
    BuildSettings settings = TRY(build_arguments(root, words, replacement_settings(lookup)));
    // An arm64-only replacement is the explicit arm64 build, whose slice receipt names its target.
    if (!universal) settings.architecture = Architecture::arm64;

    TRY_VOID(create_directories(settings.target));
    const SigningScratch scratch =
        TRY(SigningScratch::create_new(fmt::format("{}/replacement-signing-{}", settings.target, ::getpid())));
    const std::string profile = TRY(signing_checks(host, manifest, scratch, now));

    RunInputs inputs{host,     admitted.payload, scratch,  root,    settings,       universal,          false,
                     settings.destination(), manifest, profile, admitted.source, *document, admitted.qualification};
    const Status run = packaging_run(inputs);
    // Success, or a failure before any bundle was created, returns the run status as is; a
    // destination that no longer exists needs no cleanup; otherwise clean_up gets the destination
    // and the run's error, and its result is returned as the error.
    if (run || !inputs.bundle_created) return run;
    struct stat status {};
    if (::lstat(inputs.destination.c_str(), &status) != 0) return run;
    return std::unexpected(clean_up(inputs.destination, run.error()));
}

}  // namespace package::macos::replacement
