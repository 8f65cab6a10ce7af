#pragma once
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

// The tool's JSON reader and writers over nlohmann::json. Objects are std::map based, so every
// object is written with its keys in ascending byte order.
//
// Numbers keep their kind: a literal without fraction or exponent is an integer (unsigned when
// it is not negative and fits 64 bits, signed when negative and fits 64 bits), anything else is
// a float, so 1 and 1.0 differ. "-0" reads as the integer 0, "-0.0" as the float -0.0; an
// integer literal beyond the 64-bit ranges reads as the nearest float; a float that overflows
// (1e400) is refused.
//
// Reader error texts name what went wrong and where: "{what} at line {L} column {C}", lines and
// columns counted from 1, columns in bytes; at the end of the input the column is one past the
// last byte. Examples: "unexpected end of input; expected '[', '{', or a literal at line 1
// column 1", "invalid literal at line 1 column 4", "unexpected number literal; expected end of
// input at line 1 column 3", "invalid string: ill-formed UTF-8 byte at line 2 column 7",
// "number out of range at line 1 column 5". The two errors without a place are
// "nesting deeper than 128 levels" and "duplicate key \"{key}\"" (the key written as JSON).
namespace package::formats::json {

using Value = nlohmann::json;

enum class Keys {
    LastWins,          // a repeated key keeps its last value, as most readers do
    RefuseDuplicates,  // a key repeated within one object fails the parse
};

struct ParseError {
    bool duplicate_key = false;  // only with Keys::RefuseDuplicates, and only for a document that parses
    std::string text;
};

// Parses the whole input as one JSON value: white space (space, tab, line feed, carriage return)
// may surround it and nothing else may follow. The input must be UTF-8 without a byte order mark;
// nesting is limited to 128 levels. With RefuseDuplicates a syntax error anywhere takes
// precedence over a duplicate key.
std::expected<Value, ParseError> parse(std::string_view bytes, Keys keys = Keys::LastWins);

// Writers. Compact has no white space at all; pretty indents by two spaces, one member or element
// per line, "key": value, and writes empty arrays and objects as [] and {}; neither adds a final
// line feed. Strings escape only '"', '\\' and control characters below U+0020 (\b \f \n \r \t,
// otherwise \u00xx in lowercase hex); "/", U+007F and non-ASCII characters are written as their
// UTF-8 bytes. Integers are plain decimal; floats are the shortest text that reads back as the
// same value and always show a fraction or an exponent (1.0, 0.1, 1e+100, 1.5e-07); a
// non-finite float is written as null. The only failure is a string that is not UTF-8:
// "invalid UTF-8 byte at index {i}: 0x{XX}".
std::expected<std::string, std::string> compact(const Value& value);
std::expected<std::string, std::string> pretty(const Value& value);

// Equality that keeps number kinds apart: integers equal integers of the same value (signed or
// unsigned), floats equal floats, and an integer never equals a float (the library's own ==
// finds 1 and 1.0 equal).
bool identical(const Value& a, const Value& b);

// Whether `value` is an object holding exactly these keys, no more and no fewer.
bool exact_keys(const Value& value, std::initializer_list<std::string_view> names);

// Typed member access: absent when `object` is not an object, the member is missing, or it has
// another kind. Integer accessors take integers of either sign kind that fit the asked type and
// never floats; float_member takes only floats.
const Value* member(const Value& object, std::string_view key);
std::optional<std::string_view> string_member(const Value& object, std::string_view key);
std::optional<bool> bool_member(const Value& object, std::string_view key);
std::optional<std::uint64_t> unsigned_member(const Value& object, std::string_view key);
std::optional<std::int64_t> signed_member(const Value& object, std::string_view key);
std::optional<double> float_member(const Value& object, std::string_view key);
const Value* object_member(const Value& object, std::string_view key);
const Value* array_member(const Value& object, std::string_view key);

// The same questions of a value itself.
std::optional<std::uint64_t> as_unsigned(const Value& value);
std::optional<std::int64_t> as_signed(const Value& value);

}  // namespace package::formats::json
