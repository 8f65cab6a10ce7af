/*
 * Tests the property list library. This covers the Value, Integer and Dictionary types; detect,
 * which picks a reader for XML, binary or OpenStep text; and write_xml, which only produces XML.
 * Fixtures written by plistlib are read and written back to check exact round trips and kept key
 * order. Parameterized refusal tables pin exact error texts: XML and OpenStep errors give line and
 * column, while binary errors give a byte offset. Binary inputs are built with the bplist helper,
 * whose fixed trailer layout the with_byte mutations depend on. Limits on nesting depth and on
 * expansion through shared references are checked.
 */
#include "formats/plist.hpp"

#include <bit>
#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>

#include "tests/support/temp_dir.hpp"

namespace package::formats::plist {
namespace {

// VESK_SOURCE_DIR comes from the build, so fixtures are found in the source tree wherever the test
// binary runs. The trailing slash lets file names be appended directly.
const std::string FIXTURES = std::string(VESK_SOURCE_DIR) + "/tests/fixtures/plist/";

// Produces the bytes 0 through n-1 in order, so data values include NUL and control bytes that
// text could not carry.
std::string blob(int n) {
    std::string bytes;
    for (int i = 0; i < n; ++i) bytes += static_cast<char>(i);
    return bytes;
}

// Builds a dictionary in list order. Any repeated key fails the test, because insert returns false
// for a key already present.
Dictionary entries(std::initializer_list<std::pair<const char*, Value>> list) {
    Dictionary d;
    for (const auto& [key, value] : list) EXPECT_TRUE(d.insert(key, value)) << key;
    return d;
}

// The value that tests/fixtures/plist/make-fixtures.py writes with plistlib.
Value sample() {
    // Covers every kind and its edges: UINT64_MAX, which fits only through from_unsigned;
    // INT64_MIN; the Unix epoch as a date (-978307200 seconds, per the Calendar cases); empty
    // data, strings and containers; and nesting inside arrays and dictionaries.
    return entries({
        {"CFBundleName", "Vesk"},
        {"Unicode", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"Escapes", "a & b < c > d \"q\" 'a'"},
        {"Count", 42},
        {"Negative", -7},
        {"Big", Integer::from_unsigned(UINT64_MAX)},
        {"Min", Integer(INT64_MIN)},
        {"Pi", 3.25},
        {"Yes", true},
        {"No", false},
        {"When", Date{725857445.0}},
        {"Epoch", Date{-978307200.0}},
        {"Blob", Data{blob(100)}},
        {"EmptyData", Data{}},
        {"EmptyString", ""},
        {"Empty", Dictionary{}},
        {"List", Array{1, "two", Array{3.5}, Dictionary{}, Array{}}},
        {"Nested", entries({{"z", 1}, {"a", entries({{"deep", Array{true, "Vesk"}}})}})},
    });
}

// Dereferences as_dictionary without a check, so it must only be given a dictionary value. It
// returns keys in stored order, which Value equality does not compare.
std::vector<std::string> keys(const Value& v) {
    std::vector<std::string> out;
    for (const auto& entry : *v.as_dictionary()) out.push_back(entry.first);
    return out;
}

// A default Value is a string. Values of different kinds never compare equal, even when they look
// alike: integer 1, real 1.0 and true differ, and so do a string and data holding the same byte.
TEST(PlistValue, ConstructorsPickTheRightKind) {
    EXPECT_EQ(Value(5).kind(), Kind::Integer);
    EXPECT_EQ(Value(5u).kind(), Kind::Integer);
    EXPECT_EQ(Value(true).kind(), Kind::Boolean);
    EXPECT_EQ(Value(1.0).kind(), Kind::Real);
    EXPECT_EQ(Value("x").kind(), Kind::String);
    EXPECT_EQ(Value(std::string_view("x")).kind(), Kind::String);
    EXPECT_EQ(Value().kind(), Kind::String);
    EXPECT_NE(Value(1), Value(1.0));
    EXPECT_NE(Value(1), Value(true));
    EXPECT_NE(Value("a"), Value(Data{"a"}));
    EXPECT_EQ(kind_name(Kind::Dictionary), "dictionary");
    EXPECT_EQ(kind_name(Value(Date{}).kind()), "date");
}

// An Integer holds any value of either 64-bit range. -1 has no unsigned form and UINT64_MAX has no
// signed form. Equality compares the number, not the bit pattern, so UINT64_MAX differs from -1
// even though they share their bits.
TEST(PlistValue, IntegersSpanBothSixtyFourBitRanges) {
    EXPECT_EQ(Integer(-1).as_signed(), -1);
    EXPECT_EQ(Integer(-1).as_unsigned(), std::nullopt);
    EXPECT_EQ(Integer::from_unsigned(UINT64_MAX).as_signed(), std::nullopt);
    EXPECT_EQ(Integer::from_unsigned(UINT64_MAX).as_unsigned(), UINT64_MAX);
    EXPECT_EQ(Integer::from_unsigned(UINT64_MAX).text(), "18446744073709551615");
    EXPECT_EQ(Integer(INT64_MIN).text(), "-9223372036854775808");
    EXPECT_EQ(Integer::from_unsigned(7), Integer(7));
    EXPECT_NE(Integer::from_unsigned(UINT64_MAX), Integer(-1));
}

// insert leaves an existing key and its value alone and returns false. set replaces a value in
// place, so b stays first, or appends a new key at the end. Equality ignores order but not values.
TEST(PlistValue, DictionariesKeepOrderAndRefuseDuplicates) {
    Dictionary d;
    EXPECT_TRUE(d.insert("b", 1));
    EXPECT_TRUE(d.insert("a", 2));
    EXPECT_FALSE(d.insert("b", 3));
    EXPECT_EQ(*d.find("b"), Value(1));
    d.set("b", 4);
    d.set("c", 5);
    EXPECT_EQ(*d.find("b"), Value(4));
    EXPECT_EQ(keys(Value(d)), (std::vector<std::string>{"b", "a", "c"}));
    EXPECT_TRUE(d.erase("a"));
    EXPECT_FALSE(d.erase("a"));
    EXPECT_EQ(d.find("a"), nullptr);
    EXPECT_EQ(d.size(), 2u);
    Dictionary other;
    other.insert("c", 5);
    other.insert("b", 4);
    EXPECT_EQ(d, other);  // same entries in another order
    other.set("c", 6);
    EXPECT_NE(d, other);
}

// After erasing b and e, reinserting b appends it after f. The inner loop checks that find agrees
// with iteration for every key in both the original and the copy, so lookups stay correct after
// erasures and copying. Changing c in d leaves the copy's c at 2.
TEST(PlistValue, DictionaryLookupsFollowErasesAndCopies) {
    Dictionary d;
    for (int i = 0; i < 6; ++i) EXPECT_TRUE(d.insert(std::string(1, static_cast<char>('a' + i)), i));
    EXPECT_TRUE(d.erase("b"));
    EXPECT_TRUE(d.erase("e"));
    EXPECT_TRUE(d.insert("b", 10));  // an erased key may come back, at the end
    Dictionary copy = d;
    d.set("c", 20);
    for (const Dictionary* each : {&d, &copy}) {
        std::vector<std::string> order;
        for (const auto& [key, value] : *each) {
            order.push_back(key);
            ASSERT_NE(each->find(key), nullptr) << key;
            EXPECT_EQ(*each->find(key), value) << key;
        }
        EXPECT_EQ(order, (std::vector<std::string>{"a", "c", "d", "f", "b"}));
        EXPECT_FALSE(each->find("e"));
    }
    EXPECT_EQ(*d.find("c"), Value(20));
    EXPECT_EQ(*copy.find("c"), Value(2));
}

// The fixture must be detected as XML and read back equal to sample, with the same key order.
TEST(PlistRead, PlistlibXmlFixture) {
    auto bytes = testing::read_file(FIXTURES + "sample.xml");
    EXPECT_EQ(detect(bytes), Format::Xml);
    auto value = parse(bytes);
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*value, sample());
    EXPECT_EQ(keys(*value), keys(sample()));
}

// The same value in plistlib's binary form must read back identically, including key order.
TEST(PlistRead, PlistlibBinaryFixture) {
    auto bytes = testing::read_file(FIXTURES + "sample.bplist");
    EXPECT_EQ(detect(bytes), Format::Binary);
    auto value = parse(bytes);
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*value, sample());
    EXPECT_EQ(keys(*value), keys(sample()));
}

