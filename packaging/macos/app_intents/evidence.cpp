// The producer's compiler evidence, its locale proof and the qualified SDK.
#include <algorithm>

#include <fmt/format.h>

#include "formats/plist.hpp"
#include "packaging/macos/app_intents/probe.hpp"
#include "packaging/macos/files.hpp"

namespace package::macos::app_intents_payload::probe {

namespace json = formats::json;

namespace {

// The test switch is refused in two places: as a non-null member of the build record's
// environment, and as a substring anywhere inside any argv element.
constexpr std::string_view TEST_FLAG = "VESK_INTENTS_BRIDGE_TESTING";

// The argv member, or null when absent; the texts read from it borrow from the record.
const Value& argv_of(const Value& record) {
    // A reference to a function-local static stays valid after the call, so the caller gets a
    // usable value whether or not the record has an argv member.
    static const Value none;
    const Value* argv = json::member(record, "argv");
    return argv ? *argv : none;
}

// Matches whole elements only, so "--bundle-identifier=x" does not count as holding
// "--bundle-identifier".
bool holds(const std::vector<std::string_view>& argv, std::string_view element) {
    return std::find(argv.begin(), argv.end(), element) != argv.end();
}

// The two texts must be adjacent and in this order: {"--configuration", "release"} passes,
// {"--configuration", "debug", "release"} does not. With size_t, `i + 1 < size` also keeps an
// empty or one-element argv from underflowing; it simply yields false.
bool holds_pair(const std::vector<std::string_view>& argv, std::string_view first, std::string_view second) {
    for (std::size_t i = 0; i + 1 < argv.size(); ++i)
        if (argv[i] == first && argv[i + 1] == second) return true;
    return false;
}

// The build counts as production only when every condition holds: the flag is absent or null in
// the environment, no argv text contains it, and the product, triple and configuration pairs are
// all present.
Status build_command(const Value& record) {
    const auto argv = TRY(strings(argv_of(record)));
    const Value* environment = json::member(record, "environment");
    const Value* flag = environment ? json::member(*environment, TEST_FLAG) : nullptr;
    const bool production =
        (!flag || flag->is_null()) &&
        std::none_of(argv.begin(), argv.end(), [](std::string_view a) { return a.find(TEST_FLAG) != std::string_view::npos; }) &&
        holds_pair(argv, "--product", "VeskIntentsBridge") && holds_pair(argv, "--triple", "arm64-apple-macosx14.0") &&
        holds_pair(argv, "--configuration", "release");
    if (!production) return invalid("Zur Odoz archive was not compiled as the production product");
    return {};
}

// Only an integer zero passes. A missing member or a non-integer value fails before as_signed is
// reached.
Status extraction_exit(const Value& record) {
    const Value* code = json::member(record, "exit_code");
    if (!code || !code->is_number_integer() || json::as_signed(*code) != 0)
        return invalid("Zur Odoz producer extraction did not succeed");
    return {};
}

// The length is checked as well as equality, so a pin of the wrong width never matches. A
// 39-character pinned commit fails even if the record repeats it exactly.
bool string_of(const Value& record, std::string_view key, std::size_t length, std::string_view expected) {
    const auto value = json::string_member(record, key);
    return value && value->size() == length && *value == expected;
}

// Every receipt field is compared with the pins for this inventory stage or with fixed values. The
// booleans must be the JSON value true, not merely present.
Status production_receipt(Inventory inventory, const Value& record) {
    const auto& pin = pins(inventory);
    const Value* architectures = json::array_member(record, "architectures");
    // Only the first architectures entry is read. An empty array, a missing array or an entry
    // without an archive object leaves archive null, and the check fails.
    const Value* archive = architectures && !architectures->empty() ? json::object_member((*architectures)[0], "archive") : nullptr;
    const bool qualified = string_of(record, "source_commit", 40, pin.source_commit) &&
                           string_of(record, "source_tree", 40, pin.source_tree) &&
                           json::string_member(record, "source_repository") == settings::PRODUCER_SOURCE_REPOSITORY &&
                           json::bool_member(record, "source_clean") == true &&
                           json::bool_member(record, "production_environment_test_flag_absent") == true &&
                           json::string_member(record, "stage") == "production-static-library-and-library-metadata" &&
                           archive && string_of(*archive, "sha256", 64, pin.archive_sha256);
    if (!qualified) return invalid("Zur Odoz production receipt differs from the qualified producer");
    return {};
}

// Passes only when the stage is the standalone static-library stage, the static metadata list
// option is present, the module-name pair is present, and three options that would change the
// extraction are absent.
Status extraction_command(const Value& record) {
    const auto argv = TRY(strings(argv_of(record)));
    const bool supported = json::string_member(record, "stage") == "standalone-production-static-library" &&
                           !holds(argv, "--no-app-shortcuts-localization") && !holds(argv, "--force-metadata-output") &&
                           !holds(argv, "--bundle-identifier") && holds_pair(argv, "--module-name", "VeskIntentsBridge") &&
                           holds(argv, "--static-metadata-file-list");
    if (!supported) return invalid("Zur Odoz static extraction receipt is not the supported producer stage");
    return {};
}

}  // namespace

// Each known key parses its bytes as one JSON document, refusing duplicate keys, before its check
// runs. A key not named here returns success without its bytes being parsed.
Status validate_evidence(Inventory inventory, std::string_view key, std::string_view bytes) {
    if (key == "build_command") return build_command(TRY(json_value(bytes)));
    if (key == "extraction_exit") return extraction_exit(TRY(json_value(bytes)));
    if (key == "production_receipt") return production_receipt(inventory, TRY(json_value(bytes)));
    if (key == "extraction_command") return extraction_command(TRY(json_value(bytes)));
    return {};
}

Status verify_resource_pins(const Value& descriptor_resources, const Value& production_receipt) {
    const Value* resources = json::array_member(production_receipt, "resources");
    // The receipt must list exactly four resources, independent of how many locale names the loop
    // below looks up.
    if (!resources || resources->size() != 4) return invalid("Zur Odoz producer locale proof is missing");
    for (std::string_view name : LOCALE_FILES) {
        const std::string destination = fmt::format("Contents/Resources/{}", name);
        // The first resource with the matching destination is used; later entries with the same
        // destination are not examined.
        const auto found = std::find_if(resources->begin(), resources->end(), [&](const Value& element) {
            return json::string_member(element, "destination") == destination;
        });
        if (found == resources->end()) return invalid("Zur Odoz producer locale proof differs");
        const Value* record = json::member(descriptor_resources, name);
        const Value* sha256 = json::member(*found, "sha256");
        const Value* size = json::member(*found, "size");
        const Value* recorded_sha256 = record ? json::member(*record, "sha256") : nullptr;
        const Value* recorded_bytes = record ? json::member(*record, "bytes") : nullptr;
        // A locale name missing from the descriptor, or a missing sha256, size or bytes member on
        // either side, fails the same way a differing value does.
        if (!sha256 || !recorded_sha256 || !json::identical(*sha256, *recorded_sha256) || !size || !recorded_bytes ||
            !json::identical(*size, *recorded_bytes))
            return invalid("Zur Odoz locale bytes differ from the qualified producer");
    }
    return {};
}

// Reads SDKSettings.plist under the bounded single-link rules and parses it. The SDK root must
// already be canonical, the caller's digest must be sealed and equal to the SHA-256 of the bytes
// read, and Version must be the string "27.0".
Result<PinnedFile> qualified_sdk(const std::string& sdk_root, std::string_view settings_sha256) {
    const std::string path = sdk_root + "/SDKSettings.plist";
    const std::string bytes = TRY(regular(path, PLIST_LIMIT));
    const auto settings = formats::plist::parse(bytes);
    if (!settings) return invalid(settings.error());
    // same_path compares by components, so "/sdk/" still matches "/sdk", but a root that resolves
    // elsewhere through a link fails.
    const std::string resolved = TRY(canonical(sdk_root));
    const auto* dictionary = settings->as_dictionary();
    const auto* version = dictionary ? dictionary->find("Version") : nullptr;
    const bool qualified = same_path(resolved, sdk_root) && sealed_digest(settings_sha256) && settings_sha256 == digest(bytes) &&
                           version && version->as_string() && *version->as_string() == "27.0";
    if (!qualified) return invalid("Zur Odoz probe requires the qualified macOS SDK");
    // The returned digest is the caller's text, which the check above has proved equal to
    // digest(bytes).
    return PinnedFile{path, std::string(settings_sha256), bytes.size()};
}

}  // namespace package::macos::app_intents_payload::probe
