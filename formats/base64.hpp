#pragma once
#include <expected>
#include <string>
#include <string_view>

// Strict Base64 of the standard alphabet (RFC 4648, section 4) with canonical padding.
namespace package::formats::base64 {

enum class Whitespace {
    Refuse,  // any byte outside the alphabet and "=" is an error
    Skip,    // space, tab, line feed and carriage return are ignored wherever they stand
};

// Encodes bytes with "=" padding and no line breaks.
std::string encode(std::string_view bytes);

// Decodes canonical Base64: the length (without skipped white space) is a multiple of four,
// "=" appears only as the one or two final characters, and the unused bits of the last
// character before the padding are zero. Error texts are lowercase phrases such as
// "invalid Base64 character 0x2a at offset 3" (offsets count bytes of the given text).
std::expected<std::string, std::string> decode(std::string_view text, Whitespace whitespace = Whitespace::Refuse);

}  // namespace package::formats::base64