// Covers the OpenStep syntax the reader accepts: line and block comments; double- and
// single-quoted strings; backslash escapes, where \U takes four hex digits of a UTF-16 unit, so a
// surrogate pair becomes one four-byte character, and the octal \101 gives A; unquoted strings
// with / _ . : $ +; a trailing comma in an array; spaces inside hex data; and empty data written
// as < >.
TEST(PlistRead, OpenStepText) {
    const std::string text = R"(// A hand-written text property list.
{
    CFBundleName = Vesk;
    "Quoted key" = "line\nbreak \"q\" \\ \t \U00e9\U20ac\Ud83d\Ude00 \101";
    'single' = 'it\'s';
    path = /usr/bin/some-tool_1.0:$x+y;
    /* a block
       comment */
    list = ( one, "two", (), { }, <0aff 10>, );
    empty = "";
    blob = < >;
    nested = { inner = ( a ); };
}
)";
    EXPECT_EQ(detect(text), Format::OpenStep);
    auto value = parse(text);
    ASSERT_TRUE(value) << value.error();
    Value expected = entries({
        {"CFBundleName", "Vesk"},
        {"Quoted key", "line\nbreak \"q\" \\ \t \xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80 A"},
        {"single", "it's"},
        {"path", "/usr/bin/some-tool_1.0:$x+y"},
        {"list", Array{"one", "two", Array{}, Dictionary{}, Data{std::string("\x0a\xff\x10", 3)}}},
        {"empty", ""},
        {"blob", Data{}},
        {"nested", entries({{"inner", Array{"a"}}})},
    });
    EXPECT_EQ(*value, expected);
    EXPECT_EQ(keys(*value), keys(expected));
}

// The top value need not be a dictionary in text form, and whitespace around an unquoted string is
// dropped.
TEST(PlistRead, OpenStepScalarsAtTheTop) {
    EXPECT_EQ(parse("  plain  ").value(), Value("plain"));
    EXPECT_EQ(parse("\"q\"").value(), Value("q"));
    EXPECT_EQ(parse("<00>").value(), Value(Data{std::string(1, '\0')}));
    EXPECT_EQ(parse("()").value(), Value(Array{}));
}

