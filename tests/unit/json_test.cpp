/*
 * Tests for the JSON module. The parser must refuse malformed input with exact messages that give
 * line and column, check UTF-8 across the whole input, keep integer and float kinds apart and, on
 * request, refuse duplicate keys. The compact and pretty writers sort keys by bytes and escape
 * only what JSON requires. identical compares values by kind as well as by value, and typed member
 * accessors return nothing for the wrong kind. Parameterized refusal cases share one check, and
 * the remaining tests each cover one rule.
 */
#include "formats/json.hpp"

#include <gtest/gtest.h>

namespace package::formats::json {
namespace {

// One malformed input and the exact message parse must give for it.
struct Refusal {
    std::string input;
    std::string error;
};

class JsonRefusals : public ::testing::TestWithParam<Refusal> {};

// A syntax refusal must never be flagged as a duplicate key, so callers can tell the two apart.
TEST_P(JsonRefusals, NamesTheFaultAndItsPlace) {
    auto parsed = parse(GetParam().input);
    ASSERT_FALSE(parsed) << GetParam().input;
    EXPECT_FALSE(parsed.error().duplicate_key);
    EXPECT_EQ(parsed.error().text, GetParam().error);
}

// Columns count from 1 and point at the offending byte; at end of input they point one past the
// last byte, as with "tru" at column 4. "01" parses as 0 and then finds trailing text. A NUL byte
// is reported as an invalid literal wherever it appears, and inside a string as an unescaped
// control character. 129 nested arrays exceed the 128-level limit.
INSTANTIATE_TEST_SUITE_P(
    Malformed, JsonRefusals,
    ::testing::Values(
        Refusal{"", "unexpected end of input; expected '[', '{', or a literal at line 1 column 1"},
        Refusal{"  \n ", "unexpected end of input; expected '[', '{', or a literal at line 2 column 2"},
        Refusal{"tru", "invalid literal at line 1 column 4"},
        Refusal{"true x", "invalid literal; expected end of input at line 1 column 6"},
        Refusal{"{} {}", "unexpected '{'; expected end of input at line 1 column 4"},
        Refusal{"01", "unexpected number literal; expected end of input at line 1 column 2"},
        Refusal{"[1,", "unexpected end of input; expected '[', '{', or a literal at line 1 column 4"},
        Refusal{"[1 2]", "unexpected number literal; expected ']' at line 1 column 4"},
        Refusal{"{\"a\" 1}", "unexpected number literal; expected ':' at line 1 column 6"},
        Refusal{"{\"a\":1,}", "unexpected '}'; expected string literal at line 1 column 8"},
        Refusal{"{1:2}", "unexpected number literal; expected string literal at line 1 column 2"},
        Refusal{"1.", "invalid number; expected digit after '.' at line 1 column 3"},
        Refusal{"[1]\n\n  x", "invalid literal; expected end of input at line 3 column 3"},
        Refusal{"\"a\x01\"", "invalid string: control character U+0001 (SOH) must be escaped to \\u0001 at line 1 column 3"},
        Refusal{"\"\xff\"", "invalid string: ill-formed UTF-8 byte at line 1 column 2"},
        Refusal{"\"\xed\xa0\x80\"", "invalid string: ill-formed UTF-8 byte at line 1 column 3"},
        Refusal{"\"\\ud800\"", "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF at line 1 column 8"},
        Refusal{"\"\\x\"", "invalid string: forbidden character after backslash at line 1 column 3"},
        Refusal{"1e400", "number out of range at line 1 column 5"},
        Refusal{"\xef\xbb\xbf{}", "unexpected byte order mark at line 1 column 1"},
        Refusal{"// c\n1", "invalid literal at line 1 column 1"},
        Refusal{"NaN", "invalid literal at line 1 column 1"},
        Refusal{std::string(129, '[') + std::string(129, ']'), "nesting deeper than 128 levels"},
        // A NUL byte is no end of input: what follows a value stays trailing text.
        Refusal{std::string("123\0", 4), "invalid literal; expected end of input at line 1 column 4"},
        Refusal{std::string("{\"a\":1}\0{\"b\":2}", 15), "invalid literal; expected end of input at line 1 column 8"},
        Refusal{std::string("\"x\"\0garbage", 11), "invalid literal; expected end of input at line 1 column 4"},
        Refusal{std::string("[1]\n \0", 6), "invalid literal; expected end of input at line 2 column 2"},
        Refusal{std::string("[1,\0]", 5), "invalid literal; expected '[', '{', or a literal at line 1 column 4"},
        Refusal{std::string("\0", 1), "invalid literal; expected '[', '{', or a literal at line 1 column 1"},
        Refusal{std::string("\"a\0\"", 4), "invalid string: control character U+0000 (NUL) must be escaped to \\u0000 at line 1 column 3"}));

// Exactly 128 levels must still parse, so the limit refuses only 129 and deeper.
TEST(JsonParse, AcceptsSurroundingWhiteSpaceAndDeepEnoughNesting) {
    auto parsed = parse(" \t\r\n{\"a\":[1]} \n");
    ASSERT_TRUE(parsed) << parsed.error().text;
    EXPECT_EQ((*parsed)["a"][0], 1);
    EXPECT_TRUE(parse(std::string(128, '[') + std::string(128, ']')));
}

// Plain non-negative integers are unsigned, negative ones signed, and anything with a point or
// exponent is a float. "-0" is integer zero and is written back as 0, while "-0.0" keeps its sign.
// 2^64 (18446744073709551616) and values below INT64_MIN become floats. 1e2 is a float and is
// written back as 100.0.
TEST(JsonParse, KeepsNumberKinds) {
    auto parsed = parse(R"([1, 1.0, -1, 0, -0, -0.0, 18446744073709551615, 9223372036854775807,
                           -9223372036854775808, 18446744073709551616, -9223372036854775809, 1e2])");
    ASSERT_TRUE(parsed) << parsed.error().text;
    const Value& v = *parsed;
    EXPECT_TRUE(v[0].is_number_unsigned());
    EXPECT_TRUE(v[1].is_number_float());
    EXPECT_EQ(v[0], v[1]);  // the library compares numbers by value
    EXPECT_FALSE(identical(v[0], v[1]));
    EXPECT_EQ(as_unsigned(v[0]), 1u);
    EXPECT_EQ(as_unsigned(v[1]), std::nullopt);
    EXPECT_TRUE(v[2].is_number_integer() && !v[2].is_number_unsigned());
    EXPECT_EQ(as_unsigned(v[2]), std::nullopt);
    EXPECT_EQ(as_signed(v[2]), -1);
    EXPECT_TRUE(v[4].is_number_integer());  // "-0" is the integer zero
    EXPECT_EQ(as_unsigned(v[4]), 0u);
    EXPECT_TRUE(v[5].is_number_float() && std::signbit(v[5].get<double>()));
    EXPECT_EQ(as_unsigned(v[6]), UINT64_MAX);
    EXPECT_EQ(as_signed(v[6]), std::nullopt);
    EXPECT_EQ(as_signed(v[7]), INT64_MAX);
    EXPECT_EQ(as_signed(v[8]), INT64_MIN);
    EXPECT_TRUE(v[9].is_number_float());  // beyond 64 bits: the nearest float, never an integer
    EXPECT_TRUE(v[10].is_number_float());
    EXPECT_TRUE(v[11].is_number_float());
    EXPECT_EQ(compact(v).value(),
              "[1,1.0,-1,0,0,-0.0,18446744073709551615,9223372036854775807,-9223372036854775808,"
              "1.8446744073709552e+19,-9.223372036854776e+18,100.0]");
}

// Bad UTF-8 is refused inside strings, in keys and after a complete value; valid two-, three- and
// four-byte sequences pass through unchanged.
TEST(JsonParse, RefusesInvalidUtf8AnywhereInTheInput) {
    EXPECT_FALSE(parse("\xc3"));
    EXPECT_FALSE(parse("[1]\xff"));
    EXPECT_FALSE(parse("{\"\xc3\x28\":1}"));
    auto parsed = parse("\"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->get<std::string>(), "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80");
}

TEST(JsonParse, LastKeyWinsUnlessDuplicatesAreRefused) {
    auto lenient = parse(R"({"a":1,"a":2})");
    ASSERT_TRUE(lenient);
    EXPECT_EQ((*lenient)["a"], 2);

    auto strict = parse(R"({"a":1,"\u0061":2})", Keys::RefuseDuplicates);
    ASSERT_FALSE(strict);
    EXPECT_TRUE(strict.error().duplicate_key);
    EXPECT_EQ(strict.error().text, "duplicate key \"a\"");
}

// Keys are tracked per object: the same key in nested or sibling objects, or inside a string
// value, is fine. An intervening nested object does not reset the outer set, and the error shows
// an escaped key in its escaped form.
TEST(JsonParse, DuplicatesAreCountedPerObject) {
    for (const char* fine : {R"({"a":{"a":1}})", R"([{"a":1},{"a":2}])", R"({"a":"\"a\":1","b":{"a":[]}})",
                             R"({"x":{"k":1},"y":{"k":2},"k":3})"})
        EXPECT_TRUE(parse(fine, Keys::RefuseDuplicates)) << fine;
    auto nested = parse(R"({"o":{"k":1,"p":{},"k":2}})", Keys::RefuseDuplicates);
    ASSERT_FALSE(nested);
    EXPECT_TRUE(nested.error().duplicate_key);
    EXPECT_EQ(nested.error().text, "duplicate key \"k\"");
    auto escaped = parse("{\"\\n\":1,\"\\n\":2}", Keys::RefuseDuplicates);
    ASSERT_FALSE(escaped);
    EXPECT_EQ(escaped.error().text, "duplicate key \"\\n\"");
}

