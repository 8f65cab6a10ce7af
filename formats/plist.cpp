/*
 * Implements the value types' out-of-line members, the choice of reader, date and UTF-8 helpers in
 * `detail`, and the XML writer. A Dictionary keeps its entries in a vector plus a hash index from
 * key to vector position, and every mutator must leave each index position pointing at its own
 * entry. `parse` runs `detect` and hands the whole input to one reader. XmlWriter appends to one
 * string while recursing through the value, and the first failure ends the walk and is all that
 * `write_xml` returns.
 */
#include "formats/plist.hpp"

#include <charconv>
#include <cmath>
#include <fmt/format.h>

#include "formats/base64.hpp"
#include "formats/plist_internal.hpp"
#include "formats/utf8.hpp"

namespace package::formats::plist {

// A wide value exceeds INT64_MAX and has no signed form; otherwise the bits are the two's
// complement, so Integer(-1), stored as all ones, gives back -1.
std::optional<std::int64_t> Integer::as_signed() const {
    if (wide_) return std::nullopt;
    return static_cast<std::int64_t>(bits_);
}

std::optional<std::uint64_t> Integer::as_unsigned() const {
    // Only a non-wide value whose bits read as negative lacks an unsigned form: Integer(-1) gives
    // nullopt, while from_unsigned(UINT64_MAX), being wide, returns its bits.
    if (!wide_ && static_cast<std::int64_t>(bits_) < 0) return std::nullopt;
    return bits_;
}

// Wide values print as unsigned, so 2^63 gives "9223372036854775808"; the rest print as signed, so
// the all-ones bits of -1 give "-1".
std::string Integer::text() const {
    if (wide_) return std::to_string(bits_);
    return std::to_string(static_cast<std::int64_t>(bits_));
}

bool Dictionary::insert(std::string key, Value value) {
    // The new entry's position is the current size, where emplace_back puts it. `key` is copied
    // into the index before it is moved into the vector; the other order would store a moved-from
    // key.
    if (!index_.try_emplace(key, entries_.size()).second) return false;
    entries_.emplace_back(std::move(key), std::move(value));
    return true;
}

void Dictionary::set(std::string key, Value value) {
    // Looking up first keeps a present key at its position; the insert after it cannot fail, since
    // the key was just found absent.
    if (Value* present = find(key)) *present = std::move(value);
    else insert(std::move(key), std::move(value));
}

bool Dictionary::erase(std::string_view key) {
    auto found = index_.find(key);
    if (found == index_.end()) return false;
    const std::size_t at = found->second;
    index_.erase(found);
    // Erasing from the middle keeps insertion order, so every later entry moves down one and the
    // loop lowers its index position: with a, b, c at 0, 1, 2, erasing b leaves c at 1.
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(at));
    for (auto& [name, position] : index_)
        if (position > at) --position;
    return true;
}

bool Dictionary::swap_remove(std::string_view key) {
    auto found = index_.find(key);
    if (found == index_.end()) return false;
    const std::size_t at = found->second;
    index_.erase(found);
    // The found entry guarantees a non-empty vector, so `last` cannot underflow. With a, b, c,
    // removing a moves c to 0 and leaves b at 1; removing c only pops.
    const std::size_t last = entries_.size() - 1;
    if (at != last) {
        entries_[at] = std::move(entries_[last]);
        index_[entries_[at].first] = at;
    }
    entries_.pop_back();
    return true;
}

const Value* Dictionary::find(std::string_view key) const {
    auto found = index_.find(key);
    return found == index_.end() ? nullptr : &entries_[found->second].second;
}

Value* Dictionary::find(std::string_view key) {
    return const_cast<Value*>(static_cast<const Dictionary*>(this)->find(key));
}

bool Dictionary::operator==(const Dictionary& other) const {
    // Keys are unique on both sides, so equal sizes plus every key of ours found in `other` mean
    // the key sets match, whatever the order.
    if (size() != other.size()) return false;
    for (const Entry& entry : entries_) {
        const Value* theirs = other.find(entry.first);
        if (!theirs || !(*theirs == entry.second)) return false;
    }
    return true;
}

std::string_view kind_name(Kind kind) {
    switch (kind) {
    case Kind::String: return "string";
    case Kind::Integer: return "integer";
    case Kind::Real: return "real";
    case Kind::Boolean: return "boolean";
    case Kind::Date: return "date";
    case Kind::Data: return "data";
    case Kind::Array: return "array";
    case Kind::Dictionary: return "dictionary";
    }
    return "unknown";
}

