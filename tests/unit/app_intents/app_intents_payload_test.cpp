/*
 * Tests the App Intents payload helpers that open inputs by bounded canonical paths, read regular
 * files, parse JSON without duplicate keys, check record fields and text, bind files to sealed
 * digest records, check source records and recognise plain or fat static archives. Every
 * expectation compares the exact message produced through `failure`, so rewording an error text in
 * the helpers breaks these tests. Each test writes its fixtures into its own TempDir, and the
 * archive cases build their bytes in memory with `fat` and `with_archives`.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "formats/digest.hpp"
#include "packaging/macos/app_intents/app_intents_payload.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::app_intents_payload {
namespace {

using testing::TempDir;
using testing::write_file;

// Tests compare error text rather than error objects, so this reduces an error to its message.
std::string message(const PackageError& error) { return error.text(); }

// Maps a success to the literal "success", so passing and failing cases fit in one expectation
// table.
template <typename T>
std::string failure(const Result<T>& result) {
    return result ? std::string("success") : message(result.error());
}

// Each case trips a different rule: no final name, a relative path, too many components and a ".."
// segment. The last one is refused even though it resolves to an existing file.
TEST(OpenInput, RefusesUnboundedOrUncanonicalPaths) {
    TempDir dir;
    write_file(dir / "file", "x");
    std::string deep = "/";
    // After the loop `deep` holds 128 names under the root, and appending "file" makes 129, one
    // more than the bound tested below allows.
    for (int i = 0; i < 128; ++i) deep += "d/";
    struct Case {
        std::string path;
        std::string expected;
    } cases[] = {
        {"/", "App Intents input has no filename"},
        {"//", "App Intents input has no filename"},
        {"relative/file", "App Intents input must be a bounded absolute path"},
        {deep + "file", "App Intents input must be a bounded absolute path"},
        {dir.path() + "/../file", "App Intents input path is not canonical"},
    };
    // The path is streamed on failure so the failing case can be identified.
    for (const auto& c : cases) EXPECT_EQ(failure(open_input(c.path)), c.expected) << c.path;
}

TEST(OpenInput, CountsTheRootAmongAtMost128Components) {
    // 127 names pass the bound and then fail on the missing directory, 128 do not.
    std::string path;
    // With the root, 127 names make 128 components, exactly the limit. The bound passes and the
    // open fails only because "/n" does not exist.
    for (int i = 0; i < 127; ++i) path += "/n";
    EXPECT_EQ(failure(open_input(path)), "Cannot open App Intents input parent: No such file or directory (os error 2)");
    // One more name gives 129 components, which is refused with the bound message before any
    // directory is opened.
    EXPECT_EQ(failure(open_input(path + "/n")), "App Intents input must be a bounded absolute path");
}

TEST(OpenInput, IgnoresInteriorDotsRepeatedSeparatorsAndATrailingSlash) {
    TempDir dir;
    std::filesystem::create_directory(dir / "sub");
    write_file(dir / "sub/file", "abc");
    // Both spellings name the same file: "." segments, doubled separators and a trailing slash are
    // tolerated, unlike the ".." segment refused above.
    for (std::string path : {dir.path() + "/./sub//file", dir.path() + "/sub/file/"}) {
        auto opened = open_input(path);
        ASSERT_TRUE(opened) << path << ": " << failure(opened);
    }
}

// A link as the final name fails the open itself. A link as a directory in the middle fails when
// the parent is opened, so links are followed nowhere along the path.
TEST(OpenInput, FollowsNoLink) {
    TempDir dir;
    std::filesystem::create_directory(dir / "real");
    write_file(dir / "real/file", "abc");
    std::filesystem::create_symlink(dir / "real", dir / "dirlink");
    std::filesystem::create_symlink(dir / "real/file", dir / "filelink");
    EXPECT_EQ(failure(open_input(dir / "filelink")), "Cannot open App Intents input: Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(failure(open_input(dir / "dirlink/file")), "Cannot open App Intents input parent: Not a directory (os error 20)");
}

// The limit is inclusive: the 4-byte file passes with a limit of 4 and fails with 3. Empty files,
// files with a second hard link, FIFOs and directories all get the same refusal.
TEST(Regular, AcceptsOnlyBoundedSingleLinkRegularFiles) {
    TempDir dir;
    write_file(dir / "empty", "");
    write_file(dir / "linked", "abc");
    // A second hard link raises the file's link count to 2, which is what "single-link" rejects.
    ASSERT_EQ(::link((dir / "linked").c_str(), (dir / "second").c_str()), 0);
    write_file(dir / "exact", "abcd");
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    const std::string refused = "App Intents input must be a bounded single-link regular file";
    EXPECT_EQ(failure(regular(dir / "empty", 4)), refused);
    EXPECT_EQ(failure(regular(dir / "linked", 4)), refused);
    EXPECT_EQ(failure(regular(dir / "fifo", 4)), refused);
    EXPECT_EQ(failure(regular(dir.path(), 4)), refused);
    EXPECT_EQ(failure(regular(dir / "exact", 3)), refused);
    auto exact = regular(dir / "exact", 4);
    ASSERT_TRUE(exact) << failure(exact);
    EXPECT_EQ(*exact, "abcd");
}

TEST(JsonValue, RefusesKeysRepeatedWithinOneObject) {
    struct Case {
        std::string_view json;
        std::string_view expected;
    } cases[] = {
        {R"({"a":{"a":1}})", "success"},
        {R"({"a":1,"b":{"a":2},"c":[{"a":3},{"a":4}]})", "success"},
        {R"({"a":"\"a\":1,","b":"{\"a\":2,\"a\":3}"})", "success"},
        {R"({"a":1,"a":2})", "App Intents JSON contains a duplicate key"},
        {R"({"a":1,"\u0061":2})", "App Intents JSON contains a duplicate key"},
        {R"({"x":{"k":1,"b":2,"\u006B":3}})", "App Intents JSON contains a duplicate key"},
        {R"({"a":1} x)", "Invalid App Intents JSON: invalid literal; expected end of input at line 1 column 9"},
        {R"({"a":1,"a":2)", "Invalid App Intents JSON: unexpected end of input; expected '}' at line 1 column 13"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(json_value(c.json)), c.expected) << c.json;
}

TEST(Records, FieldsTextStringsAndSet) {
    // The record has exactly the keys "a" and "b", so `fields` passes only for that exact set. A
    // missing key and an unknown key get the same message.
    const Value record = Value::parse(R"({"a":"x","b":1})");
    EXPECT_TRUE(fields(record, {"a", "b"}));
    EXPECT_EQ(failure(fields(record, {"a"})), "App Intents record has missing or unknown fields");
    EXPECT_EQ(failure(fields(record, {"a", "c"})), "App Intents record has missing or unknown fields");
    EXPECT_EQ(failure(fields(Value::array(), {})), "App Intents record must be an object");

    // The text rule refuses an empty value, more than 4096 bytes, a tab or U+0085, a non-string
    // value, an absent key and a holder that is not an object.
    const std::string bounded = "App Intents field must contain bounded text";
    for (const Value& value : {Value{{"k", ""}}, Value{{"k", std::string(4097, 'x')}}, Value{{"k", "a\tb"}},
                               Value{{"k", "a\u0085b"}}, Value{{"k", 1}}, Value{{"j", "x"}}, Value("k")})
        EXPECT_EQ(failure(text(value, "k")), bounded) << value.dump();
    // 4096 bytes is the largest text accepted.
    EXPECT_EQ(text(Value{{"k", std::string(4096, 'x')}}, "k").value().size(), 4096u);

    // Unlike `text`, `strings` accepts an empty element. It refuses 257 elements and any
    // non-string element.
    EXPECT_EQ(strings(Value::parse(R"([""])")).value().size(), 1u);
    EXPECT_EQ(failure(strings(Value(std::vector<std::string>(257, "x")))), "App Intents list must be bounded");
    EXPECT_EQ(failure(strings(Value::parse(R"(["a",1])"))), "App Intents list contains invalid text");

    // `set` ignores order but refuses duplicates and missing entries, with one message for both.
    const std::string_view expected[] = {"a", "b", "c"};
    EXPECT_TRUE(set(Value::parse(R"(["c","a","b"])"), expected));
    const std::string differs = "App Intents inventory differs from its exact stage";
    EXPECT_EQ(failure(set(Value::parse(R"(["a","a","b"])"), expected)), differs);
    EXPECT_EQ(failure(set(Value::parse(R"(["a","b"])"), expected)), differs);
}

TEST(Relative, AcceptsOnlyContainedPaths) {
    // Empty paths, absolute paths, a trailing slash, empty, "." or ".." segments and backslashes
    // are all refused.
    for (std::string_view path : {"", "/a", "a/", "a//b", "./a", "a/./b", "a/..", "..", "a\\b"})
        EXPECT_EQ(failure(relative(path)), "App Intents paths must be contained relative paths") << path;
    for (std::string_view path : {"a", "a/b", "en.lproj/Localizable.strings"}) EXPECT_TRUE(relative(path)) << path;
}

// `bytes` is taken as a Value so cases can pass floats, strings and negatives as well as integers.
Value record(std::string path, std::string sha256, Value bytes) {
    return Value{{"path", std::move(path)}, {"sha256", std::move(sha256)}, {"bytes", std::move(bytes)}};
}

// The record's own shape and digest spelling are checked first and give the identity message. A
// well-formed record whose size disagrees with the file gets the separate "bytes differ" message.
TEST(Pinned, BindsAFileToItsSealedRecord) {
    TempDir dir;
    write_file(dir / "input", "abc");
    const std::string sha = formats::digest::sha256_hex("abc");
    std::string upper = sha;
    // The upper-case spelling of the correct digest is refused, so digests must be lower-case hex.
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    const std::string identity = "App Intents input identity or containment is invalid";
    struct Case {
        Value record;
        std::string expected;
    } cases[] = {
        {record("input", sha, 0), identity},
        {record("input", sha, 67108865), identity},
        {record("input", sha, 3.0), identity},
        {record("input", sha, "3"), identity},
        {record("input", sha, -3), identity},
        {record("input", upper, 3), identity},
        {record("input", std::string(64, '0'), 3), identity},
        {record("input", sha, 4), "App Intents input bytes differ from the sealed record"},
        {record("../input", sha, 3), "App Intents paths must be contained relative paths"},
        {Value{{"path", "input"}, {"sha256", sha}}, "App Intents record has missing or unknown fields"},
    };
    for (const auto& c : cases) EXPECT_EQ(failure(pinned(dir.path(), c.record)), c.expected) << c.record.dump();

    // A successful binding yields the full path, digest and size as a PinnedFile, together with
    // the contents read.
    auto bound = pinned(dir.path(), record("input", sha, 3));
    ASSERT_TRUE(bound) << failure(bound);
    EXPECT_EQ(bound->file, (PinnedFile{dir / "input", sha, 3}));
    EXPECT_EQ(bound->contents, "abc");
    EXPECT_TRUE(unchanged(bound->file));
    // The rewrite keeps the length at 3 bytes, so `unchanged` must detect the change through more
    // than the size.
    write_file(dir / "input", "abd");
    EXPECT_EQ(failure(unchanged(bound->file)), "App Intents input changed during verification");
}

TEST(Pinned, RefusesAPathThroughALink) {
    TempDir dir;
    std::filesystem::create_directory(dir / "real");
    write_file(dir / "real/input", "abc");
    std::filesystem::create_symlink(dir / "real", dir / "link");
    // The link is in a directory component of the record path, and it is refused as an identity or
    // containment failure.
    EXPECT_EQ(failure(pinned(dir.path(), record("link/input", formats::digest::sha256_hex("abc"), 3))),
              "App Intents input identity or containment is invalid");
}

TEST(Source, NamesTheApprovedCleanSource) {
    const std::string differs = "App Intents source differs from its approved clean source";
    // `clean` must be the boolean true and the commit and tree must both match. The string "true"
    // or another tree fails, while a missing field fails the field check.
    EXPECT_TRUE(source(Value{{"commit", "c"}, {"tree", "t"}, {"clean", true}}, "c", "t"));
    EXPECT_EQ(failure(source(Value{{"commit", "c"}, {"tree", "t"}, {"clean", "true"}}, "c", "t")), differs);
    EXPECT_EQ(failure(source(Value{{"commit", "c"}, {"tree", "u"}, {"clean", true}}, "c", "t")), differs);
    EXPECT_EQ(failure(source(Value{{"commit", "c"}, {"tree", "t"}}, "c", "t")), "App Intents record has missing or unknown fields");
}

// A fat header with 4-byte (CA FE BA BE) or 8-byte (CA FE BA BF) fields over (offset, size) slices.
std::string fat(bool wide, std::vector<std::pair<std::uint64_t, std::uint64_t>> slices, std::uint32_t count = 0) {
    // Writes `value` big-endian in `width` bytes, most significant byte first.
    auto be = [](std::string& out, std::uint64_t value, int width) {
        for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xff));
    };
    std::string out = wide ? std::string("\xca\xfe\xba\xbf", 4) : std::string("\xca\xfe\xba\xbe", 4);
    // A non-zero `count` overrides the slice count, so a header can declare entries it does not
    // contain.
    be(out, count ? count : slices.size(), 4);
    const int width = wide ? 8 : 4;
    for (auto [offset, size] : slices) {
        // Each entry is 20 bytes wide or 32 bytes in the 8-byte form. After the 8-byte header, one
        // narrow entry ends at 28 and two end at 48.
        be(out, 0x0100000c, 4);
        be(out, 0, 4);
        be(out, offset, width);
        be(out, size, width);
        be(out, 0, 4);
        if (wide) be(out, 0, 4);
    }
    return out;
}

// Places archive bytes at each slice's offset.
std::string with_archives(std::string header, const std::vector<std::pair<std::uint64_t, std::uint64_t>>& slices, std::size_t length) {
    // The bytes are padded with NULs up to `length`. Each slice then gets "!<arch>\n" padded with
    // 'x' to its size, cut short where it would pass `length`.
    header.resize(length, '\0');
    for (auto [offset, size] : slices) {
        std::string body = "!<arch>\n";
        body.resize(size, 'x');
        // For the slice at 64 of size 17 with length 80, only 16 bytes fit, which leaves that
        // slice one byte short.
        header.replace(offset, std::min<std::size_t>(size, length - offset), body.substr(0, length - offset));
    }
    return header;
}

// A thin archive needs at least one byte after its magic. Slice counts 0 and 3 are refused. A
// slice of size 8 holds only the magic. Offset 24 lies inside the 28-byte header. Slices at 64+16
// and 79 overlap by one byte. Offset 2 plus UINT64_MAX wraps and is reported as overflow. The 9
// bytes at offset 28 lack the magic.
TEST(ArchiveContainer, RecognisesPlainAndFatStaticArchives) {
    const std::string invalid_slices = "App Intents fat archive contains invalid or overlapping archive slices";
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> two = {{64, 16}, {80, 16}};
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> shared = {{64, 16}, {79, 16}};
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> small = {{64, 8}};
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> inside = {{24, 16}};
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> past = {{64, 17}};
    const std::vector<std::pair<std::uint64_t, std::uint64_t>> wide_two = {{128, 16}, {144, 16}};
    struct Case {
        std::string name;
        std::string bytes;
        std::string expected;
    } cases[] = {
        {"thin", "!<arch>\nx", "success"},
        {"magic alone", "!<arch>\n", "App Intents input is not a static archive container"},
        {"other bytes", "\xcf\xfa\xed\xfe", "App Intents input is not a static archive container"},
        {"three bytes", "\xca\xfe\xba", "App Intents input is not a static archive container"},
        {"short header", std::string("\xca\xfe\xba\xbe\0\0", 6), "App Intents fat archive is truncated"},
        {"two slices", with_archives(fat(false, two), two, 96), "success"},
        {"two wide slices", with_archives(fat(true, wide_two), wide_two, 160), "success"},
        {"three slices", fat(false, {}, 3), "App Intents archive has an unsupported slice count"},
        {"no slice", fat(false, {}, 0), "App Intents archive has an unsupported slice count"},
        {"entry cut", fat(false, two).substr(0, 22), "App Intents fat archive is truncated"},
        {"overlap", with_archives(fat(false, shared), shared, 96), invalid_slices},
        {"eight byte slice", with_archives(fat(false, small), small, 72), invalid_slices},
        {"inside header", with_archives(fat(false, inside), inside, 64), invalid_slices},
        {"past the end", with_archives(fat(false, past), past, 80), "App Intents archive slice is truncated"},
        {"overflow", fat(true, {{2, UINT64_MAX}}), "App Intents archive range overflow"},
        {"not an archive", fat(false, {{28, 9}}) + "ABCDEFGHI", invalid_slices},
    };
    // The case name is streamed on failure, because the byte strings are not readable.
    for (const auto& c : cases) EXPECT_EQ(failure(archive_container(c.bytes)), c.expected) << c.name;
}

}  // namespace
}  // namespace package::macos::app_intents_payload
