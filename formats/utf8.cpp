/*
 * Checks UTF-8 strictly, repairs it with U+FFFD, and decodes it to code points. One step function
 * reads the sequence at an index and gives either its length or the length of its invalid prefix,
 * with no length when the input ends mid-sequence. validate stops at the first failure. lossy
 * writes one replacement per failure and skips that prefix. decode trusts its input, and
 * has_control decodes and then tests each code point.
 */
#include "formats/utf8.hpp"

#include <fmt/format.h>

namespace package::formats::utf8 {

namespace {

// Continuation bytes have the form 10xxxxxx.
bool continuation(unsigned char b) { return (b & 0xc0) == 0x80; }

// Sequence length from a lead byte; continuation bytes, 0xc0, 0xc1 and bytes above 0xf4 get 0 and
// are never valid leads.
int width(unsigned char b) {
    if (b < 0x80) return 1;
    if (b >= 0xc2 && b <= 0xdf) return 2;
    if (b >= 0xe0 && b <= 0xef) return 3;
    if (b >= 0xf0 && b <= 0xf4) return 4;
    return 0;
}

// The length of the valid sequence at `i`, or the error found there.
struct Step {
    std::size_t length;
    bool ok;
    // Bytes that form the invalid prefix to skip; absent when the input runs out before the
    // sequence is whole.
    std::optional<std::size_t> error_length;
};

Step step(std::string_view s, std::size_t i) {
    auto at = [&](std::size_t k) -> std::optional<unsigned char> {
        // Reading past the end yields nothing, which step reports as an incomplete sequence rather
        // than an invalid one.
        if (i + k >= s.size()) return std::nullopt;
        return static_cast<unsigned char>(s[i + k]);
    };
    const unsigned char first = static_cast<unsigned char>(s[i]);
    const int w = width(first);
    if (w == 1) return {1, true, {}};
    // A byte that cannot start a sequence is an invalid sequence of one byte.
    if (w == 0) return {0, false, 1};
    auto second = at(1);
    if (!second) return {0, false, std::nullopt};
    bool second_ok = false;
    if (w == 2) second_ok = continuation(*second);
    else if (w == 3) {
        // The narrowed second-byte ranges after e0/ed and f0/f4 refuse overlong forms, surrogates
        // and code points above U+10FFFF.
        if (first == 0xe0) second_ok = *second >= 0xa0 && *second <= 0xbf;
        else if (first == 0xed) second_ok = *second >= 0x80 && *second <= 0x9f;
        else second_ok = continuation(*second);
    } else {
        if (first == 0xf0) second_ok = *second >= 0x90 && *second <= 0xbf;
        else if (first == 0xf4) second_ok = *second >= 0x80 && *second <= 0x8f;
        else second_ok = continuation(*second);
    }
    // A bad second byte makes only the lead byte invalid, so scanning resumes at the second byte.
    if (!second_ok) return {0, false, 1};
    for (int k = 2; k < w; ++k) {
        auto next = at(static_cast<std::size_t>(k));
        if (!next) return {0, false, std::nullopt};
        // k bytes are already part of the sequence; for e2 82 41 the error length is 2 and 41
        // starts the next sequence.
        if (!continuation(*next)) return {0, false, static_cast<std::size_t>(k)};
    }
    return {static_cast<std::size_t>(w), true, {}};
}

}  // namespace

std::string Utf8Error::text() const {
    // The index is where the valid prefix ends, which is also where the failing sequence starts.
    if (length) return fmt::format("invalid utf-8 sequence of {} bytes from index {}", *length, valid_up_to);
    return fmt::format("incomplete utf-8 byte sequence from index {}", valid_up_to);
}

std::optional<Utf8Error> validate(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        Step s = step(bytes, i);
        // The index of the failing step is the length of the valid prefix.
        if (!s.ok) return Utf8Error{i, s.error_length};
        i += s.length;
    }
    return std::nullopt;
}

std::string lossy(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        Step s = step(bytes, i);
        if (s.ok) {
            out.append(bytes.substr(i, s.length));
            i += s.length;
            continue;
        }
        // A truncated tail also gets one replacement before the loop stops.
        out.append("\xef\xbf\xbd");
        if (!s.error_length) break;  // the input ends inside a sequence
        i += *s.error_length;
    }
    return out;
}

std::u32string decode(std::string_view s) {
    std::u32string out;
    std::size_t i = 0;
    while (i < s.size()) {
        const unsigned char b = static_cast<unsigned char>(s[i]);
        int w = width(b);
        if (w == 0 || i + static_cast<std::size_t>(w) > s.size()) w = 1;  // not reached for valid input
        // The lead byte keeps only its payload bits and each continuation adds six; c3 a9 gives
        // (0x03 << 6) | 0x29 = U+00E9.
        char32_t c = w == 1 ? b : w == 2 ? (b & 0x1f) : w == 3 ? (b & 0x0f) : (b & 0x07);
        for (int k = 1; k < w; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
        out.push_back(c);
        i += static_cast<std::size_t>(w);
    }
    return out;
}

bool has_control(std::string_view valid_bytes) {
    // Decodes the whole text before testing, so invalid input gives code points that are not
    // meaningful.
    for (char32_t c : decode(valid_bytes))
        if (is_control(c)) return true;
    return false;
}

}  // namespace package::formats::utf8
