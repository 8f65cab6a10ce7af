/*
 * Drives notarization through xcrun's notarytool and stapler, then has spctl assess the result.
 * submit waits for the notary's JSON verdict, takes the last JSON value from the output with a
 * small scanner, and passes only "Accepted"; on any other status it fetches the submission log for
 * the message. notarize zips the app with ditto, submits the zip, staples and assesses the app
 * itself, then verifies its code signature. notarize_image submits the image directly. Each step
 * must succeed before the next runs.
 */
#include "packaging/macos/update/update_release.hpp"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "formats/json.hpp"
#include "packaging/macos/files.hpp"

namespace package::macos::update_release {

namespace {

// Only JSON's four white-space characters count.
bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Where the string opening at `at` ends (one past its closing quote), or npos.
std::size_t string_end(std::string_view text, std::size_t at) {
    for (std::size_t i = at + 1; i < text.size(); ++i) {
        // The character after each backslash is skipped, so an escaped quote does not close the
        // string.
        if (text[i] == '\\') ++i;
        else if (text[i] == '"') return i + 1;
    }
    return std::string_view::npos;
}

// The extent of the value that may begin at `at`; the parse decides whether it is one.
std::size_t value_end(std::string_view text, std::size_t at) {
    // Precondition: at < text.size(), which last_json_value ensures. This finds only the extent of
    // the value.
    const char first = text[at];
    if (first == '"') return string_end(text, at);
    if (first == '{' || first == '[') {
        std::size_t depth = 0;
        // Both bracket kinds raise and lower one shared depth; a mismatched pair is left for the
        // parse to refuse. Strings are skipped whole so brackets inside them don't count, and the
        // --i offsets the loop's ++i so scanning resumes just past the closing quote.
        for (std::size_t i = at; i < text.size(); ++i) {
            if (text[i] == '"') {
                i = string_end(text, i);
                if (i == std::string_view::npos) return i;
                --i;
            } else if (text[i] == '{' || text[i] == '[') {
                ++depth;
            } else if ((text[i] == '}' || text[i] == ']') && --depth == 0) {
                return i + 1;
            }
        }
        return std::string_view::npos;
    }
    // Literals match by prefix: in "nullx" the extent covers "null", and the next round stops at
    // "x".
    for (std::string_view literal : {"true", "false", "null"})
        if (text.substr(at, literal.size()) == literal) return at + literal.size();
    // A number is any run of digits, signs, dots and exponent letters, so "1-2" gets one extent,
    // which the parse then refuses.
    std::size_t end = at;
    while (end < text.size() && std::string_view("0123456789+-.eE").find(text[end]) != std::string_view::npos) ++end;
    return end == at ? std::string_view::npos : end;
}

// The last complete value of a white-space separated sequence; reading stops at the first text
// that is not a value.
std::optional<formats::json::Value> last_json_value(std::string_view text) {
    // Keeps the last value seen and stops at the first text that does not scan or parse. For
    // {"a":1} {"b":2} done it returns {"b":2}; output with no value gives nullopt.
    std::optional<formats::json::Value> last;
    std::size_t at = 0;
    while (true) {
        while (at < text.size() && json_space(text[at])) ++at;
        if (at == text.size()) return last;
        const std::size_t end = value_end(text, at);
        if (end == std::string_view::npos) return last;
        auto value = formats::json::parse(text.substr(at, end - at));
        if (!value) return last;
        last = std::move(*value);
        at = end;
    }
}

// The order is "notarytool", head, the notary's own arguments, then tail. For submit that gives:
// submit path, the notary arguments, --wait --output-format json.
std::vector<std::string> notarytool(std::vector<std::string> head, const Notary& notary,
                                    std::vector<std::string> tail = {}) {
    std::vector<std::string> arguments{"notarytool"};
    arguments.insert(arguments.end(), head.begin(), head.end());
    for (auto& argument : notary.arguments()) arguments.push_back(std::move(argument));
    arguments.insert(arguments.end(), tail.begin(), tail.end());
    return arguments;
}

// Strips spaces and \t through \r (tab, line feed, vertical tab, form feed, carriage return) from
// both ends.
std::string trimmed(std::string_view text) {
    const auto space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

// Stapling is validated before assessment. The spctl output must contain both "accepted" and
// "Notarized Developer ID"; if either is missing, the trimmed output goes into the refusal.
Status staple_and_assess(Host& host, const std::string& path, std::vector<std::string> assessment,
                         std::string_view what) {
    TRY(run(host, "/usr/bin/xcrun", {"stapler", "staple", path}));
    TRY(run(host, "/usr/bin/xcrun", {"stapler", "validate", path}));
    Invocation spctl;
    spctl.program = "/usr/sbin/spctl";
    spctl.capture_stderr = true;
    spctl.arguments = {"--assess", "--type"};
    spctl.arguments.insert(spctl.arguments.end(), assessment.begin(), assessment.end());
    spctl.arguments.insert(spctl.arguments.end(), {"--verbose=2", path});
    const std::string output = TRY(host.run(std::move(spctl)));
    if (output.find("accepted") == std::string::npos || output.find("Notarized Developer ID") == std::string::npos)
        return invalid(fmt::format("Gatekeeper did not accept the notarized {}: {}", what, trimmed(output)));
    return {};
}

}  // namespace

// Missing JSON, a missing status, and any status other than "Accepted" are each refused. The id is
// empty when the answer lacks one.
Status submit(Host& host, const std::string& path, const Notary& notary) {
    const std::string output =
        TRY(run(host, "/usr/bin/xcrun", notarytool({"submit", path}, notary, {"--wait", "--output-format", "json"})));
    const auto answer = last_json_value(output);
    if (!answer) return invalid("The notary service answered with no JSON");
    const auto status = formats::json::string_member(*answer, "status");
    if (!status) return invalid("The notary service answered without a status");
    if (*status == "Accepted") return {};
    const std::string id(formats::json::string_member(*answer, "id").value_or(""));
    // The log only explains the refusal; without it the refusal still stands.
    const std::string log = run(host, "/usr/bin/xcrun", notarytool({"log", id}, notary)).value_or("");
    return invalid(fmt::format("The notary service did not accept submission {}: {}\n{}", id, *status, log));
}

// The zip is removed only after acceptance, and removal errors are ignored. Stapling and
// assessment target the app, not the zip.
Status notarize(Host& host, const std::string& app, const std::string& work, const Notary& notary) {
    const std::string archive = (std::filesystem::path(work) / "notarization.zip").string();
    TRY(run(host, "/usr/bin/ditto", {"-c", "-k", "--keepParent", app, archive}));
    TRY_VOID(submit(host, archive, notary));
    std::error_code ignored;
    std::filesystem::remove(archive, ignored);
    TRY_VOID(staple_and_assess(host, app, {"execute"}, "app"));
    // Runs last, after stapling, so the deep strict check covers the app as it will ship.
    TRY(run(host, "codesign", {"--verify", "--deep", "--strict", app}));
    return {};
}

// The image is submitted as it is, without a zip. It is assessed as type open in the
// primary-signature context.
Status notarize_image(Host& host, const std::string& image, const Notary& notary) {
    TRY_VOID(submit(host, image, notary));
    return staple_and_assess(host, image, {"open", "--context", "context:primary-signature"}, "disk image");
}

}  // namespace package::macos::update_release
