// The strict reader of the XML property-list form.
#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "formats/base64.hpp"
#include "formats/plist.hpp"
#include "formats/plist_internal.hpp"
#include "formats/utf8.hpp"

namespace package::formats::plist {

namespace {

// Every reading step returns either its result or an error message that fail has already tagged
// with a line and column.
template <typename T>
using Read = std::expected<T, std::string>;

// Only XML's four white-space characters; form feed and vertical tab count as text.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Any run of these characters is accepted as a name by name(), including one that begins with a
// digit, and only ASCII is allowed.
bool is_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
           c == ':' || c == '.';
}

// The characters that XML 1.0 allows: tab, LF and CR among the controls, and no surrogates, U+FFFE
// or U+FFFF.
bool is_xml_char(char32_t c) {
    return c == '\t' || c == '\n' || c == '\r' || (c >= 0x20 && c <= 0xd7ff) || (c >= 0xe000 && c <= 0xfffd) ||
           (c >= 0x10000 && c <= 0x10ffff);
}

std::string_view trim(std::string_view text) {
    while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
    return text;
}

// Folds only ASCII letters; it is used for the XML target name and the encoding label.
bool equals_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// What open_tag read. Callers treat empty as an element with no content and use offset, the
// position of its '<', to place errors.
struct Tag {
    std::string name;
    // Attributes in the order they appear, with duplicates already refused by attributes().
    std::vector<std::pair<std::string, std::string>> attributes;
    bool empty = false;  // written as <name/>
    std::size_t offset = 0;
};

// A recursive-descent reader over in_: each method starts at pos_ and leaves pos_ just after what
// it consumed, returning the first error unchanged.
class XmlReader {
public:
    explicit XmlReader(std::string_view input) : in_(input) {}

    // The steps run in a fixed order: the UTF-8 check, then the check that every code point is
    // allowed in XML, the byte-order mark, an optional declaration, misc, an optional document
    // type, misc, the plist element, misc, and the end check.
    Read<Value> document() {
        if (auto error = utf8::validate(in_)) return std::unexpected("property list is not UTF-8: " + error->text());
        // This runs after validation because first_non_xml_char derives each code point's width
        // from its lead byte alone.
        if (auto bad = first_non_xml_char()) return fail(fmt::format("invalid character U+{:04X}", static_cast<std::uint32_t>(bad->first)), bad->second);
        if (in_.starts_with("\xef\xbb\xbf")) pos_ = 3;
        // "<?xml" counts as the declaration only when space or '?' follows, so "<?xml-stylesheet
        // ...?>" is left to misc as an ordinary processing instruction.
        if (rest().starts_with("<?xml") && pos_ + 5 < in_.size() && (is_space(in_[pos_ + 5]) || in_[pos_ + 5] == '?')) {
            if (auto declared = declaration(); !declared) return std::unexpected(declared.error());
        }
        if (auto skipped = misc(); !skipped) return std::unexpected(skipped.error());
        if (rest().starts_with("<!DOCTYPE")) {
            if (auto typed = doctype(); !typed) return std::unexpected(typed.error());
            if (auto skipped = misc(); !skipped) return std::unexpected(skipped.error());
        }
        // Refuses names that merely start with plist, such as "<plists>"; input that ends right
        // after "<plist" passes here and fails in open_tag.
        if (!rest().starts_with("<plist") || (pos_ + 6 < in_.size() && is_name_char(in_[pos_ + 6])))
            return fail("expected the <plist> element");
        auto root = plist();
        if (!root) return root;
        if (auto skipped = misc(); !skipped) return std::unexpected(skipped.error());
        if (pos_ != in_.size()) return fail("unexpected content after the property list");
        return root;
    }

private:
    std::string_view rest() const { return in_.substr(pos_); }
    bool at_end() const { return pos_ >= in_.size(); }

    std::unexpected<std::string> fail(std::string_view what, std::size_t at) const {
        return std::unexpected(fmt::format("{} at {}", what, detail::line_column(in_, at)));
    }
    std::unexpected<std::string> fail(std::string_view what) const { return fail(what, pos_); }