// Covers XML the reader accepts beyond what plistlib writes: a byte order mark; single-quoted
// declaration attributes; comments and processing instructions before the root; a SYSTEM doctype;
// entity and character references in keys; CDATA and comments joined into one string;
// <true></true>; whitespace and a plus sign around an integer; exponents and infinity spellings in
// reals; Base64 split across lines; an empty <string/>; and a space before > in a closing tag.
TEST(PlistRead, XmlForms) {
    const std::string xml =
        "\xef\xbb\xbf<?xml version='1.0' encoding='utf-8' standalone=\"yes\"?>\n"
        "<!-- before --><?pi data?>\n"
        "<!DOCTYPE plist SYSTEM \"file://localhost/System/Library/DTDs/PropertyList.dtd\">\n"
        "<plist version=\"1.0\"><dict>\n"
        "<key>a&#x41;&#66;&quot;&apos;&amp;&lt;&gt;</key><string>x<![CDATA[<&>]]>y<!-- c -->z</string>\n"
        "<key>crlf</key><string>1\r\n2\r3&#13;</string>\n"
        "<key>t</key><true></true><key>f</key><false/>\n"
        "<key>i</key><integer> +12 </integer><key>r</key><real>-0.5e1</real>\n"
        "<key>inf</key><real>+infinity</real><key>ninf</key><real>-inf</real>\n"
        "<key>d</key><data>\n\tAAEC\n\tAw==\n</data><key>e</key><string/>\n"
        "<key>date</key><date>2000-02-29T12:00:00Z</date>\n"
        "</dict></plist >\n<!-- after -->\n";
    auto value = parse(xml);
    ASSERT_TRUE(value) << value.error();
    const Dictionary& d = *value->as_dictionary();
    EXPECT_EQ(keys(*value), (std::vector<std::string>{"aAB\"'&<>", "crlf", "t", "f", "i", "r", "inf", "ninf", "d", "e", "date"}));
    EXPECT_EQ(*d.find("aAB\"'&<>"), Value("x<&>yz"));
    // CR LF and a lone CR both become LF, while the reference &#13; keeps its CR. So
    // "1\r\n2\r3&#13;" reads as "1\n2\n3\r".
    EXPECT_EQ(*d.find("crlf"), Value("1\n2\n3\r"));
    EXPECT_EQ(*d.find("t"), Value(true));
    EXPECT_EQ(*d.find("f"), Value(false));
    EXPECT_EQ(*d.find("i"), Value(12));
    EXPECT_EQ(*d.find("r"), Value(-5.0));
    EXPECT_EQ(*d.find("inf"), Value(INFINITY));
    EXPECT_EQ(*d.find("ninf"), Value(-INFINITY));
    EXPECT_EQ(*d.find("d"), Value(Data{std::string("\0\1\2\3", 4)}));
    EXPECT_EQ(*d.find("e"), Value(""));
    // From 2000-02-29T12:00 to 2001-01-01 is 306.5 days (306 days from March 1 plus half of
    // February 29). 306.5 times 86400 is 26481600 seconds before the 2001 reference date.
    EXPECT_EQ(*d.find("date"), Value(Date{-26481600.0}));
}

struct Refusal {
    std::string input;
    std::string error;
};

class PlistRefusals : public ::testing::TestWithParam<Refusal> {};

// The message must match exactly, so any change in the wording or in the reported position breaks
// these cases.
TEST_P(PlistRefusals, NamesTheFault) {
    auto value = parse(GetParam().input);
    ASSERT_FALSE(value) << GetParam().input;
    EXPECT_EQ(value.error(), GetParam().error);
}

std::string repeated(std::string_view text, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += text;
    return out;
}

const std::string HEAD = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n";