Format detect(std::string_view bytes) {
    if (bytes.starts_with("bplist")) return Format::Binary;
    std::string_view rest = bytes;
    if (rest.starts_with("\xef\xbb\xbf")) rest.remove_prefix(3);
    const std::size_t start = rest.find_first_not_of(" \t\r\n");
    // Empty or all-white-space input leaves `start` as npos and falls through to OpenStep.
    if (start != std::string_view::npos) rest.remove_prefix(start);
    if (rest.starts_with("<?") || rest.starts_with("<!") || rest.starts_with("<plist")) return Format::Xml;
    return Format::OpenStep;
}

std::expected<Value, std::string> parse(std::string_view bytes) {
    switch (detect(bytes)) {
    case Format::Binary: return parse_binary(bytes);
    case Format::Xml: return parse_xml(bytes);
    case Format::OpenStep: return parse_openstep(bytes);
    }
    return std::unexpected("unknown property list form");
}

namespace detail {

namespace {

constexpr std::int64_t SECONDS_PER_DAY = 86400;

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Counting years from March 1 puts a leap day at the year's end; the era step below rounds
    // down for negative years by subtracting 399 first.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // Tracing 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 +
    // 135080 - 719468 gives 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
    std::int64_t year;
    unsigned month;
    unsigned day;
};

Civil civil_from_days(std::int64_t z) {
    z += 719468;
    const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    const unsigned d = doy - (153 * mp + 2) / 5 + 1;
    const unsigned m = mp < 10 ? mp + 3 : mp - 9;
    // January and February were counted in the year that began the previous March, so they add one
    // to the year.
    return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

// 11323, the days from 1970-01-01 to 2001-01-01; subtracting it makes day counts relative to the
// binary form's reference date.
const std::int64_t REFERENCE_DAYS = days_from_civil(2001, 1, 1);

unsigned days_in_month(std::int64_t year, unsigned month) {
    static constexpr unsigned DAYS[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    const bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
    // `month` must be 1 to 12 or the index leaves the table. 2000 is a leap year and 1900 is not.
    return month == 2 && leap ? 29 : DAYS[month - 1];
}

// The caller must keep `at + count` inside `text`; four digits reach at most 9999, so `value`
// cannot overflow.
std::optional<unsigned> digits(std::string_view text, std::size_t at, std::size_t count) {
    unsigned value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + static_cast<unsigned>(text[i] - '0');
    }
    return value;
}

}  // namespace

std::optional<double> parse_date(std::string_view text) {
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;
    // The month is checked before days_in_month runs, relying on || evaluating left to right. Year
    // 0 is refused, matching the years date_text writes.
    if (*year < 1 || *month < 1 || *month > 12 || *day < 1 || *day > days_in_month(*year, *month) || *hour > 23 ||
        *minute > 59 || *second > 59)
        return std::nullopt;
    const std::int64_t days = days_from_civil(*year, *month, *day) - REFERENCE_DAYS;
    // For 2001-01-02T00:00:01Z the day difference is 1, giving 86401; dates before 2001 give
    // negative seconds.
    return static_cast<double>(days * SECONDS_PER_DAY + *hour * 3600 + *minute * 60 + *second);
}

std::optional<std::string> date_text(double seconds) {
    // Years 1 to 9999 lie well inside this range, which keeps the conversion exact.
    if (!std::isfinite(seconds) || std::fabs(seconds) > 400000000000.0) return std::nullopt;
    const auto whole = static_cast<std::int64_t>(std::floor(seconds));
    std::int64_t days = whole / SECONDS_PER_DAY;
    std::int64_t rest = whole % SECONDS_PER_DAY;
    // Division truncates toward zero, so a negative `whole` leaves a negative remainder and one
    // day is borrowed. For whole = -1, days 0 and rest -1 become -1 and 86399, that is
    // 2000-12-31T23:59:59Z.
    if (rest < 0) {
        rest += SECONDS_PER_DAY;
        --days;
    }
    const Civil date = civil_from_days(days + REFERENCE_DAYS);
    if (date.year < 1 || date.year > 9999) return std::nullopt;
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", date.year, date.month, date.day, rest / 3600,
                       rest / 60 % 60, rest % 60);
}

void append_utf8(std::string& out, char32_t c) {
    // One to four bytes by code point range: U+00E9 becomes 0xC3 0xA9, U+20AC becomes 0xE2 0x82
    // 0xAC.
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xc0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xe0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (c & 0x3f));
    }
}

}  // namespace detail

