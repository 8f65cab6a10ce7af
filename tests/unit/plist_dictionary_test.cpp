/*
 * Tests the package-level plist helpers. dictionary() accepts XML, binary and OpenStep bytes but
 * only a dictionary as the top value. plist_bytes() serializes a dictionary to XML, and
 * write_plist() writes those bytes to a path. Each failure becomes a PackageError::invalid that
 * carries the message of formats::plist, with a prefix for read errors and the path for write
 * errors. The sample's keys are deliberately not sorted, so the tests can tell kept insertion
 * order apart from sorting.
 */
#include <gtest/gtest.h>

#include "packaging/macos/plist_dictionary.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::replacement {
namespace {

using formats::plist::Array;
using formats::plist::Dictionary;
using formats::plist::Value;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// What Python's plistlib writes for the same dictionary, up to its closing tag.
const std::string XML =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
    "<plist version=\"1.0\">\n"
    "<dict>\n"
    "\t<key>Zeta</key>\n"
    "\t<string>Vesk</string>\n"
    "\t<key>Alpha</key>\n"
    "\t<array>\n"
    "\t\t<integer>1</integer>\n"
    "\t\t<true/>\n"
    "\t</array>\n"
    "\t<key>Empty</key>\n"
    "\t<dict/>\n"
    "</dict>\n"
    "</plist>";

// plistlib's binary form of {"Zeta": "Vesk", "Alpha": [1, true]}.
constexpr char BINARY_BYTES[] =
    "\x62\x70\x6c\x69\x73\x74\x30\x30\xd2\x01\x02\x03\x04\x54\x5a\x65\x74\x61\x55\x41\x6c\x70\x68\x61\x54\x56"
    "\x65\x73\x6b\xa2\x05\x06\x10\x01\x09\x08\x0d\x12\x18\x1d\x20\x22\x00\x00\x00\x00\x00\x00\x01\x01\x00\x00"
    "\x00\x00\x00\x00\x00\x07\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x23";
// sizeof counts the NUL that ends the literal, so one is subtracted. The length is passed
// explicitly because the bytes contain embedded NULs that would otherwise cut the string short.
const std::string BINARY(BINARY_BYTES, sizeof BINARY_BYTES - 1);

// Keys go in as Zeta, Alpha, Empty, which is not alphabetical. Output that comes back in this
// order proves order is kept rather than sorted.
Dictionary sample() {
    Dictionary d;
    d.insert("Zeta", Value("Vesk"));
    d.insert("Alpha", Value(Array{Value(1), Value(true)}));
    d.insert("Empty", Value(Dictionary{}));
    return d;
}

// Collects keys in iteration order, which is the only way the tests observe order, since
// dictionary equality ignores it.
std::vector<std::string> keys(const Dictionary& d) {
    std::vector<std::string> names;
    for (const auto& [key, value] : d) names.push_back(key);
    return names;
}

TEST(PlistDictionary, WritesXmlInKeyOrderWithTabs) {
    auto bytes = plist_bytes(sample());
    ASSERT_TRUE(bytes.has_value()) << bytes.error().text();
    ASSERT_TRUE(bytes->starts_with(XML)) << *bytes;
    // Up to one byte may follow the closing tag, such as a final newline after </plist>.
    EXPECT_LE(bytes->size() - XML.size(), 1u);
}

// Only the first two keys are checked because the binary and OpenStep forms carry just Zeta and
// Alpha, not Empty.
TEST(PlistDictionary, ReadsEveryFormKeepingKeyOrder) {
    const std::vector<std::pair<std::string, std::string>> forms = {
        {"xml", XML},
        {"binary", BINARY},
        {"openstep", "{ Zeta = Vesk; Alpha = (1, YES); }"},
    };
    for (const auto& [name, bytes] : forms) {
        auto read = dictionary(bytes);
        ASSERT_TRUE(read.has_value()) << name << ": " << read.error().text();
        EXPECT_EQ(keys(*read).front(), "Zeta") << name;
        EXPECT_EQ(keys(*read).at(1), "Alpha") << name;
        EXPECT_EQ(*read->find("Zeta"), Value("Vesk")) << name;
    }
}

// An array and a bare quoted OpenStep string both parse as property lists but are refused with the
// same message, because the top value is not a dictionary.
TEST(PlistDictionary, TopValueMustBeADictionary) {
    const std::string array = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<array>\n"
                              "\t<string>a</string>\n</array>\n</plist>\n";
    EXPECT_EQ(dictionary(array).error(), PackageError::invalid("Property list must contain a dictionary"));
    EXPECT_EQ(dictionary("\"just a string\"").error(), PackageError::invalid("Property list must contain a dictionary"));
}

// Each input is malformed in one way: a key without a value, a truncated binary file, an OpenStep
// entry with no value, and an unknown XML element. The wrapper must pass the reader's message
// through unchanged behind the "Invalid property list: " prefix.
TEST(PlistDictionary, ReaderErrorsAreQuoted) {
    for (const std::string bytes : {"<plist version=\"1.0\"><dict><key>a</key></dict></plist>", "bplist00\x01",
                                    "{ a = ; }", "<plist version=\"1.0\"><dict><foo/></dict></plist>"}) {
        auto read = dictionary(bytes);
        ASSERT_FALSE(read.has_value()) << bytes;
        auto reader = formats::plist::parse(bytes);
        ASSERT_FALSE(reader.has_value());
        EXPECT_EQ(read.error(), PackageError::invalid("Invalid property list: " + reader.error())) << bytes;
    }
}

// Adds text that needs XML escaping and a negative number. Equality of dictionaries ignores key
// order, so the key lists are compared separately. Writing the reread dictionary must reproduce
// the file byte for byte.
TEST(PlistDictionary, WriteReadWriteIsByteStable) {
    TempDir dir;
    Dictionary d = sample();
    d.insert("Text", Value("a & b < c > d"));
    d.insert("Number", Value(-7));
    ASSERT_TRUE(write_plist(dir / "Info.plist", d).has_value());
    const std::string written = read_file(dir / "Info.plist");
    EXPECT_EQ(written, plist_bytes(d).value());
    auto again = dictionary(written);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    EXPECT_EQ(*again, d);
    EXPECT_EQ(keys(*again), keys(d));
    EXPECT_EQ(plist_bytes(*again).value(), written);
}

// The old file is 10000 bytes, far longer than the new plist. Any leftover tail would make the
// read differ, so this shows that write_plist truncates.
TEST(PlistDictionary, WriteTruncatesAnExistingFile) {
    TempDir dir;
    write_file(dir / "Info.plist", std::string(10000, 'x'));
    ASSERT_TRUE(write_plist(dir / "Info.plist", sample()).has_value());
    EXPECT_EQ(read_file(dir / "Info.plist"), plist_bytes(sample()).value());
}

// A control character that XML cannot hold makes the writer fail. plist_bytes reports the writer's
// message as it is. write_plist adds "Could not write" and the path, and leaves the existing file
// with its old content. A missing parent directory is reported with the operating system's text
// and errno.
TEST(PlistDictionary, WriterFailures) {
    TempDir dir;
    Dictionary bad;
    bad.insert("Control", Value("\x01"));
    auto writer = formats::plist::write_xml(Value(bad));
    ASSERT_FALSE(writer.has_value());
    EXPECT_EQ(plist_bytes(bad).error(), PackageError::invalid(writer.error()));
    write_file(dir / "x.plist", "kept");
    EXPECT_EQ(write_plist(dir / "x.plist", bad).error(),
              PackageError::invalid("Could not write " + (dir / "x.plist") + ": " + writer.error()));
    EXPECT_EQ(read_file(dir / "x.plist"), "kept");
    EXPECT_EQ(write_plist(dir / "no/x.plist", sample()).error(),
              PackageError::invalid("Could not write " + (dir / "no/x.plist") +
                                    ": No such file or directory (os error 2)"));
}

}  // namespace
}  // namespace package::macos::replacement
