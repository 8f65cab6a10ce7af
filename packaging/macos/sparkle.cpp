/*
 * Holds the update feed check and the framework facts used when inspecting a built app: where
 * Sparkle.framework sits, the order its pieces are signed in, and which entitlements each piece
 * may carry. UpdateFeed::parse accepts only the release host's stable feed or a qa- channel there,
 * and configured_feed supplies the stable feed when no value is set.
 */
#include "packaging/macos/sparkle.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "formats/utf8.hpp"
#include "packaging/macos/entitlements.hpp"
#include "packaging/settings.hpp"

namespace package::macos::sparkle {

namespace {

constexpr std::string_view FEED_PATH = "mac-rust/updates/";
constexpr std::string_view STABLE = "stable";
constexpr std::string_view APPCAST = "/appcast.xml";

std::string feed_prefix() { return fmt::format("https://{}/{}", settings::RELEASE_HOST, FEED_PATH); }

bool qa_name_character(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-'; }

bool valid_channel(std::string_view channel) {
    if (channel == STABLE) return true;
    if (!channel.starts_with("qa-")) return false;
    std::string_view name = channel.substr(3);
    // A qa- name is 1 to 40 characters of lower-case letters, digits and hyphens. For example,
    // qa-fix-1 passes and qa-Fix fails.
    return !name.empty() && name.size() <= 40 && std::all_of(name.begin(), name.end(), qa_name_character);
}

}  // namespace

Result<UpdateFeed> UpdateFeed::parse(std::string_view text) {
    const std::string prefix = feed_prefix();
    std::string_view rest = text;
    if (rest.starts_with(prefix)) {
        rest.remove_prefix(prefix.size());
        if (rest.size() >= APPCAST.size() && rest.ends_with(APPCAST)) {
            std::string_view channel = rest.substr(0, rest.size() - APPCAST.size());
            if (valid_channel(channel)) return UpdateFeed(std::string(text), std::string(channel));
        }
    }
    return invalid(fmt::format("VESK_MAC_UPDATE_FEED must be https://{}/{}{}{} or a qa-<name> channel there",
                               settings::RELEASE_HOST, FEED_PATH, STABLE, APPCAST));
}

Result<UpdateFeed> configured_feed(const std::optional<std::string>& value) {
    if (!value) return UpdateFeed::parse(fmt::format("{}{}{}", feed_prefix(), STABLE, APPCAST));
    if (!formats::utf8::valid(*value)) return invalid("VESK_MAC_UPDATE_FEED must be UTF-8");
    return UpdateFeed::parse(*value);
}

std::optional<std::string> embedded(const std::string& app) {
    std::string framework = app + "/Contents/Frameworks/Sparkle.framework";
    std::error_code error;
    if (!std::filesystem::is_directory(framework, error)) return std::nullopt;
    return framework;
}

std::vector<SignedCode> signed_code(const std::string& framework) {
    std::vector<SignedCode> code;
    for (std::string_view kind : {"Versions/B/XPCServices/Installer.xpc", "Versions/B/XPCServices/Downloader.xpc",
                                  "Versions/B/Updater.app", "Versions/B/Autoupdate"})
        code.push_back({fmt::format("{}/{}", framework, kind), std::string(kind)});
    // An empty kind marks the framework itself, listed after the four pieces it contains.
    code.push_back({framework, ""});
    return code;
}

bool acceptable_entitlements(std::string_view kind, std::string_view text) {
    const std::size_t keys = count_occurrences(text, "<key>");
    // Keys are counted in the raw text. Autoupdate may carry exactly one key, and both its name
    // and its string value must appear.
    if (kind != "Versions/B/Autoupdate") return keys == 0;
    return keys == 1 && text.find("<key>com.apple.application-identifier</key>") != std::string_view::npos &&
           text.find("<string>org.sparkle-project.Sparkle.Autoupdate</string>") != std::string_view::npos;
}

}  // namespace package::macos::sparkle
