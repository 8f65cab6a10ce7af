// The probe's link binding into the app build and the extraction of Apple's metadata from the
// final executable.
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "formats/utf8.hpp"
#include "packaging/macos/app_intents/probe.hpp"

namespace package::macos::app_intents_payload::probe {

namespace json = formats::json;

namespace {

// The linker writes this map under inputs through the -map flag added in bind; verify_link reads
// it back from the same place.
constexpr std::string_view LINK_MAP = "final-link.map";
// Passed to the extractor as --xcode-version, and required again in the stored record and its
// arguments by validate_extraction.
constexpr std::string_view TOOLS_VERSION = "27A266a";
constexpr std::string_view TRIPLE = "arm64-apple-macosx14.0";

// bind forces each of these symbols in with -u so the linker must resolve it. verify_link then
// requires each one to be defined and absent from the undefined list.
constexpr std::array<std::string_view, 4> ABI_SYMBOLS = {"vesk_intents_submit_v1", "vesk_intents_confirm_v1",
                                                         "vesk_intents_cancel_v1", "vesk_intents_release_result_v1"};

// Each entry is compared as one whole line of the defined-symbol listing and addressed by the
// 1-based positions from stage_conformances.
constexpr std::array<std::string_view, 16> CONFORMANCES = {
    "_$s17VeskIntentsBridge08StartNewA10ChatIntentV03AppB00hG0AAMc",
    "_$s17VeskIntentsBridge17QuorvainShortcutsV03AppB00F17ShortcutsProviderAAMc",
    "_$s17VeskIntentsBridge04OpenA6IntentV03AppB00fE0AAMc",
    "_$s17VeskIntentsBridge30ContinueLastConversationIntentV03AppB00hG0AAMc",
    "_$s17VeskIntentsBridge18ConvertUnitsIntentV03AppB00gF0AAMc",
    "_$s17VeskIntentsBridge14DateTimeIntentV03AppB00gF0AAMc",
    "_$s17VeskIntentsBridge03AskA6IntentV03AppB00fE0AAMc",
    "_$s17VeskIntentsBridge24ListTodayRemindersIntentV03AppB00hG0AAMc",
    "_$s17VeskIntentsBridge0A10ModelQueryV03AppB006EntityE0AAMc",
    "_$s17VeskIntentsBridge0A11ModelEntityV03AppB00fE0AAMc",
    "_$s17VeskIntentsBridge17ConversationQueryV03AppB006EntityE0AAMc",
    "_$s17VeskIntentsBridge18ConversationEntityV03AppB00fE0AAMc",
    "_$s17VeskIntentsBridge24QuickCalendarEventIntentV03AppB00hG0AAMc",
    "_$s17VeskIntentsBridge19QuickReminderIntentV03AppB00gF0AAMc",
    "_$s17VeskIntentsBridge28StartVoiceConversationIntentV03AppB00hG0AAMc",
    "_$s17VeskIntentsBridge18VoiceCaptureIntentV03AppB00gF0AAMc",
};

// verify_link looks for each entry in the link map as "<archive>(<object>)", addressed by the
// 1-based positions from stage_objects.
constexpr std::array<std::string_view, 16> OBJECTS = {
    "IntentTransport.swift.o", "NewChatIntent.swift.o", "ShortcutsProvider.swift.o", "OpenVeskIntent.swift.o",
    "ContinueLastConversationIntent.swift.o", "ConvertUnitsIntent.swift.o", "DateTimeIntent.swift.o",
    "AskVeskIntent.swift.o", "IntentPayload.swift.o", "IntentRequest.swift.o", "ListTodayRemindersIntent.swift.o",
    "VeskIntentEntities.swift.o", "QuickCalendarEventIntent.swift.o", "QuickReminderIntent.swift.o",
    "StartVoiceConversationIntent.swift.o", "VoiceCaptureIntent.swift.o",
};

// Table positions (counting from 1) of each stage's conformances and producer objects, in order.
std::vector<int> stage_conformances(Inventory inventory) {
    // Each earlier stage extends the one before it. For example, new_chat_open_probe requires
    // CONFORMANCES[0..2]. The native stage lists positions 1 to 16 once each; order does not
    // matter, because each is checked on its own.
    switch (inventory) {
        case Inventory::new_chat_probe: return {1, 2};
        case Inventory::new_chat_open_probe: return {1, 2, 3};
        case Inventory::new_chat_open_continue_probe: return {1, 2, 3, 4};
        case Inventory::new_chat_open_continue_utilities_probe: return {1, 2, 3, 4, 5, 6};
        case Inventory::native_intents_probe: return {7, 4, 5, 6, 8, 9, 10, 11, 12, 1, 3, 13, 14, 2, 15, 16};
    }
    // An Inventory value outside these cases gets an empty list, so verify_link then checks no
    // conformance for it.
    return {};
}

std::vector<int> stage_objects(Inventory inventory) {
    switch (inventory) {
        case Inventory::new_chat_probe: return {1, 2, 3};
        case Inventory::new_chat_open_probe: return {1, 2, 3, 4};
        case Inventory::new_chat_open_continue_probe: return {1, 2, 3, 4, 5};
        case Inventory::new_chat_open_continue_utilities_probe: return {1, 2, 3, 4, 5, 6, 7};
        // All sixteen object positions appear exactly once, so the native stage requires every
        // producer object in the map.
        case Inventory::native_intents_probe: return {8, 5, 6, 7, 9, 10, 1, 11, 12, 2, 4, 13, 14, 3, 15, 16};
    }
    return {};
}

// Whether `line` is one whole line of the text (a carriage return before the line feed dropped).
bool has_line(std::string_view text, std::string_view line) {
    // A final line without a line feed is still checked. For example, "_a\r\n_b" contains both
    // "_a" and "_b". Empty text yields false.
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view current = text.substr(at, end - at);
        if (current.ends_with('\r')) current.remove_suffix(1);
        if (current == line) return true;
        // For an unterminated last line, end equals size, so `at` moves past the end and the loop
        // stops.
        at = end + 1;
    }
    return false;
}

// Splits on white space, so a name counts as present wherever it stands among the words, not only
// as a whole line.
bool has_word(std::string_view text, std::string_view word) {
    for (const std::string& w : white_space_words(text))
        if (w == word) return true;
    return false;
}

// Refuses invalid UTF-8, line breaks, the 0x1f unit separator that joins CARGO_ENCODED_RUSTFLAGS
// entries, and commas, which -Wl, would split into separate linker arguments.
bool delimited(std::string_view path) {
    return !formats::utf8::valid(path) || path.find_first_of(std::string_view("\n\r\x1f,", 4)) != std::string_view::npos;
}

// mkdir fails if the path already exists, so extract cannot reuse an earlier stage directory. The
// mode is still reduced by the process umask.
Status make_directory(const std::string& path) {
    if (::mkdir(path.c_str(), 0777) != 0) return io_error(path, errno);
    return {};
}

bool hex_digest(const Value& value) { return value.is_string() && sealed_digest(value.get_ref<const std::string&>()); }

}  // namespace