// Columns count from 1 and usually point at the start of the offending tag or character. Encoding
// errors give a zero-based byte index instead: HEAD is 61 bytes, and with <string> the \xff sits
// at index 69. An integer of 2^64 or one below INT64_MIN is refused as out of range. With 514
// array openers of 7 characters each, the refusal falls at column 513 × 7 + 1 = 3592.
INSTANTIATE_TEST_SUITE_P(
    Xml, PlistRefusals,
    ::testing::Values(
        Refusal{"<?xml version=\"1.0\"?>", "expected the <plist> element at line 1 column 22"},
        Refusal{"<?xml version=\"1.1\"?><plist/>", "unsupported XML version \"1.1\" at line 1 column 1"},
        Refusal{"<?xml version=\"1.0\" encoding=\"UTF-16\"?><plist/>", "unsupported encoding \"UTF-16\" at line 1 column 1"},
        Refusal{"<?xml encoding=\"UTF-8\"?><plist/>", "XML declaration without a version at line 1 column 1"},
        Refusal{"<?xml version=\"1.0\"", "malformed XML declaration at line 1 column 20"},
        Refusal{"<!-- x --><?xml version=\"1.0\"?><plist/>", "XML declaration not at the start of the document at line 1 column 11"},
        Refusal{"<!DOCTYPE plist [<!ENTITY a \"b\">]><plist/>", "document type with an internal subset is not supported at line 1 column 17"},
        Refusal{"<!DOCTYPE html><plist/>", "unexpected document type html at line 1 column 1"},
        Refusal{"<plist/>", "property list holds no value at line 1 column 1"},
        Refusal{"<plist></plist>", "property list holds no value at line 1 column 1"},
        Refusal{"<plist version=\"2.0\"><true/></plist>", "unsupported property list version \"2.0\" at line 1 column 1"},
        Refusal{"<plist x=\"1\"><true/></plist>", "unexpected attribute x on <plist> at line 1 column 1"},
        Refusal{HEAD + "<true/><true/></plist>", "property list holds more than one value at line 3 column 8"},
        Refusal{HEAD + "<true/></plist>trailing", "unexpected content after the property list at line 3 column 16"},
        Refusal{HEAD + "<true/></plist><plist/>", "unexpected content after the property list at line 3 column 16"},
        Refusal{HEAD + "<true/>", "unterminated <plist> at line 2 column 1"},
        Refusal{HEAD + "<string>a</plist>", "closing tag </plist> does not match <string> at line 3 column 10"},
        Refusal{HEAD + "<string>a", "unterminated <string> at line 3 column 1"},
        Refusal{HEAD + "<string>a<b/></string></plist>", "unexpected markup inside <string> at line 3 column 10"},
        Refusal{HEAD + "<string>&foo;</string></plist>", "unknown entity &foo; at line 3 column 9"},
        Refusal{HEAD + "<string>a & b</string></plist>", "malformed reference at line 3 column 11"},
        Refusal{HEAD + "<string>&#0;</string></plist>", "invalid character reference at line 3 column 9"},
        Refusal{HEAD + "<string>&#xD800;</string></plist>", "invalid character reference at line 3 column 9"},
        Refusal{HEAD + "<string>&#x110000;</string></plist>", "invalid character reference at line 3 column 9"},
        Refusal{HEAD + "<string>\x01</string></plist>", "invalid character U+0001 at line 3 column 9"},
        Refusal{HEAD + "<string>\xff</string></plist>", "property list is not UTF-8: invalid utf-8 sequence of 1 bytes from index 69"},
        Refusal{HEAD + "<string>unterminated <![CDATA[ x</string></plist>", "unterminated CDATA section at line 3 column 22"},
        Refusal{HEAD + "<!-- open", "unterminated comment at line 3 column 1"},
        Refusal{HEAD + "<foo/></plist>", "unknown element <foo> at line 3 column 1"},
        Refusal{HEAD + "<key>k</key></plist>", "unexpected <key> outside a dictionary at line 3 column 1"},
        Refusal{HEAD + "<string id=\"1\">a</string></plist>", "unexpected attribute id on <string> at line 3 column 1"},
        Refusal{HEAD + "<dict>text</dict></plist>", "unexpected text inside <dict> at line 3 column 7"},
        Refusal{HEAD + "<dict><string>a</string></dict></plist>", "expected <key> but found <string> at line 3 column 7"},
        Refusal{HEAD + "<dict><key>a</key></dict></plist>", "key \"a\" has no value at line 3 column 7"},
        Refusal{HEAD + "<dict>\n<key>a</key><true/>\n<key>a</key><false/>\n</dict></plist>", "duplicate key \"a\" at line 5 column 1"},
        Refusal{HEAD + "<dict><key>a</key><true/>", "unterminated <dict> at line 3 column 1"},
        Refusal{HEAD + "<array><true/></dict></plist>", "closing tag </dict> does not match <array> at line 3 column 15"},
        Refusal{HEAD + "<array", "malformed tag <array> at line 3 column 1"},
        Refusal{HEAD + "<true>x</true></plist>", "<true> must be empty at line 3 column 1"},
        Refusal{HEAD + "<integer></integer></plist>", "invalid <integer> value at line 3 column 1"},
        Refusal{HEAD + "<integer>1.5</integer></plist>", "invalid <integer> value at line 3 column 1"},
        Refusal{HEAD + "<integer>0x10</integer></plist>", "invalid <integer> value at line 3 column 1"},
        Refusal{HEAD + "<integer>--1</integer></plist>", "invalid <integer> value at line 3 column 1"},
        Refusal{HEAD + "<integer>18446744073709551616</integer></plist>", "<integer> value out of range at line 3 column 1"},
        Refusal{HEAD + "<integer>-9223372036854775809</integer></plist>", "<integer> value out of range at line 3 column 1"},
        Refusal{HEAD + "<real>1.5x</real></plist>", "invalid <real> value at line 3 column 1"},
        Refusal{HEAD + "<real>+-1</real></plist>", "invalid <real> value at line 3 column 1"},
        Refusal{HEAD + "<real>1e999</real></plist>", "<real> value out of range at line 3 column 1"},
        Refusal{HEAD + "<date>2024-02-30T00:00:00Z</date></plist>", "invalid <date> value at line 3 column 1"},
        Refusal{HEAD + "<date>2024-01-01T24:00:00Z</date></plist>", "invalid <date> value at line 3 column 1"},
        Refusal{HEAD + "<date>2024-01-01 00:00:00Z</date></plist>", "invalid <date> value at line 3 column 1"},
        Refusal{HEAD + "<date>2024-01-01T00:00:00</date></plist>", "invalid <date> value at line 3 column 1"},
        Refusal{HEAD + "<data>AAE</data></plist>", "invalid <data> value (Base64 text length is not a multiple of four) at line 3 column 1"},
        Refusal{HEAD + "<data>AA=E</data></plist>", "invalid <data> value (misplaced Base64 padding at offset 2) at line 3 column 1"},
        Refusal{HEAD + repeated("<array>", 514), "nesting deeper than 512 levels at line 3 column 3592"}));

INSTANTIATE_TEST_SUITE_P(
    OpenStep, PlistRefusals,
    ::testing::Values(
        Refusal{"", "unexpected end of input, expected a value at line 1 column 1"},
        Refusal{"  // only a comment\n", "unexpected end of input, expected a value at line 2 column 1"},
        Refusal{"{ a = b; } x", "unexpected content after the property list at line 1 column 12"},
        Refusal{"{ a = b }", "expected ';' after the value of key \"a\" at line 1 column 9"},
        Refusal{"{ a b; }", "expected '=' after key \"a\" at line 1 column 5"},
        Refusal{"{ a = b;", "unterminated dictionary at line 1 column 1"},
        Refusal{"{ a = b; a = c; }", "duplicate key \"a\" at line 1 column 10"},
        Refusal{"{ (x) = b; }", "dictionary key is not a string at line 1 column 3"},
        Refusal{"{ a = ; }", "unexpected character ';' at line 1 column 7"},
        Refusal{"( a b )", "expected ',' or ')' in array at line 1 column 5"},
        Refusal{"( a, ", "unterminated array at line 1 column 1"},
        Refusal{"( a,, b )", "unexpected character ',' at line 1 column 5"},
        Refusal{"\"abc", "unterminated quoted string at line 1 column 1"},
        Refusal{"\"a\\qb\"", "unknown escape \\q at line 1 column 3"},
        Refusal{"\"\\U12\"", "\\U must be followed by four hex digits at line 1 column 2"},
        Refusal{"\"\\Ud800x\"", "unpaired UTF-16 surrogate in \\U escape at line 1 column 2"},
        Refusal{"\"\\Udc00\"", "unpaired UTF-16 surrogate in \\U escape at line 1 column 2"},
        Refusal{"\"\\200\"", "octal escape beyond ASCII at line 1 column 2"},
        Refusal{"<0g>", "invalid hex digit in data at line 1 column 3"},
        Refusal{"<abc>", "odd number of hex digits in data at line 1 column 5"},
        Refusal{"<ab", "unterminated data at line 1 column 1"},
        Refusal{"/* open", "unterminated comment at line 1 column 1"},
        Refusal{"caf\xc3\xa9", "unexpected content after the property list at line 1 column 4"},
        Refusal{"\"\xc3\"", "property list is not UTF-8: invalid utf-8 sequence of 1 bytes from index 1"},
        Refusal{"\"\xe2\x82", "property list is not UTF-8: incomplete utf-8 byte sequence from index 1"}));

