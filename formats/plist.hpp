#pragma once
#include <concepts>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

// Property lists: one value type, strict readers of the XML, binary ("bplist00") and OpenStep
// text forms, and an XML writer.
//
// Reader error texts are lowercase phrases that say what is wrong and where: the text forms end
// with "at line {L} column {C}" (counted from 1, columns in bytes), the binary form with
// "at offset {N}" (the byte offset in the file). Examples: "unknown element <foo> at line 4
// column 2", "duplicate key \"CFBundleName\" at line 9 column 3", "object reference 7 out of
// range at offset 42", "unterminated quoted string at line 1 column 5".
namespace package::formats::plist {

// A whole number of the range the binary form can hold: signed 64-bit and unsigned 64-bit.
class Integer {
public:
    constexpr Integer(std::int64_t value = 0) : wide_(false), bits_(static_cast<std::uint64_t>(value)) {}
    static constexpr Integer from_unsigned(std::uint64_t value) {
        Integer n;
        n.wide_ = value > static_cast<std::uint64_t>(INT64_MAX);
        n.bits_ = value;
        return n;
    }
    std::optional<std::int64_t> as_signed() const;
    std::optional<std::uint64_t> as_unsigned() const;
    std::string text() const;  // decimal
    bool operator==(const Integer&) const = default;

private:
    bool wide_;            // above INT64_MAX, so `bits_` is the unsigned value
    std::uint64_t bits_;   // otherwise the two's complement of the signed value
};

// A moment as seconds since 2001-01-01T00:00:00Z, the reference date of the binary form.
struct Date {
    double seconds = 0;
    bool operator==(const Date&) const = default;
};

// Raw bytes, kept apart from strings.
struct Data {
    std::string bytes;
    bool operator==(const Data&) const = default;
};

class Value;
using Array = std::vector<Value>;

// A dictionary that keeps its keys in insertion order and never holds a key twice.
class Dictionary {
public:
    using Entry = std::pair<std::string, Value>;

    // Adds the entry at the end; false (and nothing changes) when the key is already there.
    bool insert(std::string key, Value value);
    // Replaces the value of a present key in place, or adds the entry at the end.
    void set(std::string key, Value value);
    bool erase(std::string_view key);
    // Removes the key by moving the last entry into its place; no other entry moves.
    bool swap_remove(std::string_view key);
    const Value* find(std::string_view key) const;
    Value* find(std::string_view key);

    // Defined below Value: an entry's size is known only once Value is complete.
    std::size_t size() const;
    bool empty() const;
    std::vector<Entry>::const_iterator begin() const;
    std::vector<Entry>::const_iterator end() const;

    // The same keys with equal values, in any order.
    bool operator==(const Dictionary& other) const;

private:
    // Heterogeneous lookup, so that finding a std::string_view key copies nothing.
    struct KeyHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
    };

    std::vector<Entry> entries_;
    // The position of each key in `entries_`, so that lookups and inserts do not scan.
    std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> index_;
};

enum class Kind { String, Integer, Real, Boolean, Date, Data, Array, Dictionary };

// "string", "integer", "real", "boolean", "date", "data", "array", "dictionary".
std::string_view kind_name(Kind kind);

class Value {
public:
    Value() : value_(std::string()) {}
    Value(std::string text) : value_(std::move(text)) {}
    Value(std::string_view text) : value_(std::string(text)) {}
    Value(const char* text) : value_(std::string(text)) {}
    Value(Integer number) : value_(number) {}
    template <std::signed_integral T>
    Value(T number) : value_(Integer(static_cast<std::int64_t>(number))) {}
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    Value(T number) : value_(Integer::from_unsigned(number)) {}
    Value(double real) : value_(real) {}
    Value(bool flag) : value_(flag) {}
    Value(Date date) : value_(date) {}
    Value(Data data) : value_(std::move(data)) {}
    Value(Array array) : value_(std::move(array)) {}
    Value(Dictionary dictionary) : value_(std::move(dictionary)) {}

    Kind kind() const { return static_cast<Kind>(value_.index()); }

    // The held value when it has that kind, else null.
    const std::string* as_string() const { return std::get_if<std::string>(&value_); }
    const Integer* as_integer() const { return std::get_if<Integer>(&value_); }
    const double* as_real() const { return std::get_if<double>(&value_); }
    const bool* as_boolean() const { return std::get_if<bool>(&value_); }
    const Date* as_date() const { return std::get_if<Date>(&value_); }
    const Data* as_data() const { return std::get_if<Data>(&value_); }
    const Array* as_array() const { return std::get_if<Array>(&value_); }
    Array* as_array() { return std::get_if<Array>(&value_); }
    const Dictionary* as_dictionary() const { return std::get_if<Dictionary>(&value_); }
    Dictionary* as_dictionary() { return std::get_if<Dictionary>(&value_); }

    // Kinds must match; reals compare as doubles; dictionaries ignore key order.
    bool operator==(const Value& other) const { return value_ == other.value_; }

private:
    // In the order of Kind.
    std::variant<std::string, Integer, double, bool, Date, Data, Array, Dictionary> value_;
};

inline std::size_t Dictionary::size() const { return entries_.size(); }
inline bool Dictionary::empty() const { return entries_.empty(); }
inline std::vector<Dictionary::Entry>::const_iterator Dictionary::begin() const { return entries_.begin(); }
inline std::vector<Dictionary::Entry>::const_iterator Dictionary::end() const { return entries_.end(); }

enum class Format { Xml, Binary, OpenStep };

// Which reader `parse` uses: "bplist" at the start is binary; after an optional UTF-8 byte
// order mark and white space, "<?", "<!" or "<plist" is XML; anything else is OpenStep text.
Format detect(std::string_view bytes);

// Reads a whole property list of any form; nothing but white space (and, in the text forms,
// comments) may follow the value. Nesting deeper than 512 levels is refused.
std::expected<Value, std::string> parse(std::string_view bytes);

// XML: UTF-8, an optional declaration and document type (no internal subset), the root
// <plist version="1.0"> around one value; the predefined and numeric character references,
// CDATA sections and comments inside text; <data> is Base64 with white space allowed.
std::expected<Value, std::string> parse_xml(std::string_view bytes);

// Binary "bplist00": every offset, length and reference is checked against the file; a
// reference cycle, a set, a UID, a non-string key and an integer beyond the 64-bit ranges are
// refused; shared references may produce at most 1,048,576 values and 64 MiB of text and data
// in all.
std::expected<Value, std::string> parse_binary(std::string_view bytes);

// OpenStep text: quoted ("..." or '...') and unquoted strings, { key = value; }, ( a, b ),
// <hex data>, // and /* */ comments. Every value of this form is a string, data, array or
// dictionary.
std::expected<Value, std::string> parse_openstep(std::string_view bytes);

// The XML form: the declaration, Apple's document type, <plist version="1.0">, every element on
// its own line indented by one tab per level, dictionaries in key order, empty collections as
// <array/> and <dict/>, "&", "<", ">" and carriage return escaped, <data> as one line of Base64,
// dates as YYYY-MM-DDTHH:MM:SSZ (whole seconds), reals in the shortest text that reads back
// ("nan", "+infinity", "-infinity" for the others); no line feed after </plist>. Writing what
// this module read from such bytes gives the same bytes. Fails for text that XML cannot carry
// (not UTF-8, or a control character other than tab, line feed and carriage return) and for
// dates outside the years 1 to 9999.
std::expected<std::string, std::string> write_xml(const Value& value);

}  // namespace package::formats::plist