// Accepts only `dx bundle` with --locked, --release and exactly one --target followed by
// aarch64-apple-darwin, and with none of the five variables it sets already present. It then
// appends those variables with the link flags.
Result<Invocation> Prepared::bind(Invocation invocation) const {
    TRY_VOID(verify());
    const auto& a = invocation.arguments;
    const auto has = [&](std::string_view x) { return std::find(a.begin(), a.end(), x) != a.end(); };
    bool target = false;
    // The pair may stand anywhere in the arguments. The count check below makes it the only
    // --target.
    for (std::size_t i = 0; i + 1 < a.size(); ++i) target = target || (a[i] == "--target" && a[i + 1] == "aarch64-apple-darwin");
    // Refusing any pre-set entry means each of the five variables appears exactly once after
    // binding.
    const bool preset = std::any_of(invocation.environment.begin(), invocation.environment.end(), [](const EnvironmentPair& e) {
        return e.first == "SDKROOT" || e.first == "RUSTFLAGS" || e.first == "DEVELOPER_DIR" || e.first == "CARGO_ENCODED_RUSTFLAGS" ||
               e.first == "CARGO_TARGET_AARCH64_APPLE_DARWIN_LINKER";
    });
    if (invocation.program != "dx" || a.empty() || a[0] != "bundle" || !has("--locked") || !has("--release") ||
        std::count(a.begin(), a.end(), "--target") != 1 || !target || preset)
        return invalid("Zur Odoz archive can link only into the isolated arm64 release probe");
    const auto toolchain = ancestor(extractor.path, 3);
    if (!toolchain) return invalid("Zur Odoz extractor toolchain is missing");
    const std::string map = join(inputs, LINK_MAP);
    const std::string toolchain_swift = join(*toolchain, "usr/lib/swift/macosx");
    const std::string sdk_swift = join(sdk_root, "usr/lib/swift");
    for (std::string_view path : {std::string_view(archive), std::string_view(map), std::string_view(toolchain_swift),
                                  std::string_view(sdk_swift), std::string_view(linker)})
        if (delimited(path)) return invalid("Zur Odoz link paths contain unsupported delimiters");
    // The archive is force-loaded whole, the map is written for verify_link, and both Swift
    // library directories are searched. The runtime path points at the system Swift libraries.
    std::vector<std::string> flags = {"-C", "linker=" + linker,
                                      "-C", "link-arg=-isysroot" + sdk_root,
                                      "-C", "link-arg=-Wl,-force_load," + archive,
                                      "-C", "link-arg=-Wl,-map," + map,
                                      "-L", "native=" + toolchain_swift,
                                      "-L", "native=" + sdk_swift,
                                      "-C", "link-arg=-Wl,-rpath,/usr/lib/swift"};
    for (std::string_view symbol : ABI_SYMBOLS) {
        flags.push_back("-C");
        flags.push_back(fmt::format("link-arg=-Wl,-u,_{}", symbol));
    }
    const auto developer = ancestor(*toolchain, 2);
    if (!developer) return invalid("Zur Odoz developer directory is missing");
    std::string encoded;
    // Entries are joined with 0x1f and no trailing separator: {"-C", "linker=/l"} becomes
    // "-C\x1flinker=/l".
    for (std::size_t i = 0; i < flags.size(); ++i) encoded += (i ? "\x1f" : "") + flags[i];
    // RUSTFLAGS is set empty next to the encoded form, so that only the encoded flags carry link
    // arguments.
    invocation.environment.insert(invocation.environment.end(), {{"CARGO_ENCODED_RUSTFLAGS", encoded},
                                                                 {"RUSTFLAGS", ""},
                                                                 {"SDKROOT", sdk_root},
                                                                 {"DEVELOPER_DIR", *developer},
                                                                 {"CARGO_TARGET_AARCH64_APPLE_DARWIN_LINKER", linker}});
    return invocation;
}

