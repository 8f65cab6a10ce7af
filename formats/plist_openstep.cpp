// The strict reader of the OpenStep text property-list form.
#include <fmt/format.h>

#include "formats/plist.hpp"
#include "formats/plist_internal.hpp"
#include "formats/utf8.hpp"

namespace package::formats::plist {

namespace {

// Every reading step returns either its result or an error message that fail has already tagged
// with a line and column.
template <typename T>
using Read = std::expected<T, std::string>;

// These are the characters an unquoted string may hold; a run of them such as 1.5 or a/b is read
// as text, because this form has no numbers or booleans.
bool is_unquoted(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '$' ||
           c == '+' || c == '/' || c == ':' || c == '.' || c == '-';
}

// Gives the digit value of a hex character in either case, or -1 when it is not hex, which every
// caller tests with a negative check.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// A recursive-descent reader: each method starts at pos_ and leaves pos_ just after what it
// consumed, and on error returns at once so that the error travels up unchanged.
class TextReader {
public:
    explicit TextReader(std::string_view input) : in_(input) {}

    // The steps run in a fixed order: the UTF-8 check over the whole input, then the byte-order
    // mark, leading space, one value, trailing space, and finally the check that nothing is left.
    Read<Value> document() {
        if (auto error = utf8::validate(in_)) return std::unexpected("property list is not UTF-8: " + error->text());
        // The UTF-8 byte-order mark is skipped only at the very start; anywhere else it reaches
        // value() and is refused as an unexpected character.
        if (in_.starts_with("\xef\xbb\xbf")) pos_ = 3;
        if (auto skipped = space(); !skipped) return std::unexpected(skipped.error());
        auto root = value(0);
        if (!root) return root;
        if (auto skipped = space(); !skipped) return std::unexpected(skipped.error());
        if (pos_ != in_.size()) return fail("unexpected content after the property list");
        return root;
    }

private:
    bool at_end() const { return pos_ >= in_.size(); }
    char peek() const { return at_end() ? '\0' : in_[pos_]; }

    // Errors name the line and column of the byte offset at, which is the current position unless
    // a caller passes the start of the construct.
    std::unexpected<std::string> fail(std::string_view what, std::size_t at) const {
        return std::unexpected(fmt::format("{} at {}", what, detail::line_column(in_, at)));
    }
    std::unexpected<std::string> fail(std::string_view what) const { return fail(what, pos_); }

    // White space and comments.
    Read<void> space() {
        for (;;) {
            while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r' || peek() == '\f' || peek() == '\v'))
                ++pos_;
            const std::string_view rest = in_.substr(pos_);
            if (rest.starts_with("//")) {
                const std::size_t end = in_.find('\n', pos_);
                pos_ = end == std::string_view::npos ? in_.size() : end + 1;
            } else if (rest.starts_with("/*")) {
                const std::size_t end = in_.find("*/", pos_ + 2);
                if (end == std::string_view::npos) return fail("unterminated comment");
                pos_ = end + 2;
            } else {
                return {};
            }
        }
    }

    // The root has depth 0 and each array or dictionary adds one to its children, so a value at
    // depth 513 or deeper is refused before any recursion.
    Read<Value> value(std::size_t depth) {
        if (depth > detail::MAX_DEPTH) return fail(fmt::format("nesting deeper than {} levels", detail::MAX_DEPTH));
        // Testing the end here gives a clearer message than string() would report for the '\0'
        // that peek returns at the end.
        if (at_end()) return fail("unexpected end of input, expected a value");
        const char c = peek();
        if (c == '{') return dictionary(depth);
        if (c == '(') return array(depth);
        if (c == '<') return data();
        // Anything that is not a container or data must be a string, quoted or unquoted.
        auto text = string();
        if (!text) return std::unexpected(text.error());
        return Value(std::move(*text));
    }

    // An empty unquoted run means the current character cannot begin a value, as with ';' or '}',
    // and that character is named in the error.
    Read<std::string> string() {
        const char c = peek();
        if (c == '"' || c == '\'') return quoted();
        const std::size_t start = pos_;
        while (!at_end() && is_unquoted(peek())) ++pos_;
        if (pos_ == start) return fail(fmt::format("unexpected character '{}'", c));
        return std::string(in_.substr(start, pos_ - start));
    }