TEST(PlistRead, RefusesNestingBeyondTheLimitInText) {
    // 600 opening parentheses are refused at column 514, the same depth at which the XML case
    // stops. 512 matched pairs must still parse.
    auto value = parse(std::string(600, '('));
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error(), "nesting deeper than 512 levels at line 1 column 514");
    std::string fine = std::string(512, '(') + std::string(512, ')');
    EXPECT_TRUE(parse(fine));
}

// Assembles a binary property list from encoded objects, numbered in order.
std::string bplist(const std::vector<std::string>& objects, std::uint64_t top = 0, unsigned offset_size = 1,
                   unsigned ref_size = 1) {
    // Each object's starting offset is recorded as it is appended, so object numbers are positions
    // in the list and references in test objects use those numbers.
    std::string out = "bplist00";
    std::vector<std::uint64_t> offsets;
    for (const std::string& object : objects) {
        offsets.push_back(out.size());
        out += object;
    }
    const std::uint64_t table = out.size();
    // Writes value big-endian in exactly width bytes. Higher bytes are dropped, so a too-small
    // width silently truncates an offset.
    auto put = [&out](std::uint64_t value, unsigned width) {
        for (unsigned i = width; i-- > 0;) out += static_cast<char>(value >> (8 * i) & 0xff);
    };
    for (std::uint64_t offset : offsets) put(offset, offset_size);
    // The trailer is always 32 bytes: six zero bytes, the offset width, the reference width, then
    // the object count, top object and offset table position, 8 bytes each. Counted from the end,
    // this puts the offset width at size-26, the reference width at size-25, and the low bytes of
    // count, top and table position at size-17, size-9 and size-1.
    out += std::string(6, '\0');
    put(offset_size, 1);
    put(ref_size, 1);
    put(objects.size(), 8);
    put(top, 8);
    put(table, 8);
    return out;
}

// Turns integers into bytes, so values above 0x7f and NULs can be listed without string escapes.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out += static_cast<char>(b);
    return out;
}

TEST(PlistBinary, ReadsEveryKind) {
    const std::string file = bplist({
        bytes({0xd8, 1, 3, 5, 7, 9, 11, 13, 15, 2, 4, 6, 8, 10, 12, 14, 16}),
        "\x51" "A", bytes({0x10, 0xff}),
        "\x51" "B", bytes({0x22, 0x3f, 0xc0, 0x00, 0x00}),
        "\x51" "C", bytes({0x63, 0x00, 0xe9, 0xd8, 0x3d, 0xde, 0x00}),
        "\x51" "D", bytes({0x14, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff}),
        "\x51" "E", bytes({0x14, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xfe}),
        "\x51" "F", bytes({0x4f, 0x10, 0x03, 'x', 'y', 'z'}),
        "\x51" "G", bytes({0x33, 0x41, 0xc5, 0xa1, 0x62, 0x69, 0x40, 0x00, 0x00}),
        "\x51" "H", bytes({0xa3, 17, 18, 17}),
        bytes({0x08}),
        bytes({0x13, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xf9}),
    });
    auto value = parse(file);
    ASSERT_TRUE(value) << value.error();
    // The date's seconds are rebuilt from the same eight bytes that object G stores, so the
    // comparison is exact and needs no decimal rounding.
    const double date_seconds = std::bit_cast<double>(std::uint64_t{0x41c5a16269400000});
    Value expected = entries({
        {"A", 255},
        {"B", 1.5},
        {"C", "\xc3\xa9\xf0\x9f\x98\x80"},
        {"D", Integer::from_unsigned(UINT64_MAX)},
        {"E", -2},
        {"F", Data{"xyz"}},
        {"G", Date{date_seconds}},
        {"H", Array{false, -7, false}},
    });
    EXPECT_EQ(*value, expected);
    EXPECT_EQ(keys(*value), keys(expected));
}

TEST(PlistBinary, WideOffsetsAndReferences) {
    // With 8-byte offsets and 2-byte references, each array entry takes two bytes. The reader must
    // honor the trailer's widths rather than assume one byte.
    auto value = parse_binary(bplist({bytes({0xa2, 0, 1, 0, 2}), "\x51" "a", bytes({0x09})}, 0, 8, 2));
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*value, Value(Array{"a", true}));
}

// These cases call parse_binary directly, so no format detection happens before the binary reader.
class BinaryRefusals : public ::testing::TestWithParam<Refusal> {};

TEST_P(BinaryRefusals, NamesTheFault) {
    auto value = parse_binary(GetParam().input);
    ASSERT_FALSE(value);
    EXPECT_EQ(value.error(), GetParam().error);
}

// Takes the file by value and returns a copy with one byte replaced, so the shared TRUE_ONLY stays
// intact.
std::string with_byte(std::string file, std::size_t at, int value) {
    file[at] = static_cast<char>(value);
    return file;
}