// The executable must be arm64 only. `nm -gjU` lists defined external names, one per line, and `nm
// -u` lists undefined ones. Each ABI symbol must appear in the first listing and not in the
// second.
Status Prepared::verify_link(Host& host, const std::string& executable) const {
    TRY_VOID(host.verify_architectures(executable, {Architecture::arm64}));
    const std::string defined = TRY(run(host, "/usr/bin/nm", {"-gjU", executable}));
    const std::string undefined = TRY(run(host, "/usr/bin/nm", {"-u", executable}));
    for (std::string_view symbol : ABI_SYMBOLS) {
        const std::string name = fmt::format("_{}", symbol);
        if (!has_line(defined, name) || has_word(undefined, name))
            return invalid("Final Rust executable does not resolve the exact App Intents ABI");
    }
    for (int i : stage_conformances(inventory))
        if (!has_line(defined, CONFORMANCES[i - 1])) return invalid("Final Rust executable lost an App Intents conformance");
    // The map is read under the binary limit and must be valid UTF-8 before it is searched as
    // text.
    const std::string map = TRY(regular(join(inputs, LINK_MAP), BINARY_LIMIT));
    if (!formats::utf8::valid(map)) return invalid("Zur Odoz link map is not text");
    for (int i : stage_objects(inventory))
        if (map.find(fmt::format("{}({})", archive, OBJECTS[i - 1])) == std::string::npos)
            return invalid("Zur Odoz final link map does not retain every producer object");
    return {};
}

