// libFuzzer target for the App Intents JSON reader. Besides not crashing, its duplicate-key
// verdict must agree with an independent scan of the raw bytes (one key set per open object,
// string contents skipped, keys compared after decoding), and what it accepts must write and read
// back to the same compact text.
#include <cstdint>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "formats/json.hpp"
#include "packaging/macos/app_intents/app_intents_payload.hpp"

using namespace package;

namespace {

// Whether a document that parses repeats a key within one object, found from its bytes alone.
bool repeats_a_key(std::string_view bytes) {
    std::vector<std::set<std::string>> open;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        const char c = bytes[i];
        if (c == '{') open.emplace_back();
        else if (c == '}' && !open.empty()) open.pop_back();
        else if (c == '"') {
            const std::size_t start = i++;
            while (i < bytes.size() && bytes[i] != '"') i += bytes[i] == '\\' ? 2 : 1;
            const std::string_view literal = bytes.substr(start, i + 1 - start);
            std::size_t next = i + 1;
            while (next < bytes.size() && (bytes[next] == ' ' || bytes[next] == '\t' || bytes[next] == '\n' || bytes[next] == '\r')) ++next;
            if (next < bytes.size() && bytes[next] == ':' && !open.empty()) {
                auto key = formats::json::parse(literal);
                if (!key || !key->is_string()) __builtin_trap();
                if (!open.back().insert(key->get<std::string>()).second) return true;
            }
        }
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto value = macos::app_intents_payload::json_value(bytes);
    const bool parses = formats::json::parse(bytes).has_value();
    if (!parses) {
        if (value) __builtin_trap();
        return 0;
    }
    if (value.has_value() == repeats_a_key(bytes)) __builtin_trap();
    if (!value) return 0;
    auto text = formats::json::compact(*value);
    if (!text) return 0;
    auto again = macos::app_intents_payload::json_value(*text);
    if (!again || formats::json::compact(*again) != text) __builtin_trap();
    return 0;
}