// The duplicate comes earlier than the trailing text, yet the syntax error is reported, so syntax
// is checked over the whole input before duplicates are.
TEST(JsonParse, SyntaxErrorsOutrankDuplicates) {
    auto parsed = parse(R"({"a":1,"a":2} x)", Keys::RefuseDuplicates);
    ASSERT_FALSE(parsed);
    EXPECT_FALSE(parsed.error().duplicate_key);
    EXPECT_EQ(parsed.error().text, "invalid literal; expected end of input at line 1 column 15");
    auto nul = parse(std::string(R"({"a":1,"a":2})") + '\0' + "x", Keys::RefuseDuplicates);
    ASSERT_FALSE(nul);
    EXPECT_FALSE(nul.error().duplicate_key);
    EXPECT_EQ(nul.error().text, "invalid literal; expected end of input at line 1 column 14");
}

// The expected texts are those of Python's json.dumps(sort_keys=True, ensure_ascii=False) with
// separators (",", ":") and with indent=2.
const char* SAMPLE = R"({"b":[],"a":{},"c":"x/\u007f\u0001\n\t\b\f\r\"\\é\u2028","d":[1,2,{"z":true,"y":null}],
                     "e":-5,"f":18446744073709551615,"g":1.0,"h":0.1,"i":1.5e-7,"j":1e100,"k":-0.0,"l":123.456})";

