/*
 * Wraps nlohmann::json's SAX parser with a Builder that records the first syntax error with its
 * line and column, limits nesting, and can refuse repeated keys. A check afterwards looks for a
 * NUL byte that the library would take for the end of input. parse() drives Builder through
 * sax_parse, gathers its failure and lets a stray NUL override the result. The writers share
 * dump(), which turns the library's exception into a plain message, and the remaining functions
 * compare values and fetch typed members, keeping integer and float kinds apart and answering
 * absent rather than throwing.
 */
#include "formats/json.hpp"

#include <fmt/format.h>

#include "formats/text_position.hpp"

#include <set>
#include <vector>

namespace package::formats::json {

namespace {

constexpr std::size_t MAX_DEPTH = 128;

// The place of the byte that the reader stopped at: `consumed` counts the bytes read, the end
// of the input included as one more, so that byte is at index consumed - 1.
std::string place(std::string_view bytes, std::size_t consumed) { return line_column(bytes, consumed == 0 ? 0 : consumed - 1); }

// The reader's description without its exception prefix, parsing context and echo of the input.
std::string description(const nlohmann::detail::exception& error, const std::string& token) {
    if (error.id == 406) return "number out of range";
    // For a message containing " - ", everything before it is dropped and the echo of the last
    // token is cut out. Otherwise only what follows the first ": " is kept, or the whole text if
    // there is none.
    std::string text = error.what();
    const std::size_t dash = text.find(" - ");
    if (dash == std::string::npos) {
        const std::size_t colon = text.find(": ");
        return colon == std::string::npos ? text : text.substr(colon + 2);
    }
    text.erase(0, dash + 3);
    const std::string echo = "; last read: '" + token + "'";
    if (const std::size_t at = text.find(echo); at != std::string::npos) text.erase(at, echo.size());
    return text;
}

// Builds the value through the library's own DOM builder and adds the depth limit and the
// duplicate-key check.
class Builder : public nlohmann::detail::json_sax_dom_parser<Value> {
    using Base = nlohmann::detail::json_sax_dom_parser<Value>;

public:
    // Base is built with exceptions off, so its parse_error returns false and parsing stops
    // instead of throwing. sax_parse is a template over the handler type, so these same-named
    // methods are the ones it calls.
    Builder(Value& result, std::string_view bytes, Keys keys) : Base(result, false), bytes_(bytes), keys_(keys) {}

    bool start_object(std::size_t length) {
        if (!deeper()) return false;
        // Each open object pushes its own key set, so the same key in sibling or nested objects is
        // not a duplicate.
        if (keys_ == Keys::RefuseDuplicates) open_keys_.emplace_back();
        return Base::start_object(length);
    }
    bool end_object() {
        --depth_;
        if (keys_ == Keys::RefuseDuplicates) open_keys_.pop_back();
        return Base::end_object();
    }
    bool start_array(std::size_t length) { return deeper() && Base::start_array(length); }
    bool end_array() {
        --depth_;
        return Base::end_array();
    }
    bool key(std::string& name) {
        // Only the first duplicate is kept and parsing goes on, so a later syntax error can still
        // win in failure(). For {"a":1,"a":2} the text is duplicate key "a", with the key quoted
        // by dump().
        if (keys_ == Keys::RefuseDuplicates && !open_keys_.back().insert(name).second && !duplicate_)
            duplicate_ = fmt::format("duplicate key {}", Value(name).dump());
        return Base::key(name);
    }
    bool parse_error(std::size_t consumed, const std::string& token, const nlohmann::detail::exception& error) {
        // Keeps the library's description but takes the position from place() over the original
        // bytes.
        error_ = fmt::format("{} at {}", description(error, token), place(bytes_, consumed));
        return Base::parse_error(consumed, token, error);
    }

    std::optional<ParseError> failure() const {
        // A syntax or depth error outranks a duplicate key, which gives RefuseDuplicates its
        // stated precedence.
        if (error_) return ParseError{false, *error_};
        if (duplicate_) return ParseError{true, *duplicate_};
        return std::nullopt;
    }

private:
    bool deeper() {
        if (++depth_ <= MAX_DEPTH) return true;
        // Depth 128 is allowed, and the 129th open bracket fails, whether it opens an object or an
        // array.
        error_ = fmt::format("nesting deeper than {} levels", MAX_DEPTH);
        return false;
    }