// Layout: an 8-byte header, a single one-byte object at offset 8, a one-entry offset table at 9
// holding 8, and the trailer from offset 10, 42 bytes in all. The mutations below rely on these
// positions.
const std::string TRUE_ONLY = bplist({bytes({0x09})});

// Trailer faults are reported at the trailer's start, offset 10. Widths of 0 or 9, counts of 2 or
// 0 for a one-entry table, a top index of 1 with one object, and a table position either past the
// end (200) or inside the header (3) are all refused. Pointing object 0 at the table itself (9) or
// into the header (2) puts it outside the object area.
INSTANTIATE_TEST_SUITE_P(
    Malformed, BinaryRefusals,
    ::testing::Values(
        Refusal{"bplist00", "binary property list is too short"},
        Refusal{"bplist01" + TRUE_ONLY.substr(8), "unsupported binary property list version at offset 0"},
        Refusal{with_byte(TRUE_ONLY, TRUE_ONLY.size() - 26, 0), "invalid integer sizes in the trailer at offset 10"},
        Refusal{with_byte(TRUE_ONLY, TRUE_ONLY.size() - 25, 9), "invalid integer sizes in the trailer at offset 10"},
        Refusal{with_byte(TRUE_ONLY, TRUE_ONLY.size() - 17, 2), "object count does not fit the offset table at offset 10"},
        Refusal{with_byte(TRUE_ONLY, TRUE_ONLY.size() - 17, 0), "object count does not fit the offset table at offset 10"},
        Refusal{with_byte(TRUE_ONLY, TRUE_ONLY.size() - 9, 1), "top object 1 out of range at offset 10"},
        Refusal{with_byte(TRUE_ONLY, TRUE_ONLY.size() - 1, 200), "offset table outside the file at offset 10"},
        Refusal{with_byte(TRUE_ONLY, TRUE_ONLY.size() - 1, 3), "offset table outside the file at offset 10"},
        Refusal{with_byte(TRUE_ONLY, 9, 9), "object 0 lies outside the object area at offset 9"},
        Refusal{with_byte(TRUE_ONLY, 9, 2), "object 0 lies outside the object area at offset 9"},
        Refusal{bplist({bytes({0xa1, 5})}), "object reference 5 out of range at offset 10"},
        Refusal{bplist({bytes({0xa1, 0})}), "object reference cycle through object 0 at offset 8"},
        Refusal{bplist({bytes({0xa1, 1}), bytes({0xd1, 2, 0}), "\x51k"}), "object reference cycle through object 0 at offset 8"},
        Refusal{bplist({bytes({0x00})}), "null objects are not supported at offset 8"},
        Refusal{bplist({bytes({0x0f})}), "unknown object marker 0x0f at offset 8"},
        Refusal{bplist({bytes({0x15, 0})}), "unsupported integer width at offset 8"},
        Refusal{bplist({bytes({0x13, 0, 0})}), "truncated integer at offset 8"},
        Refusal{bplist({bytes({0x14, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0})}), "integer out of range at offset 8"},
        Refusal{bplist({bytes({0x14, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0, 0, 0, 0, 1})}), "integer out of range at offset 8"},
        Refusal{bplist({bytes({0x21, 0, 0})}), "unsupported real width at offset 8"},
        Refusal{bplist({bytes({0x23, 0, 0})}), "truncated real at offset 8"},
        Refusal{bplist({bytes({0x32, 0, 0, 0, 0})}), "unknown object marker 0x32 at offset 8"},
        Refusal{bplist({bytes({0x33, 0})}), "truncated date at offset 8"},
        Refusal{bplist({bytes({0x45, 0})}), "object extends past the object area at offset 8"},
        Refusal{bplist({bytes({0x4f, 0x13, 0x7f, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})}), "object extends past the object area at offset 8"},
        Refusal{bplist({bytes({0x4f, 0x14, 0})}), "invalid object length at offset 8"},
        Refusal{bplist({bytes({0x4f, 0x20, 0})}), "invalid object length at offset 8"},
        Refusal{bplist({bytes({0x4f})}), "truncated object length at offset 8"},
        Refusal{bplist({bytes({0x4f, 0x11, 0})}), "truncated object length at offset 8"},
        Refusal{bplist({bytes({0x51, 0xc3})}), "non-ASCII byte in an ASCII string at offset 8"},
        Refusal{bplist({bytes({0x61, 0xdc, 0x00})}), "invalid UTF-16 string at offset 8"},
        Refusal{bplist({bytes({0x61, 0xd8, 0x00})}), "invalid UTF-16 string at offset 8"},
        Refusal{bplist({bytes({0x62, 0xd8, 0x00, 0x00, 0x41})}), "invalid UTF-16 string at offset 8"},
        Refusal{bplist({bytes({0x63, 0x00, 0x41})}), "object extends past the object area at offset 8"},
        Refusal{bplist({bytes({0x80, 0x01})}), "UID objects are not supported at offset 8"},
        Refusal{bplist({bytes({0xc1, 1}), bytes({0x09})}), "set objects are not supported at offset 8"},
        Refusal{bplist({bytes({0x70})}), "unknown object marker 0x70 at offset 8"},
        Refusal{bplist({bytes({0xa3, 1, 1})}), "object extends past the object area at offset 8"},
        Refusal{bplist({bytes({0xd1, 1, 1}), bytes({0x09})}), "dictionary key is not a string at offset 8"},
        Refusal{bplist({bytes({0xd2, 1, 1, 2, 2}), "\x51k", bytes({0x09})}), "duplicate key \"k\" at offset 8"}));

