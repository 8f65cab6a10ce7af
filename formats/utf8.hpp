#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace package::formats::utf8 {

// Where and how a byte string stops being UTF-8; `length` is absent when the input ends inside
// a sequence (the two error texts differ).
struct Utf8Error {
    std::size_t valid_up_to = 0;
    std::optional<std::size_t> length;
    // "invalid utf-8 sequence of {} bytes from index {}" or "incomplete utf-8 byte sequence from index {}"
    std::string text() const;
};

// The first place where `bytes` is not UTF-8, or nothing when all of it is.
std::optional<Utf8Error> validate(std::string_view bytes);

inline bool valid(std::string_view bytes) { return !validate(bytes); }

// Decodes with each maximal invalid sequence replaced by U+FFFD.
std::string lossy(std::string_view bytes);

// Whether a code point is a control character: below U+0020 or from U+007F to U+009F.
inline bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

// Decodes valid UTF-8 into code points; only for input already validated.
std::u32string decode(std::string_view valid_bytes);

// Whether a valid UTF-8 text contains a control character.
bool has_control(std::string_view valid_bytes);

}  // namespace package::formats::utf8