    // The first code point that XML 1.0 does not allow, with its offset; the input is UTF-8.
    std::optional<std::pair<char32_t, std::size_t>> first_non_xml_char() const {
        for (std::size_t i = 0; i < in_.size();) {
            const auto lead = static_cast<unsigned char>(in_[i]);
            const std::size_t width = lead < 0x80 ? 1 : lead < 0xe0 ? 2 : lead < 0xf0 ? 3 : 4;
            const char32_t c = utf8::decode(in_.substr(i, width)).front();
            if (!is_xml_char(c)) return std::pair{c, i};
            i += width;
        }
        return std::nullopt;
    }

    void skip_space() {
        while (!at_end() && is_space(in_[pos_])) ++pos_;
    }

    // Called at "<!--"; the search starts after those four characters, so "<!-->" does not close
    // itself.
    Read<void> comment() {
        const std::size_t end = in_.find("-->", pos_ + 4);
        if (end == std::string_view::npos) return fail("unterminated comment");
        pos_ = end + 3;
        return {};
    }

    // Reads the target name after "<?". A target of xml in any case is refused here, because a
    // declaration may appear only at the very start; anything else is skipped up to "?>".
    Read<void> processing_instruction() {
        std::size_t name_end = pos_ + 2;
        while (name_end < in_.size() && is_name_char(in_[name_end])) ++name_end;
        if (equals_ignoring_case(in_.substr(pos_ + 2, name_end - pos_ - 2), "xml")) return fail("XML declaration not at the start of the document");
        const std::size_t end = in_.find("?>", pos_ + 2);
        if (end == std::string_view::npos) return fail("unterminated processing instruction");
        pos_ = end + 2;
        return {};
    }

    // White space, comments and processing instructions between markup.
    Read<void> misc() {
        for (;;) {
            skip_space();
            if (rest().starts_with("<!--")) {
                if (auto skipped = comment(); !skipped) return skipped;
            } else if (rest().starts_with("<?")) {
                if (auto skipped = processing_instruction(); !skipped) return skipped;
            } else {
                return {};
            }
        }
    }

    // Fails on an empty run, so callers can rely on a nonempty name.
    Read<std::string> name() {
        const std::size_t start = pos_;
        while (!at_end() && is_name_char(in_[pos_])) ++pos_;
        if (pos_ == start) return fail("expected a name");
        return std::string(in_.substr(start, pos_ - start));
    }

    // Either quote style is accepted and only the opening quote closes the value. References are
    // decoded, a raw '<' is refused, and all other characters are copied unchanged.
    Read<std::string> attribute_value() {
        if (at_end() || (in_[pos_] != '"' && in_[pos_] != '\'')) return fail("expected a quoted attribute value");
        const char quote = in_[pos_++];
        std::string value;
        for (;;) {
            if (at_end()) return fail("unterminated attribute value");
            const char c = in_[pos_];
            if (c == quote) break;
            if (c == '<') return fail("unexpected '<' in an attribute value");
            if (c == '&') {
                if (auto added = reference(value); !added) return std::unexpected(added.error());
                continue;
            }
            value += c;
            ++pos_;
        }
        ++pos_;
        return value;
    }

    // Attributes up to the end of a tag, which the caller reads.
    Read<std::vector<std::pair<std::string, std::string>>> attributes() {
        std::vector<std::pair<std::string, std::string>> found;
        for (;;) {
            const std::size_t before = pos_;
            skip_space();
            if (at_end() || in_[pos_] == '>' || in_[pos_] == '/' || in_[pos_] == '?') return found;
            if (pos_ == before) return fail("expected white space before an attribute");
            const std::size_t at = pos_;
            auto key = name();
            if (!key) return std::unexpected(key.error());
            skip_space();
            if (at_end() || in_[pos_] != '=') return fail("expected '=' after an attribute name");
            ++pos_;
            skip_space();
            auto value = attribute_value();
            if (!value) return std::unexpected(value.error());
            for (const auto& present : found)
                if (present.first == *key) return fail(fmt::format("duplicate attribute {}", *key), at);
            found.emplace_back(std::move(*key), std::move(*value));
        }
    }

