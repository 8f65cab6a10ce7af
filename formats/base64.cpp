/*
 * Encodes bytes to standard padded Base64 and decodes it strictly, using one table that maps each
 * byte to its six-bit value or NOT_BASE64. Decoding runs in passes. It collects significant
 * characters with their offsets in the caller's text, checks length and padding, and shifts values
 * through an accumulator. It then requires the leftover bits to be zero, so each error can name an
 * offset in the original input.
 */
#include "formats/base64.hpp"

#include <array>
#include <fmt/format.h>
#include <vector>

namespace package::formats::base64 {

namespace {

constexpr std::string_view ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr int NOT_BASE64 = -1;

constexpr std::array<int, 256> make_values() {
    std::array<int, 256> values{};
    for (int& v : values) v = NOT_BASE64;
    // Every byte outside the 64-character alphabet, '=' included, stays NOT_BASE64; decode lets
    // '=' through its character check and judges it separately.
    for (std::size_t i = 0; i < ALPHABET.size(); ++i) values[static_cast<unsigned char>(ALPHABET[i])] = static_cast<int>(i);
    return values;
}

constexpr std::array<int, 256> VALUES = make_values();

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// One significant character with its place in the caller's text.
struct Symbol {
    char c;
    std::size_t offset;
};

std::string character_error(char c, std::size_t offset) {
    return fmt::format("invalid Base64 character 0x{:02x} at offset {}", static_cast<unsigned char>(c), offset);
}

}  // namespace

std::string encode(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    auto byte = [&](std::size_t k) { return static_cast<unsigned>(static_cast<unsigned char>(bytes[k])); };
    for (; i + 3 <= bytes.size(); i += 3) {
        unsigned n = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
        out += ALPHABET[n >> 18 & 63];
        out += ALPHABET[n >> 12 & 63];
        out += ALPHABET[n >> 6 & 63];
        out += ALPHABET[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    // One leftover byte yields two characters and two '='. For "M", n is 0x4D0000, giving indices
    // 19 and 16, so the result is "TQ==".
    if (rest == 1) {
        unsigned n = byte(i) << 16;
        out += ALPHABET[n >> 18 & 63];
        out += ALPHABET[n >> 12 & 63];
        out += "==";
    } else if (rest == 2) {
        unsigned n = byte(i) << 16 | byte(i + 1) << 8;
        out += ALPHABET[n >> 18 & 63];
        out += ALPHABET[n >> 12 & 63];
        out += ALPHABET[n >> 6 & 63];
        out += '=';
    }
    return out;
}

std::expected<std::string, std::string> decode(std::string_view text, Whitespace whitespace) {
    std::string symbols;
    std::vector<std::size_t> offsets;
    symbols.reserve(text.size());
    // Each kept character's index in text is stored, so errors after skipped white space still
    // point into the caller's bytes.
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (whitespace == Whitespace::Skip && is_space(c)) continue;
        if (c != '=' && VALUES[static_cast<unsigned char>(c)] == NOT_BASE64) return std::unexpected(character_error(c, i));
        symbols += c;
        offsets.push_back(i);
    }
    if (symbols.size() % 4 != 0) return std::unexpected("Base64 text length is not a multiple of four");

    std::size_t padding = 0;
    while (padding < symbols.size() && padding < 3 && symbols[symbols.size() - 1 - padding] == '=') ++padding;
    if (padding == 3) return std::unexpected(fmt::format("misplaced Base64 padding at offset {}", offsets[symbols.size() - 3]));
    const std::size_t data_end = symbols.size() - padding;
    for (std::size_t i = 0; i < data_end; ++i)
        if (symbols[i] == '=') return std::unexpected(fmt::format("misplaced Base64 padding at offset {}", offsets[i]));

    std::string out;
    out.reserve(symbols.size() / 4 * 3);
    unsigned accumulator = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_end; ++i) {
        // The mask keeps 24 bits, more than the at most 12 pending bits, so shifting never loses
        // data or overflows.
        accumulator = (accumulator << 6 | static_cast<unsigned>(VALUES[static_cast<unsigned char>(symbols[i])])) & 0xffffff;
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out += static_cast<char>(accumulator >> bits & 0xff);
        }
    }
    // Bits left over after the last byte must be zero. "QQ==" decodes to "A" with four zero bits
    // left, while "QR==" leaves 0001 and is refused.
    if ((accumulator & ((1u << bits) - 1)) != 0)
        return std::unexpected(fmt::format("non-zero trailing bits in Base64 character at offset {}", offsets[data_end - 1]));
    return out;
}

}  // namespace package::formats::base64