TEST(PlistBinary, SharedReferencesCannotExplode) {
    // Each array holds the next one twice: 2^40 values from a few hundred bytes.
    std::vector<std::string> objects;
    // Array i refers twice to object i+1, and the final object ends the chain. Fully expanded,
    // this is 2^40 values, which the reader must refuse instead of building.
    for (int i = 0; i < 40; ++i) objects.push_back(bytes({0xa2, i + 1, i + 1}));
    objects.push_back(bytes({0x09}));
    auto value = parse_binary(bplist(objects));
    ASSERT_FALSE(value);
    EXPECT_TRUE(value.error().starts_with("property list expands beyond its size limit at offset ")) << value.error();

    // One long string shared many times runs out of the byte budget first: 16,385 copies of
    // 4 KiB are 64 MiB and 4 KiB.
    std::vector<std::string> many{bytes({0xaf, 0x11, 0x40, 0x01}) + std::string(0x4001, '\x01')};
    many.push_back(bytes({0x5f, 0x11, 0x10, 0x00}) + std::string(4096, 'x'));
    // Object 1 starts at 8 + 4 + 16385 = 16397, past what one byte can address, so offsets need
    // two bytes. References stay one byte since there are only two objects.
    auto refused = parse_binary(bplist(many, 0, 2, 1));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("property list expands beyond its size limit")) << refused.error();
}

TEST(PlistBinary, SharedStringsExpandFarBeyondTheFileSize) {
    // As another writer lays out an array of 200 references to one 502-character string: about
    // 750 bytes that read as 100,400 bytes of text.
    const std::string text(502, 's');
    // Every one of the 200 one-byte references names object 1, the single shared 502-character
    // string.
    std::vector<std::string> objects{bytes({0xaf, 0x10, 200}) + std::string(200, '\x01')};
    objects.push_back(bytes({0x5f, 0x11, 0x01, 0xf6}) + text);
    auto value = parse_binary(bplist(objects));
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*value, Value(Array(200, text)));

    // 4,095 copies of 16 KiB are just under 64 MiB.
    std::vector<std::string> wide{bytes({0xaf, 0x11, 0x0f, 0xff}) + std::string(0xfff, '\x01')};
    wide.push_back(bytes({0x5f, 0x11, 0x40, 0x00}) + std::string(16384, 'x'));
    // Object 1 starts at 8 + 4 + 4095 = 4107, so two-byte offsets are needed here too. This
    // expansion is just under the budget that the 16385-copy case exceeds, so it must still
    // succeed.
    auto fits = parse_binary(bplist(wide, 0, 2, 1));
    ASSERT_TRUE(fits) << fits.error();
    EXPECT_EQ(fits->as_array()->size(), 0xfffu);
}

// Pins the writer's exact layout: one tab per nesting level; empty containers self-closed;
// insertion order kept; &, < and > escaped but quotes left alone; CR written as &#13; so a reader
// does not turn it into a newline; 2.0 written as 2 and 0.1 in its shortest form; the date's half
// second dropped; and no newline after </plist>.
TEST(PlistWrite, ExactLayout) {
    Dictionary nested;
    nested.insert("b", Array{1, "x"});
    nested.insert("empty", Array{});
    Dictionary root;
    root.insert("z", "a & b < c > d \"e\" \r");
    root.insert("a", nested);
    root.insert("d", Dictionary{});
    root.insert("n", Integer(-3));
    root.insert("r", 0.1);
    root.insert("whole", 2.0);
    root.insert("t", true);
    root.insert("f", false);
    root.insert("date", Date{725857445.5});
    root.insert("data", Data{std::string("\0\1\2", 3)});
    root.insert("s", "");
    auto written = write_xml(root);
    ASSERT_TRUE(written) << written.error();
    EXPECT_EQ(*written,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "\t<key>z</key>\n"
              "\t<string>a &amp; b &lt; c &gt; d \"e\" &#13;</string>\n"
              "\t<key>a</key>\n"
              "\t<dict>\n"
              "\t\t<key>b</key>\n"
              "\t\t<array>\n"
              "\t\t\t<integer>1</integer>\n"
              "\t\t\t<string>x</string>\n"
              "\t\t</array>\n"
              "\t\t<key>empty</key>\n"
              "\t\t<array/>\n"
              "\t</dict>\n"
              "\t<key>d</key>\n"
              "\t<dict/>\n"
              "\t<key>n</key>\n"
              "\t<integer>-3</integer>\n"
              "\t<key>r</key>\n"
              "\t<real>0.1</real>\n"
              "\t<key>whole</key>\n"
              "\t<real>2</real>\n"
              "\t<key>t</key>\n"
              "\t<true/>\n"
              "\t<key>f</key>\n"
              "\t<false/>\n"
              "\t<key>date</key>\n"
              "\t<date>2024-01-02T03:04:05Z</date>\n"
              "\t<key>data</key>\n"
              "\t<data>AAEC</data>\n"
              "\t<key>s</key>\n"
              "\t<string></string>\n"
              "</dict>\n"
              "</plist>");
}