TEST(JsonWrite, CompactSortsKeysAndEscapesOnlyWhatJsonRequires) {
    auto value = parse(SAMPLE);
    ASSERT_TRUE(value) << value.error().text;
    EXPECT_EQ(compact(*value).value(),
              "{\"a\":{},\"b\":[],\"c\":\"x/\x7f\\u0001\\n\\t\\b\\f\\r\\\"\\\\\xc3\xa9\xe2\x80\xa8\",\"d\":[1,2,{\"y\":null,"
              "\"z\":true}],\"e\":-5,\"f\":18446744073709551615,\"g\":1.0,\"h\":0.1,\"i\":1.5e-07,\"j\":1e+100,"
              "\"k\":-0.0,\"l\":123.456}");
}

// Pretty output indents by two spaces, puts ": " after each key, writes empty containers as "{}"
// and "[]", and ends without a line feed.
TEST(JsonWrite, PrettyUsesTwoSpacesAndNoFinalLineFeed) {
    auto value = parse(SAMPLE);
    ASSERT_TRUE(value);
    EXPECT_EQ(pretty(*value).value(),
              "{\n"
              "  \"a\": {},\n"
              "  \"b\": [],\n"
              "  \"c\": \"x/\x7f\\u0001\\n\\t\\b\\f\\r\\\"\\\\\xc3\xa9\xe2\x80\xa8\",\n"
              "  \"d\": [\n"
              "    1,\n"
              "    2,\n"
              "    {\n"
              "      \"y\": null,\n"
              "      \"z\": true\n"
              "    }\n"
              "  ],\n"
              "  \"e\": -5,\n"
              "  \"f\": 18446744073709551615,\n"
              "  \"g\": 1.0,\n"
              "  \"h\": 0.1,\n"
              "  \"i\": 1.5e-07,\n"
              "  \"j\": 1e+100,\n"
              "  \"k\": -0.0,\n"
              "  \"l\": 123.456\n"
              "}");
    EXPECT_EQ(pretty(Value::object()).value(), "{}");
    EXPECT_EQ(pretty(Value::array()).value(), "[]");
    EXPECT_EQ(compact(Value("a")).value(), "\"a\"");
}

TEST(JsonWrite, SortsKeysByBytes) {
    // Expected order by byte value: "" first, 'Z' (0x5A) before 'a' (0x61), '-' (0x2D) before '/'
    // (0x2F), and é last because its first byte is 0xC3.
    Value v = {{"\xc3\xa9", 1}, {"Z", 2}, {"a", 3}, {"a-b", 4}, {"a/b", 5}, {"", 6}};
    EXPECT_EQ(compact(v).value(), "{\"\":6,\"Z\":2,\"a\":3,\"a-b\":4,\"a/b\":5,\"\xc3\xa9\":1}");
}

// Writing fails instead of escaping bad bytes. The index in the message is 1, the position within
// the offending string, not within the output.
TEST(JsonWrite, RefusesStringsThatAreNotUtf8) {
    Value v = {{"path", std::string("a\xff")}};
    auto written = compact(v);
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error(), "invalid UTF-8 byte at index 1: 0xFF");
    EXPECT_FALSE(pretty(v));
}