    // Called at "<?xml" and consumes through "?>" before checking its fields. version must be
    // present and equal to 1.0, encoding must be UTF-8 in any case, standalone must be yes or no,
    // and any other name fails; their order is not checked.
    Read<void> declaration() {
        const std::size_t start = pos_;
        pos_ += 5;
        auto found = attributes();
        if (!found) return std::unexpected(found.error());
        if (!rest().starts_with("?>")) return fail("malformed XML declaration");
        pos_ += 2;
        bool versioned = false;
        for (const auto& [key, value] : *found) {
            if (key == "version" && value == "1.0") versioned = true;
            else if (key == "version") return fail(fmt::format("unsupported XML version \"{}\"", value), start);
            else if (key == "encoding" && !equals_ignoring_case(value, "UTF-8"))
                return fail(fmt::format("unsupported encoding \"{}\"", value), start);
            else if (key == "standalone" && value != "yes" && value != "no") return fail("malformed XML declaration", start);
            else if (key != "encoding" && key != "standalone") return fail("malformed XML declaration", start);
        }
        if (!versioned) return fail("XML declaration without a version", start);
        return {};
    }

    // After "<!DOCTYPE" there must be white space and the name plist. The rest is skipped up to
    // '>', jumping over quoted identifiers so that a '>' inside quotes does not end it; a '['
    // outside quotes is refused.
    Read<void> doctype() {
        const std::size_t start = pos_;
        pos_ += 9;
        const std::size_t before = pos_;
        skip_space();
        // Without white space after the keyword, as in "<!DOCTYPEplist", the document type is
        // malformed.
        auto type = pos_ == before ? Read<std::string>(fail("malformed document type")) : name();
        if (!type) return std::unexpected(type.error());
        if (*type != "plist") return fail(fmt::format("unexpected document type {}", *type), start);
        while (!at_end() && in_[pos_] != '>') {
            const char c = in_[pos_];
            if (c == '[') return fail("document type with an internal subset is not supported");
            if (c == '"' || c == '\'') {
                const std::size_t end = in_.find(c, pos_ + 1);
                if (end == std::string_view::npos) return fail("unterminated document type", start);
                // Lands on the closing quote; the increment below then steps past it.
                pos_ = end;
            }
            ++pos_;
        }
        if (at_end()) return fail("unterminated document type", start);
        ++pos_;
        return {};
    }

    // A character or entity reference at '&', appended as UTF-8.
    Read<void> reference(std::string& out) {
        const std::size_t start = pos_;
        const std::size_t end = in_.find(';', pos_);
        // The ';' must lie within 12 bytes of the '&', which keeps the body to at most 11
        // characters; "&#x1F600;" spans 8.
        if (end == std::string_view::npos || end - pos_ > 12) return fail("malformed reference");
        const std::string_view body = in_.substr(pos_ + 1, end - pos_ - 1);
        pos_ = end + 1;
        if (body == "amp") out += '&';
        else if (body == "lt") out += '<';
        else if (body == "gt") out += '>';
        else if (body == "quot") out += '"';
        else if (body == "apos") out += '\'';
        else if (body.starts_with('#')) {
            // Only a lowercase x selects hex, so "&#X41;" is read as decimal and fails.
            const bool hex = body.starts_with("#x");
            const std::string_view number = body.substr(hex ? 2 : 1);
            std::uint32_t code = 0;
            auto parsed = std::from_chars(number.data(), number.data() + number.size(), code, hex ? 16 : 10);
            // number.empty() catches "&#;" and "&#x;", and the end-pointer check refuses trailing
            // characters such as in "&#12a;".
            if (number.empty() || parsed.ec != std::errc() || parsed.ptr != number.data() + number.size() ||
                !is_xml_char(code))
                return fail("invalid character reference", start);
            detail::append_utf8(out, code);
        } else {
            return fail(fmt::format("unknown entity &{};", body), start);
        }
        return {};
    }