    // Only the opening quote character closes the string, so the other quote is literal; raw
    // characters, newlines included, are copied as they stand. start points errors at the opening
    // quote.
    Read<std::string> quoted() {
        const std::size_t start = pos_;
        const char quote = in_[pos_++];
        std::string out;
        for (;;) {
            if (at_end()) return fail("unterminated quoted string", start);
            const char c = in_[pos_];
            if (c == quote) break;
            if (c != '\\') {
                out += c;
                ++pos_;
                continue;
            }
            if (auto escaped = escape(out); !escaped) return std::unexpected(escaped.error());
        }
        // Steps past the closing quote, which is not part of the text.
        ++pos_;
        return out;
    }

    // One backslash escape, appended as UTF-8.
    Read<void> escape(std::string& out) {
        // start is the backslash offset for errors; pos_ then moves past both the backslash and
        // the escape letter.
        const std::size_t start = pos_++;
        if (at_end()) return fail("unterminated quoted string", start);
        const char c = in_[pos_++];
        switch (c) {
        case 'a': out += '\a'; return {};
        case 'b': out += '\b'; return {};
        case 'f': out += '\f'; return {};
        case 'n': out += '\n'; return {};
        case 'r': out += '\r'; return {};
        case 't': out += '\t'; return {};
        case 'v': out += '\v'; return {};
        case '"': case '\'': case '\\': out += c; return {};
        case 'U': return unicode_escape(out, start);
        default: break;
        }
        // An octal escape takes one to three digits: "\101" gives 'A', "\1012" gives 'A' followed
        // by a literal '2', and "\0" gives a NUL byte. Values of 0x80 and above, such as "\200",
        // are refused.
        if (c >= '0' && c <= '7') {
            unsigned code = static_cast<unsigned>(c - '0');
            for (int digits = 1; digits < 3 && peek() >= '0' && peek() <= '7'; ++digits) code = code * 8 + static_cast<unsigned>(in_[pos_++] - '0');
            if (code >= 0x80) return fail("octal escape beyond ASCII", start);
            out += static_cast<char>(code);
            return {};
        }
        // Any other letter, such as \x, fails with the error at the backslash.
        return fail(fmt::format("unknown escape \\{}", c), start);
    }

    // Four hex digits after "\U", as one UTF-16 unit.
    Read<char32_t> utf16_unit(std::size_t start) {
        // Requires exactly four hex digits; at the end of input peek returns '\0', which is not
        // hex, so a short escape fails rather than reading past the end.
        char32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = hex_value(peek());
            if (digit < 0) return fail("\\U must be followed by four hex digits", start);
            unit = unit * 16 + static_cast<char32_t>(digit);
            ++pos_;
        }
        return unit;
    }

    // A lone low surrogate is refused. A high one needs "\U" and a low surrogate right after it:
    // "\UD83D\UDE00" gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, so append_utf8 never receives
    // a surrogate.
    Read<void> unicode_escape(std::string& out, std::size_t start) {
        auto unit = utf16_unit(start);
        if (!unit) return std::unexpected(unit.error());
        char32_t code = *unit;
        if (code >= 0xdc00 && code <= 0xdfff) return fail("unpaired UTF-16 surrogate in \\U escape", start);
        if (code >= 0xd800 && code <= 0xdbff) {
            // A high surrogate takes its partner from the next escape.
            if (!in_.substr(pos_).starts_with("\\U")) return fail("unpaired UTF-16 surrogate in \\U escape", start);
            // Errors in the second escape's digits point at the second backslash; a wrong partner
            // value is reported at the first.
            const std::size_t second = pos_;
            pos_ += 2;
            auto low = utf16_unit(second);
            if (!low) return std::unexpected(low.error());
            if (*low < 0xdc00 || *low > 0xdfff) return fail("unpaired UTF-16 surrogate in \\U escape", start);
            code = 0x10000 + ((code - 0xd800) << 10) + (*low - 0xdc00);
        }
        detail::append_utf8(out, code);
        return {};
    }