TEST(PlistWrite, ScalarsAtTheTopAndSpecialReals) {
    EXPECT_EQ(write_xml(Value("x")).value(),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n<string>x</string>\n</plist>");
    // NaN, both infinities and negative zero have fixed spellings, and extreme magnitudes use
    // exponent form. Reading that back and writing again must give identical bytes. NaN is checked
    // with isnan because it never compares equal to itself.
    auto reals = write_xml(Array{NAN, INFINITY, -INFINITY, -0.0, 1e100, 5e-324}).value();
    EXPECT_NE(reals.find("<real>nan</real>\n\t<real>+infinity</real>\n\t<real>-infinity</real>\n\t<real>-0</real>\n"
                         "\t<real>1e+100</real>\n\t<real>5e-324</real>"),
              std::string::npos)
        << reals;
    auto back = parse(reals);
    ASSERT_TRUE(back) << back.error();
    EXPECT_TRUE(std::isnan(*(*back->as_array())[0].as_real()));
    EXPECT_EQ(write_xml(*back).value(), reals);
}

// Whether the fixture was XML or binary, the XML written from it must read back equal to sample
// and be reproduced exactly when written again.
TEST(PlistWrite, WritingWhatWasReadGivesTheSameBytes) {
    for (const char* name : {"sample.xml", "sample.bplist"}) {
        auto first = write_xml(parse(testing::read_file(FIXTURES + name)).value());
        ASSERT_TRUE(first) << first.error();
        auto reread = parse(*first);
        ASSERT_TRUE(reread) << reread.error();
        EXPECT_EQ(*reread, sample());
        EXPECT_EQ(write_xml(*reread).value(), *first) << name;
    }
}

// Skipped without python3 and plistlib. The helper script reads our XML with plistlib and writes
// it out as binary. Reading that back must give the same value and key order, including tab,
// newline and CR, which only survives as &#13;.
TEST(PlistWrite, PlistlibReadsWhatWeWrite) {
    if (std::system("python3 -c 'import plistlib' >/dev/null 2>&1") != 0) GTEST_SKIP() << "python3 with plistlib is not available";
    testing::TempDir dir;
    Value value = sample();
    value.as_dictionary()->set("Control", "tab\tline\nreturn\r");
    testing::write_file(dir / "ours.plist", write_xml(value).value());
    const std::string command = "python3 '" + FIXTURES + "plistlib-rewrite.py' '" + (dir / "ours.plist") + "' '" + (dir / "theirs.bplist") + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
    auto theirs = parse(testing::read_file(dir / "theirs.bplist"));
    ASSERT_TRUE(theirs) << theirs.error();
    EXPECT_EQ(*theirs, value);
    EXPECT_EQ(keys(*theirs), keys(value));
}

// Control characters other than tab, LF and CR are refused in values and keys alike, as is text
// that is not UTF-8. Dates must fall in years 1 to 9999: -63113904000 is the first second of year
// 1 and 252423993599 the last second of 9999, so one second beyond either end, or NaN, is refused.
TEST(PlistWrite, RefusesWhatXmlCannotCarry) {
    auto control = write_xml(entries({{"k", "a\x01"}}));
    ASSERT_FALSE(control);
    EXPECT_EQ(control.error(), "cannot write the character U+0001 in an XML property list");
    auto key = write_xml(entries({{"\x1b", 1}}));
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error(), "cannot write the character U+001B in an XML property list");
    auto bytes = write_xml(Value(std::string("\xff")));
    ASSERT_FALSE(bytes);
    EXPECT_EQ(bytes.error(), "cannot write text that is not UTF-8: invalid utf-8 sequence of 1 bytes from index 0");
    auto early = write_xml(Value(Date{-63113904001.0}));
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error(), "cannot write a date outside the years 1 to 9999");
    EXPECT_FALSE(write_xml(Value(Date{252423993600.0})));
    EXPECT_FALSE(write_xml(Value(Date{NAN})));
    EXPECT_TRUE(write_xml(Value(Date{-63113904000.0})));
    EXPECT_TRUE(write_xml(Value(Date{252423993599.0})));
}

struct DateCase {
    double seconds;
    std::string text;
};

class PlistDates : public ::testing::TestWithParam<DateCase> {};

// Each case must read to the given seconds, and writing that date must give back the same text, so
// the reader's and writer's calendar math agree.
TEST_P(PlistDates, TextAndSecondsAgree) {
    const std::string xml = HEAD + "<date>" + GetParam().text + "</date></plist>";
    auto value = parse(xml);
    ASSERT_TRUE(value) << value.error();
    EXPECT_EQ(*value, Value(Date{GetParam().seconds}));
    EXPECT_NE(write_xml(*value).value().find("<date>" + GetParam().text + "</date>"), std::string::npos);
}

// Seconds count from 2001-01-01T00:00:00Z. The cases cover that instant, one second before it, a
// leap day, the Unix epoch and both writable limits.
INSTANTIATE_TEST_SUITE_P(Calendar, PlistDates,
                         ::testing::Values(DateCase{0, "2001-01-01T00:00:00Z"}, DateCase{-1, "2000-12-31T23:59:59Z"},
                                           DateCase{-26481600, "2000-02-29T12:00:00Z"},
                                           DateCase{725857445, "2024-01-02T03:04:05Z"},
                                           DateCase{-978307200, "1970-01-01T00:00:00Z"},
                                           DateCase{-63113904000, "0001-01-01T00:00:00Z"},
                                           DateCase{252423993599, "9999-12-31T23:59:59Z"}));

// Any input starting with bplist goes to the binary reader whatever the version digits, and that
// reader then refuses versions other than 00. Whitespace or a byte order mark may precede <?xml,
// <plist or <!DOCTYPE. A < followed by hex digits is OpenStep data, and empty input goes to the
// OpenStep reader, which reports the missing value.
TEST(PlistDetect, ChoosesTheReader) {
    EXPECT_EQ(detect("bplist00"), Format::Binary);
    EXPECT_EQ(detect("bplist15"), Format::Binary);
    EXPECT_EQ(detect("  \n<?xml"), Format::Xml);
    EXPECT_EQ(detect("\xef\xbb\xbf<plist>"), Format::Xml);
    EXPECT_EQ(detect("<!DOCTYPE plist>"), Format::Xml);
    EXPECT_EQ(detect("<0a0b>"), Format::OpenStep);
    EXPECT_EQ(detect("{ a = b; }"), Format::OpenStep);
    EXPECT_EQ(detect(""), Format::OpenStep);
    auto v15 = parse("bplist15" + std::string(40, '\0'));
    ASSERT_FALSE(v15);
    EXPECT_EQ(v15.error(), "unsupported binary property list version at offset 0");
}

}  // namespace
}  // namespace package::formats::plist