    // Expects pos_ at '<' with the name directly after it, then reads attributes and requires "/>"
    // or ">"; anything else fails at the tag's start.
    Read<Tag> open_tag() {
        Tag tag;
        tag.offset = pos_;
        ++pos_;  // '<'
        auto tag_name = name();
        if (!tag_name) return std::unexpected(tag_name.error());
        tag.name = std::move(*tag_name);
        auto found = attributes();
        if (!found) return std::unexpected(found.error());
        tag.attributes = std::move(*found);
        if (rest().starts_with("/>")) {
            tag.empty = true;
            pos_ += 2;
        } else if (rest().starts_with(">")) {
            ++pos_;
        } else {
            return fail(fmt::format("malformed tag <{}>", tag.name), tag.offset);
        }
        return tag;
    }

    // Callers call this only at "</". White space is allowed before '>', and a malformed tag is
    // reported before a name that does not match.
    Read<void> close_tag(const Tag& open) {
        const std::size_t start = pos_;
        pos_ += 2;  // "</"
        auto closing = name();
        if (!closing) return std::unexpected(closing.error());
        skip_space();
        if (at_end() || in_[pos_] != '>') return fail(fmt::format("malformed closing tag </{}>", *closing), start);
        ++pos_;
        if (*closing != open.name) return fail(fmt::format("closing tag </{}> does not match <{}>", *closing, open.name), start);
        return {};
    }

    // The character data of a text element up to and with its closing tag.
    Read<std::string> text(const Tag& open) {
        std::string out;
        if (open.empty) return out;
        for (;;) {
            if (at_end()) return fail(fmt::format("unterminated <{}>", open.name), open.offset);
            const char c = in_[pos_];
            if (rest().starts_with("</")) break;
            if (rest().starts_with("<!--")) {
                if (auto skipped = comment(); !skipped) return std::unexpected(skipped.error());
            } else if (rest().starts_with("<![CDATA[")) {
                const std::size_t end = in_.find("]]>", pos_ + 9);
                if (end == std::string_view::npos) return fail("unterminated CDATA section");
                // CDATA content is taken literally, so references inside it stay undecoded; it
                // still has its line ends normalised.
                append_text(out, in_.substr(pos_ + 9, end - pos_ - 9));
                pos_ = end + 3;
            } else if (c == '<') {
                return fail(fmt::format("unexpected markup inside <{}>", open.name));
            } else if (c == '&') {
                if (auto added = reference(out); !added) return std::unexpected(added.error());
            } else {
                // Reads a plain run up to the next '<' or '&'; find_first_of returns npos when
                // neither remains, and min maps that to the end of the input.
                const std::size_t end = std::min(in_.find_first_of("<&", pos_), in_.size());
                append_text(out, in_.substr(pos_, end - pos_));
                pos_ = end;
            }
        }
        if (auto closed = close_tag(open); !closed) return std::unexpected(closed.error());
        return out;
    }

    // Literal text with XML's line-end normalisation: CR LF and a lone CR read as LF.
    static void append_text(std::string& out, std::string_view literal) {
        for (std::size_t i = 0; i < literal.size(); ++i) {
            if (literal[i] != '\r') out += literal[i];
            else {
                out += '\n';
                if (i + 1 < literal.size() && literal[i + 1] == '\n') ++i;
            }
        }
    }

    // Between the children of <dict>, <array> and <plist>: white space and comments only.
    Read<void> between(const Tag& open) {
        for (;;) {
            skip_space();
            if (rest().starts_with("<!--")) {
                if (auto skipped = comment(); !skipped) return skipped;
                continue;
            }
            if (at_end()) return fail(fmt::format("unterminated <{}>", open.name), open.offset);
            if (in_[pos_] != '<') return fail(fmt::format("unexpected text inside <{}>", open.name));
            return {};
        }
    }