    // Reads hex pairs between '<' and '>'. Space, tab, CR and LF may separate pairs but not split
    // one, and comments are not allowed here: "<48 69>" gives "Hi", "<>" gives empty data, and
    // "<abc>" fails as an odd count.
    Read<Value> data() {
        const std::size_t start = pos_++;
        std::string bytes;
        for (;;) {
            while (!at_end() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) ++pos_;
            if (at_end()) return fail("unterminated data", start);
            if (peek() == '>') break;
            const int high = hex_value(peek());
            // The bounds check keeps the low digit from reading past the end of the input.
            const int low = pos_ + 1 < in_.size() ? hex_value(in_[pos_ + 1]) : -1;
            if (high < 0) return fail("invalid hex digit in data");
            if (low < 0) return fail(pos_ + 1 < in_.size() && in_[pos_ + 1] == '>' ? "odd number of hex digits in data" : "invalid hex digit in data", pos_ + 1);
            bytes += static_cast<char>(high * 16 + low);
            pos_ += 2;
        }
        ++pos_;
        return Value(Data{std::move(bytes)});
    }

    // A comma may follow the last item, as in "(a, b,)", because after a comma the loop accepts
    // ')'; a leading comma, as in "(,)", reaches string() and fails.
    Read<Value> array(std::size_t depth) {
        const std::size_t start = pos_++;
        Array items;
        for (;;) {
            if (auto skipped = space(); !skipped) return std::unexpected(skipped.error());
            if (at_end()) return fail("unterminated array", start);
            if (peek() == ')') break;
            auto item = value(depth + 1);
            if (!item) return item;
            items.push_back(std::move(*item));
            if (auto skipped = space(); !skipped) return std::unexpected(skipped.error());
            if (peek() == ',') ++pos_;
            else if (peek() != ')') return at_end() ? fail("unterminated array", start) : fail("expected ',' or ')' in array");
        }
        ++pos_;
        return Value(std::move(items));
    }

    // Each entry is key = value; and the ';' is required even after the last entry. A key that
    // insert reports as already present fails at that key's offset, but only after its whole value
    // has been read.
    Read<Value> dictionary(std::size_t depth) {
        const std::size_t start = pos_++;
        Dictionary entries;
        for (;;) {
            if (auto skipped = space(); !skipped) return std::unexpected(skipped.error());
            if (at_end()) return fail("unterminated dictionary", start);
            if (peek() == '}') break;
            const std::size_t key_at = pos_;
            // The end was tested above, so this turns a container or data in key position into a
            // clear error instead of an unexpected-character one.
            if (peek() == '{' || peek() == '(' || peek() == '<') return fail("dictionary key is not a string");
            auto key = string();
            if (!key) return std::unexpected(key.error());
            if (auto skipped = space(); !skipped) return std::unexpected(skipped.error());
            // At the end of input peek returns '\0', so a missing '=' there produces this same
            // message.
            if (peek() != '=') return fail(fmt::format("expected '=' after key \"{}\"", *key));
            ++pos_;
            if (auto skipped = space(); !skipped) return std::unexpected(skipped.error());
            auto item = value(depth + 1);
            if (!item) return item;
            if (auto skipped = space(); !skipped) return std::unexpected(skipped.error());
            if (peek() != ';') return fail(fmt::format("expected ';' after the value of key \"{}\"", *key));
            ++pos_;
            if (!entries.insert(*key, std::move(*item))) return fail(fmt::format("duplicate key \"{}\"", *key), key_at);
        }
        ++pos_;
        return Value(std::move(entries));
    }

    // A view of the caller's bytes, not a copy; the bytes must outlive the reader. pos_ is a byte
    // offset into it.
    std::string_view in_;
    std::size_t pos_ = 0;
};

}  // namespace

// A fresh reader is used for each call, so no state carries over between parses.
std::expected<Value, std::string> parse_openstep(std::string_view bytes) { return TextReader(bytes).document(); }

}  // namespace package::formats::plist