    std::string_view bytes_;
    Keys keys_;
    std::size_t depth_ = 0;
    std::vector<std::set<std::string>> open_keys_;
    std::optional<std::string> error_;
    std::optional<std::string> duplicate_;
};

// The library takes a NUL byte outside a string for the end of the input, so a value followed
// by a NUL and anything at all would read as complete. A NUL inside a string is refused as a
// control character before the reader gets that far, so when the reader stopped at "end of
// input" or succeeded, the first NUL is the byte it stopped at: an invalid character there.
std::optional<ParseError> stray_nul(std::string_view bytes, const std::optional<ParseError>& failure) {
    const std::size_t nul = bytes.find('\0');
    if (nul == std::string_view::npos) return std::nullopt;
    constexpr std::string_view END = "unexpected end of input";
    // With no failure, or only a duplicate key, the first NUL is where the value should have
    // ended, so the error names the NUL's position.
    if (!failure || failure->duplicate_key)
        return ParseError{false, fmt::format("invalid literal; expected end of input at {}", line_column(bytes, nul))};
    // An end-of-input failure is relabelled as an invalid literal and keeps the rest of its text,
    // place included. Any other failure is left as it is.
    if (failure->text.starts_with(END)) return ParseError{false, "invalid literal" + failure->text.substr(END.size())};
    return std::nullopt;
}

std::expected<std::string, std::string> dump(const Value& value, int indent) {
    try {
        // Strict handling throws on invalid UTF-8 instead of replacing it. Indent -1 gives compact
        // output, and ensure_ascii false keeps non-ASCII bytes as they are.
        return value.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
    } catch (const nlohmann::json::exception& error) {
        std::string text = error.what();
        // Drops the "[json.exception.…] " prefix so only the description remains.
        if (const std::size_t end = text.find("] "); text.starts_with("[json.exception.") && end != std::string::npos)
            text.erase(0, end + 2);
        return std::unexpected(text);
    }
}

}  // namespace

std::expected<Value, ParseError> parse(std::string_view bytes, Keys keys) {
    // The library skips a byte order mark; JSON text has none.
    if (bytes.starts_with("\xef\xbb\xbf")) return std::unexpected(ParseError{false, "unexpected byte order mark at line 1 column 1"});
    Value result;
    Builder builder(result, bytes, keys);
    const bool parsed = nlohmann::json::sax_parse(bytes.begin(), bytes.end(), &builder);
    std::optional<ParseError> failure = builder.failure();
    // sax_parse can fail without Builder recording a reason, and this fallback keeps a failed
    // parse from returning the partial value.
    if (!failure && !parsed) failure = ParseError{false, "invalid JSON"};
    // The NUL check runs first because a NUL can make the library report success or an
    // end-of-input error.
    if (auto stray = stray_nul(bytes, failure)) return std::unexpected(*stray);
    if (failure) return std::unexpected(*failure);
    return result;
}

std::expected<std::string, std::string> compact(const Value& value) { return dump(value, -1); }

std::expected<std::string, std::string> pretty(const Value& value) { return dump(value, 2); }

bool identical(const Value& a, const Value& b) {
    if (a.is_number_integer() && b.is_number_integer()) {
        // Integers of either sign kind compare by value, both as int64 when they fit, otherwise
        // both as uint64. Unsigned 5 equals signed 5, but unsigned 18446744073709551615 never
        // equals signed -1, because neither conversion fits both.
        if (auto x = as_signed(a), y = as_signed(b); x && y) return *x == *y;
        auto x = as_unsigned(a), y = as_unsigned(b);
        return x && y && *x == *y;
    }
    if (a.type() != b.type()) return false;
    if (a.is_array()) {
        if (a.size() != b.size()) return false;
        for (std::size_t i = 0; i < a.size(); ++i)
            if (!identical(a[i], b[i])) return false;
        return true;
    }
    if (a.is_object()) {
        if (a.size() != b.size()) return false;
        for (auto it = a.begin(); it != a.end(); ++it) {
            // Keys are looked up rather than walked in step, and the equal sizes make the check
            // hold in both directions.
            const Value* other = member(b, it.key());
            if (!other || !identical(it.value(), *other)) return false;
        }
        return true;
    }
    return a == b;
}

bool exact_keys(const Value& value, std::initializer_list<std::string_view> names) {
    if (!value.is_object() || value.size() != names.size()) return false;
    for (std::string_view name : names)
        if (!value.contains(name)) return false;
    return true;
}

const Value* member(const Value& object, std::string_view key) {
    if (!object.is_object()) return nullptr;
    auto found = object.find(key);
    return found == object.end() ? nullptr : &*found;
}

std::optional<std::string_view> string_member(const Value& object, std::string_view key) {
    const Value* value = member(object, key);
    if (!value || !value->is_string()) return std::nullopt;
    // The view points into the member's own string, so it lasts only as long as that member is
    // unchanged.
    return std::string_view(value->get_ref<const std::string&>());
}

std::optional<bool> bool_member(const Value& object, std::string_view key) {
    const Value* value = member(object, key);
    if (!value || !value->is_boolean()) return std::nullopt;
    return value->get<bool>();
}

std::optional<std::uint64_t> as_unsigned(const Value& value) {
    if (value.is_number_unsigned()) return value.get<std::uint64_t>();
    // A signed integer holding a non-negative value, as a value built in code may, also converts;
    // a negative one gives none.
    if (value.is_number_integer() && value.get<std::int64_t>() >= 0) return static_cast<std::uint64_t>(value.get<std::int64_t>());
    return std::nullopt;
}

std::optional<std::int64_t> as_signed(const Value& value) {
    if (value.is_number_unsigned()) {
        const auto n = value.get<std::uint64_t>();
        // Unsigned values above INT64_MAX, such as 9223372036854775808, do not fit and give none.
        if (n > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
        return static_cast<std::int64_t>(n);
    }
    if (value.is_number_integer()) return value.get<std::int64_t>();
    return std::nullopt;
}

std::optional<std::uint64_t> unsigned_member(const Value& object, std::string_view key) {
    const Value* value = member(object, key);
    return value ? as_unsigned(*value) : std::nullopt;
}

std::optional<std::int64_t> signed_member(const Value& object, std::string_view key) {
    const Value* value = member(object, key);
    return value ? as_signed(*value) : std::nullopt;
}

std::optional<double> float_member(const Value& object, std::string_view key) {
    const Value* value = member(object, key);
    // Integers are refused, so a member written as 1 gives none while 1.0 gives 1.0.
    if (!value || !value->is_number_float()) return std::nullopt;
    return value->get<double>();
}

const Value* object_member(const Value& object, std::string_view key) {
    const Value* value = member(object, key);
    return value && value->is_object() ? value : nullptr;
}

const Value* array_member(const Value& object, std::string_view key) {
    const Value* value = member(object, key);
    return value && value->is_array() ? value : nullptr;
}

}  // namespace package::formats::json