    // The only attribute allowed is version="1.0", and it may be left out. The element must hold
    // exactly one value, so both <plist/> and <plist></plist> fail.
    Read<Value> plist() {
        auto tag = open_tag();
        if (!tag) return std::unexpected(tag.error());
        for (const auto& [key, value] : tag->attributes) {
            if (key != "version") return fail(fmt::format("unexpected attribute {} on <plist>", key), tag->offset);
            if (value != "1.0") return fail(fmt::format("unsupported property list version \"{}\"", value), tag->offset);
        }
        if (tag->empty) return fail("property list holds no value", tag->offset);
        if (auto ok = between(*tag); !ok) return std::unexpected(ok.error());
        if (rest().starts_with("</")) return fail("property list holds no value", tag->offset);
        auto root = value(0);
        if (!root) return root;
        if (auto ok = between(*tag); !ok) return std::unexpected(ok.error());
        // Anything after the single value other than the closing tag, such as a second element,
        // fails here.
        if (!rest().starts_with("</")) return fail("property list holds more than one value");
        if (auto closed = close_tag(*tag); !closed) return std::unexpected(closed.error());
        return root;
    }

    Read<Value> value(std::size_t depth) {
        if (depth > detail::MAX_DEPTH) return fail(fmt::format("nesting deeper than {} levels", detail::MAX_DEPTH));
        // Comments were already consumed by between(), so any "<!" here is CDATA or other markup
        // standing where an element must be.
        if (rest().starts_with("<![CDATA[") || rest().starts_with("<!")) return fail("expected a value element");
        auto tag = open_tag();
        if (!tag) return std::unexpected(tag.error());
        // Value elements take no attributes; only the first one is named in the error.
        if (!tag->attributes.empty())
            return fail(fmt::format("unexpected attribute {} on <{}>", tag->attributes.front().first, tag->name), tag->offset);
        const std::string& kind = tag->name;
        if (kind == "dict") return dictionary(*tag, depth);
        if (kind == "array") return array(*tag, depth);
        if (kind == "true" || kind == "false") return boolean(*tag);
        if (kind != "string" && kind != "integer" && kind != "real" && kind != "date" && kind != "data") {
            if (kind == "key") return fail("unexpected <key> outside a dictionary", tag->offset);
            return fail(fmt::format("unknown element <{}>", kind), tag->offset);
        }
        // Reads the content together with the closing tag. A self-closing element gives empty
        // content, so <string/> is the empty string while <integer/> fails as invalid.
        auto content = text(*tag);
        if (!content) return std::unexpected(content.error());
        if (kind == "string") return Value(std::move(*content));
        if (kind == "integer") return integer(*content, tag->offset);
        if (kind == "real") return real(*content, tag->offset);
        if (kind == "date") return date(*content, tag->offset);
        return data(*content, tag->offset);
    }

    // Alternates a <key> element, which may carry no attributes, with one value, allowing comments
    // between them. <key/> gives an empty key, and a repeated key fails at that key's tag after
    // its value has been read.
    Read<Value> dictionary(const Tag& open, std::size_t depth) {
        Dictionary entries;
        if (open.empty) return Value(std::move(entries));
        for (;;) {
            if (auto ok = between(open); !ok) return std::unexpected(ok.error());
            if (rest().starts_with("</")) break;
            auto key_tag = open_tag();
            if (!key_tag) return std::unexpected(key_tag.error());
            if (key_tag->name != "key") return fail(fmt::format("expected <key> but found <{}>", key_tag->name), key_tag->offset);
            if (!key_tag->attributes.empty()) return fail("unexpected attribute on <key>", key_tag->offset);
            auto key = text(*key_tag);
            if (!key) return std::unexpected(key.error());
            if (auto ok = between(open); !ok) return std::unexpected(ok.error());
            // A key followed directly by the closing tag has no value.
            if (rest().starts_with("</")) return fail(fmt::format("key {} has no value", quoted(*key)), key_tag->offset);
            auto item = value(depth + 1);
            if (!item) return item;
            if (!entries.insert(*key, std::move(*item))) return fail(fmt::format("duplicate key {}", quoted(*key)), key_tag->offset);
        }
        if (auto closed = close_tag(open); !closed) return std::unexpected(closed.error());
        return Value(std::move(entries));
    }

    static std::string quoted(std::string_view key) { return fmt::format("\"{}\"", key); }