// Order matters here. The inputs and the link are verified, a new directory is made, the lists are
// written, and the extractor runs with a clean environment. After the run the executable must be
// unchanged and the inputs are re-verified, then the metadata is validated and the record is
// built.
Result<Extraction> Prepared::extract(Host& host, const std::string& executable, std::string_view name) const {
    TRY_VOID(verify());
    TRY_VOID(verify_link(host, executable));
    const std::string directory = join(inputs, name);
    TRY_VOID(make_directory(directory));
    const std::string sources = join(directory, "sources.list");
    const std::string constants = join(directory, "constants.list");
    const std::string dependencies = join(directory, "dependencies.list");
    const std::string static_dependencies = join(directory, "static-dependencies.list");
    // The source, constant and dependency lists are empty. Only the static list names a file, the
    // static metadata path, as one line.
    for (const std::string* list : {&sources, &constants, &dependencies}) TRY_VOID(write_new(*list, ""));
    TRY_VOID(write_new(static_dependencies, static_metadata + "\n"));
    const std::string output = join(directory, "output");
    TRY_VOID(make_directory(output));
    const auto toolchain = ancestor(extractor.path, 3);
    if (!toolchain) return invalid("Zur Odoz toolchain is missing");

    const std::string identity(settings::STORE_APP_IDENTIFIER);
    Invocation run_extractor;
    run_extractor.program = extractor.path;
    run_extractor.arguments = {"--toolchain-dir", *toolchain, "--module-name", "vesk", "--bundle-identifier", identity,
                               "--sdk-root", sdk_root, "--xcode-version", std::string(TOOLS_VERSION), "--platform-family",
                               "macOS", "--deployment-target", "14.0", "--output", output, "--target-triple",
                               std::string(TRIPLE), "--binary-file", executable, "--source-file-list", sources,
                               "--swift-const-vals-list", constants, "--metadata-file-list", dependencies,
                               "--static-metadata-file-list", static_dependencies, "--stringsdata-file",
                               join(output, "ExtractedAppShortcutsMetadata.stringsdata"), "--force",
                               "--compile-time-extraction", "--deployment-aware-processing"};
    run_extractor.clean_environment = true;
    // The digest taken before the run is the one recorded as binary_sha256. A different digest
    // afterwards refuses the extraction.
    const std::string before = TRY(binary_digest(executable));
    const std::string diagnostic = TRY(host.run(run_extractor));
    if (TRY(binary_digest(executable)) != before) return invalid("Rust executable changed during final App Intents extraction");
    // The prepared inputs are proved again after the external process has run, before its outputs
    // are trusted as input to validation.
    TRY_VOID(verify());
    std::string version_json = TRY(regular(join(output, "Metadata.appintents/version.json"), VERSION_LIMIT));
    std::string actionsdata = TRY(regular(join(output, "Metadata.appintents/extract.actionsdata"), BINARY_LIMIT));
    TRY(validate_metadata(inventory, version_json, actionsdata, settings::STORE_APP_IDENTIFIER));

    // Arguments and the diagnostic go through a lossy conversion so that non-UTF-8 bytes cannot
    // fail the JSON record.
    Value arguments = Value::array();
    for (const std::string& argument : run_extractor.arguments) arguments.push_back(formats::utf8::lossy(argument));
    // The keys must equal the exact set that validate_extraction passes to fields(); a key added
    // here fails validation until it is added there too.
    Value object = {
        {"archive_sha256", pins(inventory).archive_sha256},
        {"arguments", arguments},
        {"binary_sha256", before},
        {"binary_state", name == "after-signing" ? "signed" : "before_signing"},
        {"bundle_identifier", identity},
        {"diagnostic", formats::utf8::lossy(diagnostic)},
        {"exit_code", 0},
        {"extractor_sha256", extractor.sha256},
        {"extractor_version", TOOLS_VERSION},
        {"final_ready", false},
        {"metadata_sha256", digest(actionsdata)},
        {"module", "vesk"},
        {"os_discovery_verified", false},
        {"producer_descriptor_sha256", descriptor_sha256},
        {"stage", "containing_application"},
        {"static_metadata_sha256", pins(inventory).static_metadata_sha256},
        {"version_sha256", digest(version_json)},
    };
    return Extraction{std::move(version_json), std::move(actionsdata), std::move(object)};
}

