/*
 * Tests the Base64 codec with known vectors, a full byte-range round trip, and malformed texts
 * whose exact error messages must match. Errors give the offending character's offset in the input
 * as given. Whitespace is rejected by default and skipped only when Whitespace::Skip is passed.
 */
#include "formats/base64.hpp"

#include <gtest/gtest.h>

namespace package::formats::base64 {
namespace {

// One vector: the raw bytes and their padded Base64 text. Each is used for both directions.
struct Pair {
    std::string bytes;
    std::string text;
};

class Base64Vectors : public ::testing::TestWithParam<Pair> {};

TEST_P(Base64Vectors, EncodesAndDecodes) {
    EXPECT_EQ(encode(GetParam().bytes), GetParam().text);
    auto decoded = decode(GetParam().text);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, GetParam().bytes);
}

// Standard RFC 4648 vectors plus two that produce '+' and '/'. For example, 00 FF FE splits into
// the 6-bit groups 0, 15, 63 and 62, which gives "AP/+".
INSTANTIATE_TEST_SUITE_P(Rfc4648, Base64Vectors,
                         ::testing::Values(Pair{"", ""}, Pair{"f", "Zg=="}, Pair{"fo", "Zm8="}, Pair{"foo", "Zm9v"},
                                           Pair{"foob", "Zm9vYg=="}, Pair{"fooba", "Zm9vYmE="},
                                           Pair{"foobar", "Zm9vYmFy"}, Pair{std::string("\0\xff\xfe", 3), "AP/+"},
                                           Pair{"\xfb\xff", "+/8="}));

// All 256 byte values, so every alphabet character appears in the encoded text.
TEST(Base64, AllByteValuesRoundTrip) {
    std::string bytes;
    for (int i = 0; i < 256; ++i) bytes += static_cast<char>(i);
    auto decoded = decode(encode(bytes));
    ASSERT_TRUE(decoded);
    EXPECT_EQ(*decoded, bytes);
}

struct Bad {
    std::string text;
    std::string error;
};

class Base64Refusals : public ::testing::TestWithParam<Bad> {};

TEST_P(Base64Refusals, RefusesWithText) {
    auto decoded = decode(GetParam().text);
    ASSERT_FALSE(decoded) << GetParam().text;
    EXPECT_EQ(decoded.error(), GetParam().error);
}

// Offsets are where the fault is found. In "Zm9vY===" the first '=' is at 5. "Zh==" is refused
// because h is 33 (100001): its last four bits, which lie past the single decoded byte, are not
// zero, while "Zg==" leaves 0000.
INSTANTIATE_TEST_SUITE_P(
    Malformed, Base64Refusals,
    ::testing::Values(Bad{"Zg", "Base64 text length is not a multiple of four"},
                      Bad{"Zg=", "Base64 text length is not a multiple of four"},
                      Bad{"Zg===", "Base64 text length is not a multiple of four"},
                      Bad{"Zm9vY===", "misplaced Base64 padding at offset 5"},
                      Bad{"Zg==Zg==", "misplaced Base64 padding at offset 2"},
                      Bad{"====", "misplaced Base64 padding at offset 1"},
                      Bad{"Zh==", "non-zero trailing bits in Base64 character at offset 1"},
                      Bad{"Zm9=", "non-zero trailing bits in Base64 character at offset 2"},
                      Bad{"Zm 9v", "invalid Base64 character 0x20 at offset 2"},
                      Bad{"Zm9v\n", "invalid Base64 character 0x0a at offset 4"},
                      Bad{"Zm-v", "invalid Base64 character 0x2d at offset 2"},
                      Bad{"Zm_v", "invalid Base64 character 0x5f at offset 2"},
                      Bad{"Zm9\xc3\xa9", "invalid Base64 character 0xc3 at offset 3"},
                      Bad{std::string("Zm9\0", 4), "invalid Base64 character 0x00 at offset 3"}));

// Space, tab, CR and LF are skipped, even inside the padding, but form feed is not. Offsets still
// count the skipped characters, so the 'h' in " Zh==" is reported at 2. Padding followed by more
// data is still refused.
TEST(Base64, SkipsXmlWhiteSpaceOnlyWhenAsked) {
    auto decoded = decode("\n\tZm9v\r\n Ym Fy\n", Whitespace::Skip);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(*decoded, "foobar");
    auto padded = decode(" Zg\n= =\n", Whitespace::Skip);
    ASSERT_TRUE(padded) << padded.error();
    EXPECT_EQ(*padded, "f");
    EXPECT_FALSE(decode("Zm9v\f", Whitespace::Skip));
    EXPECT_FALSE(decode("Zg==\nZg==", Whitespace::Skip));
    auto offset = decode(" Zh==", Whitespace::Skip);
    ASSERT_FALSE(offset);
    EXPECT_EQ(offset.error(), "non-zero trailing bits in Base64 character at offset 2");
}

}  // namespace
}  // namespace package::formats::base64