    Read<Value> array(const Tag& open, std::size_t depth) {
        Array items;
        if (open.empty) return Value(std::move(items));
        for (;;) {
            if (auto ok = between(open); !ok) return std::unexpected(ok.error());
            if (rest().starts_with("</")) break;
            auto item = value(depth + 1);
            if (!item) return item;
            items.push_back(std::move(*item));
        }
        if (auto closed = close_tag(open); !closed) return std::unexpected(closed.error());
        return Value(std::move(items));
    }

    // Accepts <true/> or <true></true>; any content, even white space, fails because the closing
    // tag must follow at once. The result comes from the tag name alone.
    Read<Value> boolean(const Tag& open) {
        if (!open.empty) {
            if (!rest().starts_with("</")) return fail(fmt::format("<{}> must be empty", open.name), open.offset);
            if (auto closed = close_tag(open); !closed) return std::unexpected(closed.error());
        }
        return Value(open.name == "true");
    }

    // Parses decimal digits after an optional sign. Positive values go up to UINT64_MAX and
    // negative ones down to INT64_MIN: for "-9223372036854775808" the magnitude 2^63 wraps under 0
    // - magnitude back to 2^63, which converts to INT64_MIN.
    Read<Value> integer(std::string_view content, std::size_t at) const {
        std::string_view text = trim(content);
        const bool negative = text.starts_with('-');
        if (negative || text.starts_with('+')) text.remove_prefix(1);
        std::uint64_t magnitude = 0;
        auto parsed = std::from_chars(text.data(), text.data() + text.size(), magnitude);
        // The empty check is needed because from_chars on an empty range leaves ptr at the end and
        // would pass the end-pointer test. The leading-digit check refuses "--5" and "+-5", and
        // "0x10" fails because parsing stops at the x.
        if (text.empty() || text.front() < '0' || text.front() > '9' || parsed.ptr != text.data() + text.size())
            return fail("invalid <integer> value", at);
        // This is checked after the syntax, because on overflow from_chars still moves ptr past
        // every digit, so "18446744073709551616" reaches this line.
        if (parsed.ec == std::errc::result_out_of_range) return fail("<integer> value out of range", at);
        if (!negative) return Value(Integer::from_unsigned(magnitude));
        if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return fail("<integer> value out of range", at);
        return Value(Integer(static_cast<std::int64_t>(0 - magnitude)));
    }

    // A leading '+' is removed by hand because from_chars does not accept one, while '-' is left
    // for from_chars; "+-1" is refused explicitly. The spellings from_chars accepts, such as
    // exponents and inf, pass.
    Read<Value> real(std::string_view content, std::size_t at) const {
        std::string_view text = trim(content);
        const bool plus = text.starts_with('+');
        if (plus) text.remove_prefix(1);
        double number = 0;
        auto parsed = std::from_chars(text.data(), text.data() + text.size(), number);
        if (text.empty() || (plus && text.front() == '-') || parsed.ec == std::errc::invalid_argument ||
            parsed.ptr != text.data() + text.size())
            return fail("invalid <real> value", at);
        if (parsed.ec == std::errc::result_out_of_range) return fail("<real> value out of range", at);
        return Value(number);
    }

    // Leading and trailing white space is trimmed first; parse_date accepts only its strict form
    // and yields seconds since 2001.
    Read<Value> date(std::string_view content, std::size_t at) const {
        auto seconds = detail::parse_date(trim(content));
        if (!seconds) return fail("invalid <date> value", at);
        return Value(Date{*seconds});
    }

    // White space inside the content is skipped by the decoder, and its error text is included in
    // the message.
    Read<Value> data(std::string_view content, std::size_t at) const {
        auto bytes = base64::decode(content, base64::Whitespace::Skip);
        if (!bytes) return fail(fmt::format("invalid <data> value ({})", bytes.error()), at);
        return Value(Data{std::move(*bytes)});
    }

    // A view of the caller's bytes, not a copy; the bytes must outlive the reader. pos_ is a byte
    // offset into it.
    std::string_view in_;
    std::size_t pos_ = 0;
};

}  // namespace

// A fresh reader is used for each call, so no state carries over between parses.
std::expected<Value, std::string> parse_xml(std::string_view bytes) { return XmlReader(bytes).document(); }

}  // namespace package::formats::plist