// Requires the exact key set, values equal to the pins and fixed texts, sealed digests, a zero
// exit code, both readiness flags false and a diagnostic of at most 262,144 bytes. It then checks
// the recorded arguments.
Status validate_extraction(Inventory inventory, const Value& object, std::string_view descriptor_sha256, std::string_view state) {
    TRY(fields(object, {"archive_sha256", "arguments", "binary_sha256", "binary_state", "bundle_identifier", "diagnostic",
                        "exit_code", "extractor_sha256", "extractor_version", "final_ready", "metadata_sha256", "module",
                        "os_discovery_verified", "producer_descriptor_sha256", "stage", "static_metadata_sha256",
                        "version_sha256"}));
    const auto& pin = pins(inventory);
    const auto diagnostic = json::string_member(object, "diagnostic");
    const bool proof = json::string_member(object, "stage") == "containing_application" &&
                       json::string_member(object, "binary_state") == state && sealed_digest(descriptor_sha256) &&
                       json::string_member(object, "producer_descriptor_sha256") == descriptor_sha256 &&
                       json::string_member(object, "archive_sha256") == pin.archive_sha256 && pin.archive_sha256.size() == 64 &&
                       json::string_member(object, "static_metadata_sha256") == pin.static_metadata_sha256 &&
                       pin.static_metadata_sha256.size() == 64 &&
                       json::string_member(object, "bundle_identifier") == settings::STORE_APP_IDENTIFIER &&
                       json::string_member(object, "module") == "vesk" &&
                       json::string_member(object, "extractor_version") == TOOLS_VERSION &&
                       object["exit_code"].is_number_integer() && json::as_unsigned(object["exit_code"]) == 0 &&
                       json::identical(object["final_ready"], false) && json::identical(object["os_discovery_verified"], false) &&
                       hex_digest(object["binary_sha256"]) && hex_digest(object["extractor_sha256"]) &&
                       hex_digest(object["version_sha256"]) && hex_digest(object["metadata_sha256"]) && diagnostic &&
                       diagnostic->size() <= 262144;
    if (!proof) return invalid("Zur Odoz final-app extraction proof changed");
    const auto arguments = TRY(strings(object["arguments"]));
    const std::string identity(settings::STORE_APP_IDENTIFIER);
    const std::pair<std::string_view, std::string_view> pairs[] = {
        {"--module-name", "vesk"},          {"--bundle-identifier", identity}, {"--xcode-version", TOOLS_VERSION},
        {"--platform-family", "macOS"},     {"--deployment-target", "14.0"},   {"--target-triple", TRIPLE},
    };
    // Either of these options anywhere in the arguments refuses the record.
    bool exact = std::none_of(arguments.begin(), arguments.end(), [](std::string_view a) {
        return a == "--force-metadata-output" || a == "--no-app-shortcuts-localization";
    });
    // Each option must occur exactly once and be followed immediately by its value. A count of
    // zero short-circuits before `first + 1` is formed, and an option in last place fails because
    // `first + 1` is the end.
    for (const auto& [option, value] : pairs) {
        const auto first = std::find(arguments.begin(), arguments.end(), option);
        exact = exact && std::count(arguments.begin(), arguments.end(), option) == 1 && first + 1 != arguments.end() &&
                *(first + 1) == value;
    }
    if (!exact) return invalid("Zur Odoz final-app extraction command changed");
    return {};
}

}  // namespace package::macos::app_intents_payload::probe