namespace {

using Written = std::expected<void, std::string>;

// XML 1.0 carries tab, line feed and carriage return but no other control character.
Written escape(std::string_view text, std::string& out) {
    // Every code point is checked before any byte is appended, so a refused string adds nothing
    // here.
    if (auto error = utf8::validate(text)) return std::unexpected("cannot write text that is not UTF-8: " + error->text());
    for (char32_t c : utf8::decode(text)) {
        if ((c < 0x20 && c != '\t' && c != '\n' && c != '\r') || c == 0xfffe || c == 0xffff)
            return std::unexpected(fmt::format("cannot write the character U+{:04X} in an XML property list", static_cast<std::uint32_t>(c)));
    }
    // Escaping byte by byte works because each byte of a multibyte UTF-8 sequence is 0x80 or above
    // and matches no case.
    for (char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '\r': out += "&#13;"; break;  // a literal one would read back as a line feed
        default: out += c;
        }
    }
    return {};
}

std::string real_text(double real) {
    if (std::isnan(real)) return "nan";
    if (std::isinf(real)) return real > 0 ? "+infinity" : "-infinity";
    char buffer[64];
    // With no format or precision, to_chars gives the shortest text that reads back to the same
    // double: 0.1 gives "0.1", 1.0 gives "1".
    auto result = std::to_chars(buffer, buffer + sizeof buffer, real);
    return std::string(buffer, result.ptr);
}

// Each method returns an empty success or the first error; on failure `out` is left partly
// written.
class XmlWriter {
public:
    Written value(const Value& v, std::size_t depth) {
        if (depth > detail::MAX_DEPTH) return std::unexpected(fmt::format("nesting deeper than {} levels", detail::MAX_DEPTH));
        indent(depth);
        switch (v.kind()) {
        case Kind::String: return text_element("string", *v.as_string());
        case Kind::Integer: return line("<integer>" + v.as_integer()->text() + "</integer>");
        case Kind::Real: return line("<real>" + real_text(*v.as_real()) + "</real>");
        case Kind::Boolean: return line(*v.as_boolean() ? "<true/>" : "<false/>");
        case Kind::Date: return date(*v.as_date());
        case Kind::Data: return line("<data>" + base64::encode(v.as_data()->bytes) + "</data>");
        case Kind::Array: return array(*v.as_array(), depth);
        case Kind::Dictionary: return dictionary(*v.as_dictionary(), depth);
        }
        return std::unexpected("unknown value kind");
    }

    std::string out;

private:
    void indent(std::size_t depth) { out.append(depth, '\t'); }

    Written line(std::string_view element) {
        out += element;
        out += '\n';
        return {};
    }

    Written text_element(std::string_view name, std::string_view text) {
        // The opening tag goes out before escaping, so a refused string still leaves it in `out`.
        out += fmt::format("<{}>", name);
        if (auto escaped = escape(text, out); !escaped) return escaped;
        return line(fmt::format("</{}>", name));
    }

    Written date(Date d) {
        auto text = detail::date_text(d.seconds);
        if (!text) return std::unexpected("cannot write a date outside the years 1 to 9999");
        return line("<date>" + *text + "</date>");
    }

    Written array(const Array& items, std::size_t depth) {
        if (items.empty()) return line("<array/>");
        line("<array>");
        for (const Value& item : items)
            if (auto written = value(item, depth + 1); !written) return written;
        indent(depth);
        return line("</array>");
    }

    Written dictionary(const Dictionary& entries, std::size_t depth) {
        if (entries.empty()) return line("<dict/>");
        line("<dict>");
        // The entry vector gives insertion order. Each key is indented one level below <dict>, and
        // value then indents the item to the same level on the next line.
        for (const auto& [key, item] : entries) {
            indent(depth + 1);
            if (auto written = text_element("key", key); !written) return written;
            if (auto written = value(item, depth + 1); !written) return written;
        }
        indent(depth);
        return line("</dict>");
    }
};

}  // namespace

std::expected<std::string, std::string> write_xml(const Value& value) {
    XmlWriter writer;
    writer.out =
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
        "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
        "<plist version=\"1.0\">\n";
    // Only the message is returned; the partial text in `writer.out` is dropped.
    if (auto written = writer.value(value, 0); !written) return std::unexpected(written.error());
    writer.out += "</plist>";
    return std::move(writer.out);
}

}  // namespace package::formats::plist