// Pretty output parses back to a value whose compact form equals the original's, so nothing is
// lost in the round trip.
TEST(JsonWrite, ReadsBackWhatItWrites) {
    auto value = parse(SAMPLE);
    ASSERT_TRUE(value);
    auto again = parse(pretty(*value).value());
    ASSERT_TRUE(again);
    EXPECT_EQ(compact(*again).value(), compact(*value).value());
}

// Key order does not matter, but kinds do: 1 and 1.0 differ, and -1 and UINT64_MAX differ. A
// signed 7 built in code and an unsigned 7 from parsing still count as identical.
TEST(JsonCompare, IdenticalKeepsIntegersAndFloatsApart) {
    auto a = parse(R"({"v":[1,{"x":2.5}],"n":null})").value();
    EXPECT_TRUE(identical(a, parse(R"({"n":null,"v":[1,{"x":2.5}]})").value()));
    EXPECT_FALSE(identical(a, parse(R"({"n":null,"v":[1.0,{"x":2.5}]})").value()));
    EXPECT_FALSE(identical(a, parse(R"({"n":null,"v":[1,{"x":2.5,"y":1}]})").value()));
    EXPECT_FALSE(identical(a, parse(R"({"n":false,"v":[1,{"x":2.5}]})").value()));
    EXPECT_FALSE(identical(a, parse(R"({"n":null,"v":[1,{"x":2.5}],"w":0})").value()));
    EXPECT_TRUE(identical(Value{{"k", 7}}, parse(R"({"k":7})").value()));  // signed and unsigned 7
    EXPECT_FALSE(identical(Value(-1), Value(UINT64_MAX)));
    EXPECT_FALSE(identical(Value("1"), Value(1)));
}

// The keys must match as a set: order is ignored, and missing or extra keys fail. A non-object
// fails even against an empty set.
TEST(JsonKeys, ExactKeySets) {
    auto v = parse(R"({"a":1,"b":2})").value();
    EXPECT_TRUE(exact_keys(v, {"a", "b"}));
    EXPECT_TRUE(exact_keys(v, {"b", "a"}));
    EXPECT_FALSE(exact_keys(v, {"a"}));
    EXPECT_FALSE(exact_keys(v, {"a", "b", "c"}));
    EXPECT_FALSE(exact_keys(v, {"a", "c"}));
    EXPECT_TRUE(exact_keys(Value::object(), {}));
    EXPECT_FALSE(exact_keys(Value::array(), {}));
}

// unsigned_member refuses negatives and floats. signed_member takes unsigned values that fit in
// int64 but not UINT64_MAX. float_member refuses integers. The object and array accessors return
// null for the other kind, and member returns null for a missing key or a non-object.
TEST(JsonMembers, TypedAccessRefusesOtherKinds) {
    auto v = parse(R"({"s":"x","b":true,"u":5,"n":-5,"f":5.0,"big":18446744073709551615,"o":{},"a":[],"z":null})").value();
    EXPECT_EQ(string_member(v, "s"), "x");
    EXPECT_EQ(string_member(v, "b"), std::nullopt);
    EXPECT_EQ(string_member(v, "missing"), std::nullopt);
    EXPECT_EQ(bool_member(v, "b"), true);
    EXPECT_EQ(bool_member(v, "u"), std::nullopt);
    EXPECT_EQ(unsigned_member(v, "u"), 5u);
    EXPECT_EQ(unsigned_member(v, "n"), std::nullopt);
    EXPECT_EQ(unsigned_member(v, "f"), std::nullopt);
    EXPECT_EQ(unsigned_member(v, "big"), UINT64_MAX);
    EXPECT_EQ(signed_member(v, "n"), -5);
    EXPECT_EQ(signed_member(v, "u"), 5);
    EXPECT_EQ(signed_member(v, "big"), std::nullopt);
    EXPECT_EQ(float_member(v, "f"), 5.0);
    EXPECT_EQ(float_member(v, "u"), std::nullopt);
    EXPECT_NE(object_member(v, "o"), nullptr);
    EXPECT_EQ(object_member(v, "a"), nullptr);
    EXPECT_NE(array_member(v, "a"), nullptr);
    EXPECT_EQ(array_member(v, "o"), nullptr);
    EXPECT_NE(member(v, "z"), nullptr);
    EXPECT_EQ(member(v, "q"), nullptr);
    EXPECT_EQ(member(Value::array(), "z"), nullptr);
    EXPECT_EQ(unsigned_member(Value{{"k", 7}}, "k"), 7u);  // built in code: a signed integer
    EXPECT_EQ(unsigned_member(Value{{"k", -7}}, "k"), std::nullopt);
}

}  // namespace
}  // namespace package::formats::json
