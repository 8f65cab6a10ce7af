/*
 * Tests the module that admits a pinned Intel ONNX Runtime static archive into a build. The
 * configured path is checked first, and the descriptor is compared with the pinned producer.
 * prepare_with then copies the archive into a fresh private directory under the target, and verify
 * re-reads that copy after any tampering. validate_invocation ties the copy to one exact cargo or
 * dx command. Receipts are written as new files named with the process id and a counter, and
 * read_text and digest read files with an inclusive size bound.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "formats/digest.hpp"
#include "packaging/macos/signing/signing_input.hpp"
#include "packaging/macos/native/ort_input.hpp"
#include "tests/support/ort_fixture.hpp"
#include "tests/support/failing_close.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::ort_input {
namespace {

// Every refused path gets this same sentence, whatever the reason for the refusal.
const std::string REFUSAL = "Qualified Intel ONNX input requires an absolute normal UTF-8 path";

// A missing setting is a success that holds an empty optional, not an error.
TEST(Configured, AbsentGivesNoInput) {
    auto configured_input = configured(std::nullopt);
    ASSERT_TRUE(configured_input);
    EXPECT_FALSE(*configured_input);
}

// Each accepted path is returned byte for byte. Neither "." nor repeated separators are folded
// away.
class ConfiguredAccepts : public ::testing::TestWithParam<std::string> {};

// The streamed error text is only evaluated when the result holds an error, so it reports the
// refusal on failure.
TEST_P(ConfiguredAccepts, ReturnsThePathUnchanged) {
    auto configured_input = configured(GetParam());
    ASSERT_TRUE(configured_input) << configured_input.error().text();
    EXPECT_EQ(**configured_input, GetParam());
}

// A "..ort" name is accepted because only a whole ".." component is refused, and the bare root "/"
// counts as absolute and normal.
INSTANTIATE_TEST_SUITE_P(Table, ConfiguredAccepts,
                         ::testing::Values("/inputs/ort.json", "/inputs/./ort.json", "//inputs//ort.json",
                                           "/inputs/..ort/x...json", "/caf\xc3\xa9/ort.json", "/"));

// The refusals cover an empty path, a relative path, a ".." component and malformed UTF-8, and
// also control characters, including an embedded NUL that needs an explicit string length to
// survive construction.
class ConfiguredRefuses : public ::testing::TestWithParam<std::string> {};

// error() is called without checking for success first, so an accepted path in this table would
// not pass.
TEST_P(ConfiguredRefuses, WithTheOneSentence) {
    EXPECT_EQ(configured(GetParam()).error(), PackageError::invalid(REFUSAL));
}

INSTANTIATE_TEST_SUITE_P(Table, ConfiguredRefuses,
                         ::testing::Values("", "inputs/ort.json", "./ort.json", "/inputs/../ort.json", "/inputs/..",
                                           "/\xff/ort.json", "/inputs/o\nrt.json", "/inputs/\x7fort.json",
                                           "/inputs/\xc2\x85ort.json", std::string("/inputs/\0ort.json", 16),
                                           "/inputs/\tort.json"));

}  // namespace
}  // namespace package::macos::ort_input

namespace package::macos::ort_input {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;

// The descriptor is parsed fresh on each call, so a test may change its copy without touching
// other tests.
nlohmann::json fixture_descriptor() {
    return nlohmann::json::parse(testing::read_file(testing::ort_fixture_directory() + "/ort-intel-input.json"));
}

TEST(QualifiedProducer, TheFixtureDescriptorPasses) { EXPECT_TRUE(qualified_producer(fixture_descriptor())); }

// One descriptor member to change. A present value overwrites the member at the pointer, and an
// absent value erases it.
struct MemberCase {
    std::string name;
    nlohmann::json::json_pointer member;
    std::optional<nlohmann::json> value;  // none: the member is removed
};

class QualifiedProducerRefuses : public ::testing::TestWithParam<MemberCase> {};

TEST_P(QualifiedProducerRefuses, AChangedMember) {
    nlohmann::json descriptor = fixture_descriptor();
    // Erasing goes through the parent object and the last pointer token, because a JSON pointer
    // cannot erase itself.
    if (GetParam().value) descriptor[GetParam().member] = *GetParam().value;
    else descriptor[GetParam().member.parent_pointer()].erase(GetParam().member.back());
    // Every changed or missing member yields the same single sentence, so callers cannot tell
    // which pin differed.
    EXPECT_EQ(qualified_producer(descriptor).error(),
              PackageError::invalid("Intel ONNX producer identity, architecture or native configuration differs"));
}

using Ptr = nlohmann::json::json_pointer;
// Each case changes one member and leaves the rest as in the fixture. Reordered providers fail,
// and so does the byte count as the text "120", so order and JSON type are compared as well as the
// printed values.
INSTANTIATE_TEST_SUITE_P(
    Table, QualifiedProducerRefuses,
    ::testing::Values(MemberCase{"schema_float", Ptr("/schema_version"), nlohmann::json(1.0)},
                      MemberCase{"schema_two", Ptr("/schema_version"), nlohmann::json(2)},
                      MemberCase{"schema_missing", Ptr("/schema_version"), std::nullopt},
                      MemberCase{"kind", Ptr("/kind"), nlohmann::json("onnxruntime_dynamic_input")},
                      MemberCase{"version", Ptr("/version"), nlohmann::json("1.27.0")},
                      MemberCase{"target", Ptr("/target"), nlohmann::json("aarch64-apple-darwin")},
                      MemberCase{"archive_digest", Ptr("/archive/sha256"), nlohmann::json(std::string(64, 'a'))},
                      MemberCase{"archive_bytes_text", Ptr("/archive/bytes"), nlohmann::json("120")},
                      MemberCase{"archive_bytes_other", Ptr("/archive/bytes"), nlohmann::json(121)},
                      MemberCase{"source_commit", Ptr("/source/commit"), nlohmann::json(std::string(40, 'a'))},
                      MemberCase{"patch", Ptr("/source/patch_sha256"), std::nullopt},
                      MemberCase{"recipe", Ptr("/recipe/commit"), nlohmann::json(std::string(40, 'b'))},
                      MemberCase{"minimum", Ptr("/minimum_macos"), nlohmann::json("14.0")},
                      MemberCase{"baseline", Ptr("/cpu_baseline"), nlohmann::json("avx512")},
                      MemberCase{"providers_order", Ptr("/providers"), nlohmann::json({"CoreML", "CPU"})},
                      MemberCase{"providers_more", Ptr("/providers"), nlohmann::json({"CPU", "CoreML", "CUDA"})},
                      MemberCase{"execution", Ptr("/execution_verified"), nlohmann::json(true)},
                      MemberCase{"execution_missing", Ptr("/execution_verified"), std::nullopt}),
    [](const auto& info) { return info.param.name; });

// The members initialise in declaration order, so dir_ exists before the other three paths are
// built under it.
class PrivateCopy : public ::testing::Test {
protected:
    TempDir dir_;
    // copy_ort_fixture places the descriptor and its archive under input and returns the
    // descriptor's path.
    std::string descriptor_ = testing::copy_ort_fixture(dir_ / "input");
    std::string archive_ = dir_ / "input/onnxruntime-1.28.0-x86_64-coreml-v1.a";
    std::string target_ = dir_ / "target";
};

// Two runs into one target get two directories, so a run never reuses an earlier copy.
TEST_F(PrivateCopy, MakesOnePrivateCopyPerRun) {
    auto first = prepare_with(descriptor_, target_);
    auto second = prepare_with(descriptor_, target_);
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_NE(first->directory(), second->directory());
    // The expected prefix uses the canonical target, because prepare_with reports resolved paths.
    const std::string inputs = fs::canonical(target_).string() + "/qualified-native-inputs/";
    // Directory names have the form ort-intel-<pid>-<n>. Only the pid part is fixed here, and the
    // counter suffix is left open.
    EXPECT_TRUE(first->directory().starts_with(inputs + "ort-intel-" + std::to_string(getpid()) + "-"));
    // Masking with perms::all drops the special bits. Only owner read, write and execute may
    // remain.
    EXPECT_EQ(fs::status(first->directory()).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(testing::read_file(first->archive()), testing::read_file(archive_));
    EXPECT_EQ(first->archive(), first->directory() + "/libonnxruntime.a");
    // The receipt has six keys. It embeds the whole parsed producer descriptor and records
    // archive_bytes as the number 120.
    const nlohmann::json receipt = first->receipt();
    EXPECT_EQ(receipt["private_archive"], first->archive());
    EXPECT_EQ(receipt["producer"], fixture_descriptor());
    EXPECT_EQ(receipt["archive_bytes"], 120);
    EXPECT_EQ(receipt["execution_verified"], false);
    EXPECT_EQ(receipt.size(), 6u);
}

TEST_F(PrivateCopy, AnErrorAtCloseOfTheCopyIsAnIoErrorNamingIt) {
    // FailingClose makes close report EIO for the paths its predicate matches. Here that is only
    // the private copy, so earlier closes succeed.
    testing::FailingClose failing([](const std::string& path) { return path.ends_with("/libonnxruntime.a"); });
    auto prepared = prepare_with(descriptor_, target_);
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error().kind(), PackageError::Kind::Io);
    // The error's subject is the path whose close failed, so the message names the copy.
    EXPECT_TRUE(prepared.error().subject().ends_with("/libonnxruntime.a")) << prepared.error().text();
    EXPECT_EQ(prepared.error().io_error(), IoError::from_errno(EIO));
}

TEST_F(PrivateCopy, RefusesADescriptorThatIsALinkTooLargeOrOtherwise) {
    // A descriptor reached through a symlink is refused as an I/O error rather than followed.
    fs::create_symlink(descriptor_, dir_ / "input/link.json");
    auto linked = prepare_with(dir_ / "input/link.json", target_);
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().kind(), PackageError::Kind::Io);
    // 256 KiB is read and measured against the pin; one byte more is refused before it is read.
    testing::write_file(dir_ / "input/large.json", std::string(262'144, ' '));
    // At exactly 262144 bytes the file is read and then fails the byte comparison with the pin.
    // The 262145-byte file below fails the size bound instead.
    EXPECT_EQ(prepare_with(dir_ / "input/large.json", target_).error().text(),
              "Intel ONNX descriptor differs from the qualified producer");
    testing::write_file(dir_ / "input/large.json", std::string(262'145, ' '));
    EXPECT_EQ(prepare_with(dir_ / "input/large.json", target_).error().text(),
              "Qualified input must be a bounded nonempty regular file");
    // A single appended space is enough to be refused, so the descriptor is matched byte for byte
    // and not as equal JSON.
    testing::write_file(descriptor_, testing::read_file(descriptor_) + " ");
    EXPECT_EQ(prepare_with(descriptor_, target_).error().text(),
              "Intel ONNX descriptor differs from the qualified producer");
    // None of the refusals above created the inputs directory, so they all happen before anything
    // is written under the target.
    EXPECT_FALSE(fs::exists(target_ + "/qualified-native-inputs"));
}

// A longer archive fails the size bound. An archive of the same length with different content
// passes the bound and fails the digest check.
TEST_F(PrivateCopy, RefusesAnArchiveOfAnotherLengthOrDigest) {
    const std::string bytes = testing::read_file(archive_);
    testing::write_file(archive_, bytes + "x");
    EXPECT_EQ(prepare_with(descriptor_, target_).error().text(),
              "Qualified input must be a bounded nonempty regular file");
    std::string other = bytes;
    // Flipping the low bit keeps the length the same while changing the SHA-256.
    other.back() ^= 1;
    testing::write_file(archive_, other);
    EXPECT_EQ(prepare_with(descriptor_, target_).error().text(),
              "Private native archive or resolution directory changed");
}

// The inputs directory may not be a symlink to a place outside the target, even when that place
// exists and is empty.
TEST_F(PrivateCopy, AnInputsDirectoryLinkedOutOfTheTargetIsRefused) {
    fs::create_directories(target_);
    fs::create_directories(dir_ / "elsewhere");
    fs::create_symlink(dir_ / "elsewhere", target_ + "/qualified-native-inputs");
    EXPECT_EQ(prepare_with(descriptor_, target_).error().text(), "Native input directory escapes target");
}

// One change made after a successful prepare. An empty message means only an I/O error kind is
// expected.
struct TamperCase {
    std::string name;
    std::function<void(const Prepared&)> tamper;
    std::string message;  // empty: an Io error
};

class VerifyRefuses : public ::testing::TestWithParam<TamperCase> {};

TEST_P(VerifyRefuses, ATamperedPrivateDirectory) {
    TempDir dir;
    // verify passes first, so any later failure comes from the tamper step alone.
    const Prepared prepared = testing::prepared_ort_fixture(dir / "input", dir.path());
    ASSERT_TRUE(prepared.verify());
    GetParam().tamper(prepared);
    auto verified = prepared.verify();
    ASSERT_FALSE(verified);
    if (GetParam().message.empty()) EXPECT_EQ(verified.error().kind(), PackageError::Kind::Io);
    else EXPECT_EQ(verified.error().text(), GetParam().message);
}

// The extra file, changed digest and renamed copy cases all share this message, so verify checks
// both the directory listing and the archive digest.
const std::string CHANGED = "Private native archive or resolution directory changed";
INSTANTIATE_TEST_SUITE_P(
    Table, VerifyRefuses,
    ::testing::Values(
        TamperCase{"extra_file", [](const Prepared& p) { testing::write_file(p.directory() + "/extra", "x"); }, CHANGED},
        TamperCase{"other_digest",
                   [](const Prepared& p) {
                       // Flipping one bit of the first byte keeps the size, so only the digest
                       // check can catch it.
                       std::string bytes = testing::read_file(p.archive());
                       bytes[0] ^= 1;
                       testing::write_file(p.archive(), bytes);
                   },
                   CHANGED},
        TamperCase{"renamed_copy",
                   [](const Prepared& p) { fs::rename(p.archive(), p.directory() + "/libonnxruntime.b"); }, CHANGED},
        TamperCase{"shorter_copy",
                   [](const Prepared& p) { testing::write_file(p.archive(), testing::read_file(p.archive()).substr(1)); },
                   "Qualified input size differs"},
        TamperCase{"linked_copy",
                   [](const Prepared& p) {
                       // The real bytes move outside the private directory and a symlink takes
                       // their place. The expected I/O error shows that verify does not follow the
                       // link.
                       fs::rename(p.archive(), p.directory() + "/../moved.a");
                       fs::create_symlink(p.directory() + "/../moved.a", p.archive());
                   },
                   ""},
        TamperCase{"replaced_directory",
                   [](const Prepared& p) {
                       // The contents stay identical behind the link, so only a check of the
                       // directory's identity can catch this.
                       fs::rename(p.directory(), p.directory() + ".old");
                       fs::create_symlink(p.directory() + ".old", p.directory());
                   },
                   "Private native input directory was replaced"}),
    [](const auto& info) { return info.param.name; });

// One command to be checked against the binding. The extra variables go before ORT_LIB_PATH, and
// the library suffix lets a case alter the path.
struct InvocationCase {
    std::string name;
    std::string program;
    std::vector<std::string> arguments;
    Environment extra;        // besides ORT_LIB_PATH
    std::string library_suffix;  // appended to the private directory
    std::string message;      // empty: accepted
};

class ValidateInvocation : public ::testing::TestWithParam<InvocationCase> {};

TEST_P(ValidateInvocation, BindsTheCopyToOneExactCommand) {
    TempDir dir;
    const Prepared prepared = testing::prepared_ort_fixture(dir / "input", dir.path());
    const InvocationCase& c = GetParam();
    // Every case starts from the same CARGO_TARGET_DIR entry. The two boolean fields are fixed and
    // are not under test here.
    Invocation invocation{c.program, c.arguments, {{"CARGO_TARGET_DIR", dir.path()}}, false, true};
    invocation.environment.insert(invocation.environment.end(), c.extra.begin(), c.extra.end());
    // ORT_LIB_PATH is appended last and names the private directory, optionally with the case's
    // suffix.
    invocation.environment.emplace_back("ORT_LIB_PATH", prepared.directory() + c.library_suffix);
    auto validated = prepared.validate_invocation(invocation);
    if (c.message.empty()) EXPECT_TRUE(validated) << validated.error().text();
    else EXPECT_EQ(validated.error(), PackageError::invalid(c.message));
}

const std::string UNBOUND = "Qualified ONNX input is bound only to the exact Intel build invocation";
const std::string NOT_A_BUILD = "Qualified input requires an application build command";
// This is the one accepted cargo shape: build, --locked, and --target x86_64-apple-darwin as a
// separate pair given once.
const std::vector<std::string> CARGO = {"build", "--lib", "--target", "x86_64-apple-darwin", "--locked"};
// For dx the accepted subcommand is bundle with --macos. cargo bundle and dx build are refused.
const std::vector<std::string> DX = {"bundle", "--macos", "--locked", "--target", "x86_64-apple-darwin"};
// The program must be the bare name. A path such as /usr/bin/cargo or a non-UTF-8 name fails as
// not a build. The target must appear exactly once in split form, and a joined --target=, even
// beside a valid pair, is refused. A trailing "/" on ORT_LIB_PATH is refused, so the path is
// compared exactly. Any other ORT_ variable is refused, even with an empty value.
INSTANTIATE_TEST_SUITE_P(
    Table, ValidateInvocation,
    ::testing::Values(
        InvocationCase{"cargo", "cargo", CARGO, {}, "", ""},
        InvocationCase{"dx", "dx", DX, {}, "", ""},
        InvocationCase{"path_program", "/usr/bin/cargo", CARGO, {}, "", NOT_A_BUILD},
        InvocationCase{"not_utf8", "carg\xff", CARGO, {}, "", NOT_A_BUILD},
        InvocationCase{"cargo_bundle", "cargo", {"bundle", "--locked", "--target", "x86_64-apple-darwin"}, {}, "", UNBOUND},
        InvocationCase{"dx_build", "dx", {"build", "--locked", "--target", "x86_64-apple-darwin"}, {}, "", UNBOUND},
        InvocationCase{"no_arguments", "cargo", {}, {}, "", UNBOUND},
        InvocationCase{"unlocked", "cargo", {"build", "--target", "x86_64-apple-darwin"}, {}, "", UNBOUND},
        InvocationCase{"joined_target", "cargo", {"build", "--locked", "--target=x86_64-apple-darwin"}, {}, "", UNBOUND},
        InvocationCase{"joined_beside_pair", "cargo",
                       {"build", "--locked", "--target", "x86_64-apple-darwin", "--target=aarch64-apple-darwin"}, {},
                       "", UNBOUND},
        InvocationCase{"two_targets", "cargo",
                       {"build", "--locked", "--target", "x86_64-apple-darwin", "--target", "aarch64-apple-darwin"},
                       {}, "", UNBOUND},
        InvocationCase{"two_intel_targets", "cargo",
                       {"build", "--locked", "--target", "x86_64-apple-darwin", "--target", "x86_64-apple-darwin"},
                       {}, "", UNBOUND},
        InvocationCase{"arm_target", "cargo", {"build", "--locked", "--target", "aarch64-apple-darwin"}, {}, "", UNBOUND},
        InvocationCase{"trailing_separator", "cargo", CARGO, {}, "/", UNBOUND},
        InvocationCase{"empty_cxx_stdlib", "cargo", CARGO, {{"ORT_CXX_STDLIB", ""}}, "", UNBOUND},
        InvocationCase{"other_override", "dx", DX, {{"ORT_DYLIB_PATH", "/x"}}, "", UNBOUND}),
    [](const auto& info) { return info.param.name; });

// The raw receipt has ten keys. Its archive digest and source commit equal the fixture
// descriptor's, so both come from the same pins.
TEST(RawReceipt, DescribesThePins) {
    const nlohmann::json receipt = raw_receipt();
    EXPECT_EQ(receipt.size(), 10u);
    EXPECT_EQ(receipt["archive_sha256"], fixture_descriptor()["archive"]["sha256"]);
    EXPECT_EQ(receipt["source_commit"], fixture_descriptor()["source"]["commit"]);
    EXPECT_EQ(receipt["native_profile"], "Release");
    EXPECT_EQ(receipt["target"], "x86_64-apple-darwin");
    EXPECT_EQ(receipt["execution_verified"], false);
}

// Keys are written sorted and indented by two spaces, with no trailing newline. For example, the b
// and a given in that order come out a first.
TEST(BuildReceipt, IsWrittenNewAndPretty) {
    TempDir dir;
    auto path = write_build_receipt(dir.path(), {{"b", 1}, {"a", {{"c", true}}}});
    ASSERT_TRUE(path) << path.error().text();
    // The file name starts with intel-build-<pid>- followed by a counter.
    EXPECT_TRUE(fs::path(*path).filename().string().starts_with("intel-build-" + std::to_string(getpid()) + "-"));
    EXPECT_EQ(testing::read_file(*path), "{\n  \"a\": {\n    \"c\": true\n  },\n  \"b\": 1\n}");
    // A second write into the same directory gets a new name and does not overwrite the first.
    auto again = write_build_receipt(dir.path(), nlohmann::json::object());
    ASSERT_TRUE(again);
    EXPECT_NE(*again, *path);
    // A missing directory is an I/O error and is not created.
    EXPECT_EQ(write_build_receipt(dir / "missing", nlohmann::json::object()).error().kind(), PackageError::Kind::Io);
}

TEST(BuildReceipt, AnErrorAtCloseIsAnIoErrorNamingIt) {
    TempDir dir;
    const std::string prefix = dir / ("intel-build-" + std::to_string(getpid()) + "-");
    // Only the receipt file's close fails, and the error names that file.
    testing::FailingClose failing([](const std::string& path) { return path.find("/intel-build-") != std::string::npos; });
    auto path = write_build_receipt(dir.path(), nlohmann::json::object());
    ASSERT_FALSE(path);
    EXPECT_EQ(path.error().kind(), PackageError::Kind::Io);
    EXPECT_TRUE(path.error().subject().starts_with(prefix)) << path.error().text();
    EXPECT_EQ(path.error().io_error(), IoError::from_errno(EIO));
}

// The limit is inclusive. Five bytes pass with a limit of 5 and fail with 4, and an empty file
// fails any limit.
TEST(ReadText, BoundsAndDecodes) {
    TempDir dir;
    testing::write_file(dir / "ok", "text\n");
    EXPECT_EQ(*read_text(dir / "ok", 5), "text\n");
    EXPECT_EQ(read_text(dir / "ok", 4).error().text(), "Qualified input must be a bounded nonempty regular file");
    testing::write_file(dir / "empty", "");
    EXPECT_EQ(read_text(dir / "empty", 4).error().text(), "Qualified input must be a bounded nonempty regular file");
    testing::write_file(dir / "bad", "ok\xff");
    // Index 2 is the first byte after "ok". Invalid UTF-8 is reported with the decoder's own
    // message.
    EXPECT_EQ(read_text(dir / "bad", 8).error().text(), "invalid utf-8 sequence of 1 bytes from index 2");
    // digest applies the same size bound and returns the SHA-256 hex of the bytes read.
    EXPECT_EQ(digest(dir / "ok", 5).value(), formats::digest::sha256_hex("text\n"));
}

}  // namespace
}  // namespace package::macos::ort_input

namespace package::macos::ort_input {
namespace {

// A process id recycled from an earlier run meets that run's names: they stay, and this run
// takes the next free number.
TEST(RecycledProcessId, LeavesEarlierNamesAndTakesTheNextNumber) {
    testing::TempDir dir;
    // The test expects the receipt writer to draw the number right after the one next_signing()
    // just returned, so it plants an earlier file under that number.
    const std::size_t next = next_signing() + 1;
    const std::string earlier = dir / fmt::format("intel-build-{}-{}.json", getpid(), next);
    testing::write_file(earlier, "earlier");
    auto path = write_build_receipt(dir.path(), nlohmann::json::object());
    ASSERT_TRUE(path) << path.error().text();
    // The writer skips the taken name, takes the next number, and leaves the earlier file as it
    // was.
    EXPECT_EQ(*path, dir / fmt::format("intel-build-{}-{}.json", getpid(), next + 1));
    EXPECT_EQ(testing::read_file(earlier), "earlier");

    const std::string inputs = std::filesystem::canonical(dir.path()).string() + "/qualified-native-inputs";
    // The private directory draws from the same counter, so its expected number is computed again
    // after the receipt took one.
    const std::size_t taken = next_signing() + 1;
    std::filesystem::create_directories(inputs + fmt::format("/ort-intel-{}-{}", getpid(), taken));
    const std::string descriptor = testing::copy_ort_fixture(dir / "input");
    auto prepared = prepare_with(descriptor, dir.path());
    ASSERT_TRUE(prepared) << prepared.error().text();
    EXPECT_EQ(prepared->directory(), inputs + fmt::format("/ort-intel-{}-{}", getpid(), taken + 1));
    // The planted directory is still empty, so prepare_with moved on and did not write into it.
    EXPECT_TRUE(std::filesystem::is_empty(inputs + fmt::format("/ort-intel-{}-{}", getpid(), taken)));
}

}  // namespace
}  // namespace package::macos::ort_input
