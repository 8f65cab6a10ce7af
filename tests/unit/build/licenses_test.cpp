/*
 * Tests the macOS licence packaging steps: writing the crate list with cargo-about, checking that
 * list's trailer against the checkout's Cargo.lock, filling a cache of pinned native licence texts
 * with curl, and assembling the bundle's Licenses folder. Each fixture copies the "checkout"
 * fixture into a temporary directory and runs commands through ScriptedHost, which records every
 * invocation. Tests can therefore check the exact arguments, or check that no command ran at all.
 * The crate list ends with a trailer naming the sha256 of Cargo.lock, and crate_licenses accepts a
 * list only when its last trailer names the current digest. write_product_licenses fills the
 * folder in one fixed order, and the order tests break each source in turn to show where it stops.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "formats/digest.hpp"
#include "packaging/macos/app_inputs.hpp"
#include "packaging/macos/build/licenses.hpp"
#include "packaging/settings.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/upstream_fixtures.hpp"

namespace package::macos {
namespace {

using testing::read_file;
using testing::ScriptedHost;
using testing::TempDir;
using testing::write_file;

// Prefix of the trailer line that the crate step appends after cargo-about's text and a blank
// line; the digest follows it directly.
constexpr std::string_view TRAILER = "Generated from Cargo.lock sha256 ";

// Reads and hashes Cargo.lock on every call, so a test that changes or removes the lock sees that
// change.
std::string lock_of(const std::string& root) { return formats::digest::sha256_hex(read_file(root + "/Cargo.lock")); }

// A checkout and a build directory; cargo-about answers as the test says.
class CrateList : public ::testing::Test {
protected:
    // Only the checkout is copied; the build directory under target_ does not exist yet, so the
    // step must create it together with its parents ("build/deeper").
    CrateList() { testing::copy_fixture("checkout", root_); }

    // cargo-about writes `text` into its output file and reports `reported`.
    void about_writes(std::string text, std::string reported = "\n") {
        // The handler takes the path that follows --output-file in the recorded arguments, writes
        // `text` there as cargo-about would, and returns `reported` as the run's output. The
        // default "\n" is a run that reported nothing.
        host_.on("cargo-about", std::nullopt, [text, reported](const Invocation& invocation) -> Result<std::string> {
            write_file(testing::argument_after(invocation, "--output-file"), text);
            return reported;
        });
    }

    // stdout is captured so tests can check that success prints the list path and that failure
    // prints nothing.
    Status notices() {
        ::testing::internal::CaptureStdout();
        Status status = write_crate_licenses(host_, root_, target_);
        printed_ = ::testing::internal::GetCapturedStdout();
        return status;
    }

    // temp_ is declared first because members are initialised in declaration order, and the paths
    // below are built from it.
    TempDir temp_;
    std::string root_ = temp_ / "checkout";
    std::string target_ = temp_ / "build/deeper/target";
    // The step writes to list_ + ".partial" first; the tests below show the partial is gone
    // afterwards, and that a failed run leaves any earlier list_ unchanged.
    std::string list_ = target_ + "/Rust-Crates.txt";
    ScriptedHost host_;
    std::string printed_;
};

TEST_F(CrateList, RunsCargoAboutAndBindsTheListToCargoLock) {
    about_writes("serde 1.0.200\n");
    ASSERT_TRUE(notices());
    // Worked case: cargo-about's "serde 1.0.200\n" becomes "serde 1.0.200\n\nGenerated from
    // Cargo.lock sha256 <digest>\n".
    EXPECT_EQ(read_file(list_), fmt::format("serde 1.0.200\n\n{}{}\n", TRAILER, lock_of(root_)));
    EXPECT_EQ(printed_, list_ + "\n");
    ASSERT_EQ(host_.recorded().size(), 1u);
    const Invocation& run = host_.recorded()[0];
    EXPECT_EQ(run.program, "cargo-about");
    // The config, manifest and template all come from the checkout root, --locked ties the run to
    // the existing lock, and the output goes to the partial file, not the final list.
    EXPECT_EQ(run.arguments,
              (std::vector<std::string>{"--color", "never", "generate", "--fail", "--locked", "--config",
                                        root_ + "/about.toml", "--manifest-path", root_ + "/Cargo.toml",
                                        "--output-file", list_ + ".partial", root_ + "/about.hbs"}));
    // stderr is captured and the environment is inherited, with nothing cleared or added.
    EXPECT_TRUE(run.capture_stderr);
    EXPECT_FALSE(run.clean_environment);
    EXPECT_TRUE(run.environment.empty());
    EXPECT_FALSE(std::filesystem::exists(list_ + ".partial"));
}

// A zero exit status is not enough: any report text beyond whitespace fails the step. The error
// carries the report with its surrounding whitespace trimmed, and no path is printed.
TEST_F(CrateList, AnyReportIsAFailureEvenWithStatusZero) {
    about_writes("serde 1.0.200\n", "\n  warning: license for crate 'serde' was not clarified\n");
    EXPECT_EQ(notices().error(),
              PackageError::invalid("cargo-about reported: warning: license for crate 'serde' was not clarified"));
    EXPECT_EQ(printed_, "");
}

// Text made only of spaces, tabs and newlines counts as no licence text at all.
TEST_F(CrateList, WhiteSpaceOnlyIsNoLicenceText) {
    about_writes(" \n\t\n");
    EXPECT_EQ(notices().error(), PackageError::invalid("cargo-about wrote no crate license text"));
}

// An error from the host comes back unchanged, not wrapped in another error.
TEST_F(CrateList, FailingRunReturnsItsCommandError) {
    const PackageError failed = PackageError::command("cargo-about", "exit status: 1: error: no\n");
    host_.on("cargo-about", std::nullopt, [failed](const Invocation&) -> Result<std::string> {
        return std::unexpected(failed);
    });
    EXPECT_EQ(notices().error(), failed);
}

// A lone 0xE9 byte at the end is not valid UTF-8. The error names the partial file, because that
// is what gets read before the list is put in place.
TEST_F(CrateList, ListThatIsNotUtf8IsAnIoErrorAtItsPath) {
    about_writes("caf\xe9\n");
    auto status = notices();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), PackageError::Kind::Io);
    EXPECT_EQ(status.error().subject(), list_ + ".partial");
}

// The killed run leaves the fragment "ser" in the partial file; the previous list must stay whole,
// and the fragment must be removed.
TEST_F(CrateList, AnUnfinishedRunLeavesThePreviousListWhole) {
    const std::string previous = fmt::format("serde 1.0.200\n\n{}{}\n", TRAILER, lock_of(root_));
    std::filesystem::create_directories(target_);
    write_file(list_, previous);
    const PackageError killed = PackageError::command("cargo-about", "signal: 9 (SIGKILL)");
    host_.on("cargo-about", std::nullopt, [killed](const Invocation& invocation) -> Result<std::string> {
        write_file(testing::argument_after(invocation, "--output-file"), "ser");
        return std::unexpected(killed);
    });
    EXPECT_EQ(notices().error(), killed);
    EXPECT_EQ(read_file(list_), previous);
    EXPECT_FALSE(std::filesystem::exists(list_ + ".partial"));
}

// Both the final path and the partial path are symlinks to another file. The step must replace the
// links, so that file keeps "kept\n" and list_ becomes a regular file.
TEST_F(CrateList, PlantedLinksAreReplacedNotWrittenThrough) {
    const std::string elsewhere = temp_ / "elsewhere";
    write_file(elsewhere, "kept\n");
    std::filesystem::create_directories(target_);
    std::filesystem::create_symlink(elsewhere, list_);
    std::filesystem::create_symlink(elsewhere, list_ + ".partial");
    about_writes("serde 1.0.200\n");
    ASSERT_TRUE(notices());
    EXPECT_EQ(read_file(elsewhere), "kept\n");
    EXPECT_FALSE(std::filesystem::is_symlink(list_));
    EXPECT_TRUE(read_file(list_).starts_with("serde 1.0.200\n"));
}

// One target lies directly in the checkout; the other reaches it through a directory symlink, so
// the check has to resolve links. Both are refused before cargo-about runs or any directory is
// created.
TEST_F(CrateList, ABuildDirectoryInsideTheCheckoutIsRefusedBeforeAnythingIsWritten) {
    std::filesystem::create_directory_symlink(root_, temp_ / "through");
    for (const std::string& target : {root_ + "/target", temp_ / "through/target"}) {
        Status status = write_crate_licenses(host_, root_, target);
        EXPECT_EQ(status.error(), PackageError::invalid(
                                      "Mac build output and application bundles must be outside the source checkout"));
        // Both targets name the same directory, because "through" points at root_.
        EXPECT_FALSE(std::filesystem::exists(root_ + "/target"));
    }
    EXPECT_TRUE(host_.recorded().empty());
}

// The error text is the lock's path followed by the operating system's message for a missing file.
TEST_F(CrateList, MissingCargoLockIsAnIoErrorAtItsPath) {
    about_writes("serde 1.0.200\n");
    std::filesystem::remove(root_ + "/Cargo.lock");
    auto status = notices();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), root_ + "/Cargo.lock: No such file or directory (os error 2)");
}

// A regular file at temp_/build blocks creating target_. The error names target_, not the blocking
// file, and cargo-about never runs.
TEST_F(CrateList, BuildDirectoryThatCannotBeMadeIsAnIoErrorAtItsPath) {
    write_file(temp_ / "build", "a file");
    auto status = notices();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), PackageError::Kind::Io);
    EXPECT_EQ(status.error().subject(), target_);
    EXPECT_TRUE(host_.recorded().empty());
}

// The trailer check of a build.
struct TrailerCase {
    std::string name;
    std::string text;  // {} stands for the current digest of Cargo.lock
    bool accepted;
};

// Lets gtest show the case name instead of a byte dump when a row fails.
void PrintTo(const TrailerCase& c, std::ostream* out) { *out << c.name; }

class TrailerCheck : public ::testing::TestWithParam<TrailerCase> {};

// The destination is filled with "older" first. An accepted list must replace it with the list
// verbatim, and a refused list must leave it untouched.
TEST_P(TrailerCheck, AcceptsOnlyTheLastTrailerNamingTheCurrentLock) {
    TempDir temp;
    const std::string root = temp / "checkout";
    testing::copy_fixture("checkout", root);
    const std::string list = temp / "Rust-Crates.txt";
    // fmt::runtime is needed because the format string is only known at run time. Rows without {}
    // just ignore the digest argument.
    const std::string text = fmt::format(fmt::runtime(GetParam().text), lock_of(root));
    write_file(list, text);
    const Licenses licenses{temp / "native-licenses", list, root, native_license_table()};
    const std::string destination = temp / "copy.txt";
    write_file(destination, "older");

    auto status = crate_licenses(licenses, destination);
    if (GetParam().accepted) {
        ASSERT_TRUE(status) << status.error().text();
        EXPECT_EQ(read_file(destination), text);
    } else {
        EXPECT_EQ(status.error(),
                  PackageError::invalid(
                      fmt::format("{} was written from a different Cargo.lock; run `mise run notices:mac`", list)));
        EXPECT_EQ(read_file(destination), "older");
    }
}

// A digest of the right length that does not match the fixture's lock.
const std::string STALE = std::string(64, 'a');

// The rows show that line endings (LF, CRLF or none) and lines after the trailer are tolerated,
// and that only the last trailer line counts. A trailer must start at the beginning of its line
// and hold exactly the digest, with nothing added before or after.
INSTANTIATE_TEST_SUITE_P(
    Table, TrailerCheck,
    ::testing::Values(
        TrailerCase{"current", "serde\n\nGenerated from Cargo.lock sha256 {}\n", true},
        TrailerCase{"no_final_newline", "serde\n\nGenerated from Cargo.lock sha256 {}", true},
        TrailerCase{"carriage_return", "serde\r\n\r\nGenerated from Cargo.lock sha256 {}\r\n", true},
        TrailerCase{"lines_after_trailer", "serde\nGenerated from Cargo.lock sha256 {}\nnote\n\n", true},
        TrailerCase{"only_trailer", "Generated from Cargo.lock sha256 {}", true},
        TrailerCase{"stale", "serde\nGenerated from Cargo.lock sha256 " + STALE + "\n", false},
        TrailerCase{"later_stale_trailer_wins",
                    "Generated from Cargo.lock sha256 {}\nGenerated from Cargo.lock sha256 " + STALE + "\n", false},
        TrailerCase{"earlier_stale_trailer_passed_over",
                    "Generated from Cargo.lock sha256 " + STALE + "\nGenerated from Cargo.lock sha256 {}\n", true},
        TrailerCase{"no_trailer", "serde\n", false},
        TrailerCase{"empty", "", false},
        TrailerCase{"indented_trailer", " Generated from Cargo.lock sha256 {}\n", false},
        TrailerCase{"upper_case_digest", "Generated from Cargo.lock sha256 {}X\n", false},
        TrailerCase{"trailing_blank", "Generated from Cargo.lock sha256 {} \n", false}),
    [](const auto& info) { return info.param.name; });

// An absent list is reported as an invalid-input error that names the command to rerun, not as an
// Io error.
TEST(TrailerCheckErrors, MissingListAsksForTheNoticesRun) {
    TempDir temp;
    const std::string root = temp / "checkout";
    testing::copy_fixture("checkout", root);
    const Licenses licenses{temp / "native-licenses", temp / "Rust-Crates.txt", root, native_license_table()};
    EXPECT_EQ(crate_licenses(licenses, temp / "copy.txt").error(),
              PackageError::invalid(fmt::format("{} holds no crate license text; run `mise run notices:mac`",
                                                temp / "Rust-Crates.txt")));
}

// A directory at the list path is an Io error at that path, unlike an absent list.
TEST(TrailerCheckErrors, ListThatIsADirectoryIsAnIoError) {
    TempDir temp;
    std::filesystem::create_directory(temp / "Rust-Crates.txt");
    const std::string root = temp.path();
    const Licenses licenses{temp / "native-licenses", temp / "Rust-Crates.txt", root, native_license_table()};
    auto status = crate_licenses(licenses, temp / "copy.txt");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), PackageError::Kind::Io);
    EXPECT_EQ(status.error().subject(), temp / "Rust-Crates.txt");
}

// True only when `text` has exactly `count` characters, all hex digits. For example, "ABC" with
// count 3 passes when lower_only is false and fails when it is true.
bool hex_digits(std::string_view text, std::size_t count, bool lower_only) {
    const std::string_view digits = lower_only ? "0123456789abcdef" : "0123456789abcdefABCDEF";
    return text.size() == count && text.find_first_not_of(digits) == std::string_view::npos;
}

// Each row names one file of its upstream repository at a pinned commit: ".../{repository}/{commit}/{file}".
TEST(NativeLicenseTable, RowsInBundleOrderEachAFileOfItsProjectAtAPinnedCommit) {
    // The expected table in bundle order. commit_of is the index of the first row from the same
    // repository: rows 0–1 share one commit and rows 5–7 share another.
    const struct {
        std::string name;
        std::string repository;
        std::string file;
        std::size_t commit_of;  // the row whose commit this one shares
    } rows[] = {
        {"ONNX-Runtime-LICENSE.txt", "onnxruntime", "LICENSE", 0},
        {"ONNX-Runtime-ThirdPartyNotices.txt", "onnxruntime", "ThirdPartyNotices.txt", 0},
        {"Llama-cpp-LICENSE.txt", "llama.cpp", "LICENSE", 2},
        {"Pyke-ONNX-Runtime-LICENSE.txt", "ort-artifacts", "LICENSE", 3},
        {"FP16-LICENSE.txt", "FP16", "LICENSE", 4},
        {"CoreML-Tools-LICENSE.txt", "coremltools", "LICENSE.txt", 5},
        {"CoreML-Tools-NOTICE.txt", "coremltools", "NOTICE.txt", 5},
        {"CoreML-Model-Format-LICENSE.txt", "coremltools", "mlmodel/format/LICENSE.txt", 5},
    };
    NativeLicenseTable table = native_license_table();
    ASSERT_EQ(table.size(), std::size(rows));
    std::vector<std::string> commits;
    for (std::size_t i = 0; i < table.size(); ++i) {
        const auto& row = rows[i];
        EXPECT_EQ(table[i].file_name, row.name);
        const std::string url(table[i].url);
        const std::string tail = "/" + row.file;
        // The URL must end in "/file" and have at least 40 more characters before it. Example: for
        // ".../onnxruntime/<40 hex>/LICENSE" the tail "/LICENSE" is 8 characters, so the commit is
        // the 40 characters just before it.
        ASSERT_TRUE(url.ends_with(tail) && url.size() > tail.size() + 40) << url;
        const std::size_t commit_at = url.size() - tail.size() - 40;
        commits.push_back(url.substr(commit_at, 40));
        // The commit may use either case; the pinned sha256 must be 64 lowercase hex digits.
        EXPECT_TRUE(hex_digits(commits[i], 40, false)) << url;
        EXPECT_TRUE(url.substr(0, commit_at).ends_with("/" + row.repository + "/")) << url;
        EXPECT_EQ(commits[i], commits[row.commit_of]) << url;
        EXPECT_TRUE(hex_digits(table[i].sha256, 64, true)) << row.name;
    }
}

TEST(NativeLicenseTable, SimulatedPinsAreTheFixturesDigests) {
    // Only the simulated flavour has local fixtures for the pinned URLs, so the digest comparison
    // is skipped otherwise.
    if (settings::FLAVOUR != "simulated") GTEST_SKIP() << "production pins name real upstream files";
    for (const NativeLicense& row : native_license_table()) {
        const std::string fixture = testing::upstream_fixture(row.url);
        ASSERT_FALSE(fixture.empty()) << row.url;
        EXPECT_EQ(formats::digest::sha256_hex(read_file(fixture)), row.sha256) << fixture;
    }
}

// The cache of native licence texts, filled through a scripted curl.
class NativeCache : public ::testing::Test {
protected:
    // serve_upstream scripts host_ to answer the curl runs. The EmptyCache test checks that each
    // row downloaded this way matches its pinned digest.
    NativeCache() { testing::serve_upstream(host_); }

    Result<std::string> fill() { return native_license_texts(host_, cache_, native_license_table()); }

    // Relies on the URL being the last curl argument, as the argument check below shows.
    std::vector<std::string> downloaded() const {
        std::vector<std::string> urls;
        for (const Invocation& invocation : host_.recorded()) urls.push_back(invocation.arguments.back());
        return urls;
    }

    TempDir temp_;
    // The cache directory does not exist beforehand, so the first fill has to create it.
    std::string cache_ = temp_ / "target/native-licenses";
    ScriptedHost host_;
};

// Checks every row in table order. Each download goes to "<name>.download" and that file is gone
// afterwards. The size cap 2097152 is 2 × 1024 × 1024 bytes. There is no stderr capture and the
// environment is inherited.
TEST_F(NativeCache, EmptyCacheDownloadsEveryRowInOrderThroughCurl) {
    auto filled = fill();
    ASSERT_TRUE(filled) << filled.error().text();
    EXPECT_EQ(*filled, cache_);
    NativeLicenseTable table = native_license_table();
    ASSERT_EQ(host_.recorded().size(), table.size());
    for (std::size_t i = 0; i < table.size(); ++i) {
        const Invocation& curl = host_.recorded()[i];
        const std::string path = cache_ + "/" + std::string(table[i].file_name);
        EXPECT_EQ(curl.program, "/usr/bin/curl");
        EXPECT_EQ(curl.arguments,
                  (std::vector<std::string>{"--fail", "--location", "--silent", "--show-error", "--retry", "2",
                                            "--connect-timeout", "30", "--max-time", "300", "--max-filesize",
                                            "2097152", "--output", path + ".download", std::string(table[i].url)}));
        EXPECT_FALSE(curl.clean_environment);
        EXPECT_FALSE(curl.capture_stderr);
        EXPECT_TRUE(curl.environment.empty());
        EXPECT_EQ(formats::digest::sha256_hex(read_file(path)), table[i].sha256);
        EXPECT_FALSE(std::filesystem::exists(path + ".download"));
    }
}

// When every cached file already matches its digest, the second fill runs no curl at all.
TEST_F(NativeCache, SecondFillReusesTheCacheWithoutCurl) {
    ASSERT_TRUE(fill());
    const std::size_t first = host_.recorded().size();
    ASSERT_TRUE(fill());
    EXPECT_EQ(host_.recorded().size(), first);
}

// Row 2 is changed and row 5 is removed. Exactly those two URLs are fetched again, in table order,
// and row 2 ends up back at its pinned digest.
TEST_F(NativeCache, OnlyAMissingOrDifferingRowIsDownloadedAgain) {
    ASSERT_TRUE(fill());
    NativeLicenseTable table = native_license_table();
    write_file(cache_ + "/" + std::string(table[2].file_name), "tampered");
    std::filesystem::remove(cache_ + "/" + std::string(table[5].file_name));
    const std::size_t first = host_.recorded().size();
    ASSERT_TRUE(fill());
    const auto urls = downloaded();
    EXPECT_EQ(std::vector<std::string>(urls.begin() + first, urls.end()),
              (std::vector<std::string>{std::string(table[2].url), std::string(table[5].url)}));
    EXPECT_EQ(formats::digest::sha256_hex(read_file(cache_ + "/" + std::string(table[2].file_name))),
              table[2].sha256);
}

// seen_leftover starts true, so the test also fails if curl is never asked to write to that path.
// It becomes false only if the leftover was already gone when curl ran for it.
TEST_F(NativeCache, LeftoverDownloadIsRemovedBeforeCurl) {
    NativeLicenseTable table = native_license_table();
    const std::string leftover = cache_ + "/" + std::string(table[0].file_name) + ".download";
    write_file(leftover, "half a download");
    ScriptedHost host;
    bool seen_leftover = true;
    host.on("/usr/bin/curl", std::nullopt, [&](const Invocation& invocation) -> Result<std::string> {
        if (testing::argument_after(invocation, "--output") == leftover) seen_leftover = std::filesystem::exists(leftover);
        write_file(testing::argument_after(invocation, "--output"), "bytes");
        return std::string();
    });
    ASSERT_TRUE(native_license_texts(host, cache_, table));
    EXPECT_FALSE(seen_leftover);
}

// A first download is stored as it arrives, even when its content does not match the pin. The
// digest is enforced later, when the product folder is written (see
// CachedTextWithAnotherDigestIsRefusedAndStays).
TEST_F(NativeCache, DownloadIsNotProvedHere) {
    ScriptedHost host;
    host.on("/usr/bin/curl", std::nullopt, [](const Invocation& invocation) -> Result<std::string> {
        write_file(testing::argument_after(invocation, "--output"), "not the pinned text");
        return std::string();
    });
    ASSERT_TRUE(native_license_texts(host, cache_, native_license_table()));
    EXPECT_EQ(read_file(cache_ + "/FP16-LICENSE.txt"), "not the pinned text");
}

// The first curl failure ends the fill after one invocation, and no file is left at the first
// row's name.
TEST_F(NativeCache, FailingCurlStopsAndLeavesNothingInPlace) {
    ScriptedHost host;
    const PackageError failed = PackageError::command("/usr/bin/curl", "exit status: 22: curl: (22) 404\n");
    host.on("/usr/bin/curl", std::nullopt, [failed](const Invocation&) -> Result<std::string> {
        return std::unexpected(failed);
    });
    EXPECT_EQ(native_license_texts(host, cache_, native_license_table()).error(), failed);
    EXPECT_EQ(host.recorded().size(), 1u);
    EXPECT_FALSE(std::filesystem::exists(cache_ + "/ONNX-Runtime-LICENSE.txt"));
}

// A directory at a cached row's path cannot be hashed. The fill fails with an Io error there,
// before any curl runs.
TEST_F(NativeCache, CachedEntryThatCannotBeDigestedIsAnError) {
    std::filesystem::create_directories(cache_ + "/ONNX-Runtime-LICENSE.txt");
    auto filled = fill();
    ASSERT_FALSE(filled);
    EXPECT_EQ(filled.error().kind(), PackageError::Kind::Io);
    EXPECT_EQ(filled.error().subject(), cache_ + "/ONNX-Runtime-LICENSE.txt");
    EXPECT_TRUE(host_.recorded().empty());
}

// A filled cache, a checkout and a fresh bundle, as finalisation sees them.
class ProductLicenses : public ::testing::Test {
protected:
    // Builds the state finalisation expects: a cache filled through the scripted curl, and a crate
    // list whose trailer names the current lock.
    ProductLicenses() {
        testing::copy_fixture("checkout", root_);
        testing::serve_upstream(host_);
        EXPECT_TRUE(native_license_texts(host_, cache_, native_license_table()));
        write_file(list_, fmt::format("serde 1.0.200\n\n{}{}\n", TRAILER, lock_of(root_)));
    }

    Status write() { return write_product_licenses(bundle_, licenses_); }
    // Path of table row `row` inside the cache.
    std::string cached(std::size_t row) const {
        return cache_ + "/" + std::string(native_license_table()[row].file_name);
    }
    std::string in_bundle(std::string_view name) const { return fmt::format("{}/{}", folder_, name); }
    // Directory whose licensed subfolders feed SentencePiece-ThirdPartyNotices.txt.
    std::string third_party() const { return root_ + "/vendor/sentencepiece-rs/sentencepiece-sys/source/third_party"; }

    TempDir temp_;
    std::string root_ = temp_ / "checkout";
    std::string cache_ = temp_ / "target/native-licenses";
    std::string list_ = temp_ / "target/Rust-Crates.txt";
    std::string bundle_ = temp_ / "target/macos/debug/Vesk.app";
    std::string folder_ = bundle_ + "/Contents/Resources/Licenses";
    ScriptedHost host_;
    // Declared after cache_, list_ and root_, so it is built from their values.
    Licenses licenses_{cache_, list_, root_, native_license_table()};
};

// Every file of the licence folder, in the order it is written.
std::vector<std::string> folder_order() {
    // 14 names in all: the notices file, the 8 table rows in table order, four vendor texts, and
    // the crate list last.
    std::vector<std::string> names{"THIRD_PARTY_NOTICES.txt"};
    for (const NativeLicense& row : native_license_table()) names.emplace_back(row.file_name);
    for (const char* name : {"SentencePiece-LICENSE.txt", "SentencePiece-ThirdPartyNotices.txt",
                             "posthog-js-LICENSE.txt", "posthog-js-bundled-LICENSES.txt", "Rust-Crates.txt"})
        names.emplace_back(name);
    return names;
}

// Returns the names sorted, or nothing when the folder is absent, so a comparison does not depend
// on the order files were created.
std::vector<std::string> folder_listing(const std::string& folder) {
    std::vector<std::string> names;
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Checks both the set of names and each file's content: the app notices, each native row equal to
// its upstream fixture, the vendor texts, and the crate list copied with its trailer.
TEST_F(ProductLicenses, FolderHoldsEveryTextWithItsContent) {
    auto status = write();
    ASSERT_TRUE(status) << status.error().text();
    auto expected = folder_order();
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder_listing(folder_), expected);

    EXPECT_EQ(read_file(in_bundle("THIRD_PARTY_NOTICES.txt")), app_inputs::notices());
    for (const NativeLicense& row : native_license_table())
        EXPECT_EQ(read_file(in_bundle(row.file_name)), read_file(testing::upstream_fixture(row.url))) << row.file_name;
    const std::string source = root_ + "/vendor/sentencepiece-rs/sentencepiece-sys/source/LICENSE";
    EXPECT_EQ(read_file(in_bundle("SentencePiece-LICENSE.txt")), read_file(source));
    EXPECT_EQ(read_file(in_bundle("posthog-js-LICENSE.txt")), read_file(root_ + "/vendor/posthog-js/LICENSE"));
    EXPECT_EQ(read_file(in_bundle("posthog-js-bundled-LICENSES.txt")),
              read_file(root_ + "/vendor/posthog-js/BUNDLED-LICENSES"));
    EXPECT_EQ(read_file(in_bundle("Rust-Crates.txt")), read_file(list_));
}

// A fixed two-line header, then one block per licensed subfolder in path order. Subfolders without
// a LICENSE file, such as esaxx in the fixture, are left out.
TEST_F(ProductLicenses, SentencePieceNoticesKeepLicensedFoldersInPathOrder) {
    ASSERT_TRUE(write());
    const std::string line(80, '=');
    std::string expected =
        "Third-party notices for the SentencePiece library that Vesk builds\n"
        "from the pinned vendor/sentencepiece-rs submodule sources.\n";
    for (const char* name : {"absl", "darts_clone", "protobuf-lite"})
        expected += fmt::format("\n{}\n{}\n{}\n\n{}\n", line, name, line,
                                read_file(fmt::format("{}/{}/LICENSE", third_party(), name)));
    EXPECT_EQ(read_file(in_bundle("SentencePiece-ThirdPartyNotices.txt")), expected);
}

TEST_F(ProductLicenses, LinkedLicenceFileCountsForAFolder) {
    // The relative target resolves from esaxx to third_party/absl/LICENSE, and a linked licence
    // makes esaxx count as licensed.
    std::filesystem::create_symlink("../absl/LICENSE", third_party() + "/esaxx/LICENSE");
    ASSERT_TRUE(write());
    EXPECT_NE(read_file(in_bundle("SentencePiece-ThirdPartyNotices.txt")).find("\nesaxx\n"), std::string::npos);
}

// With all three licences removed, no subfolder qualifies and the step fails instead of writing an
// empty notices file.
TEST_F(ProductLicenses, NoLicensedThirdPartyFolderFails) {
    for (const char* name : {"absl", "darts_clone", "protobuf-lite"})
        std::filesystem::remove(fmt::format("{}/{}/LICENSE", third_party(), name));
    EXPECT_EQ(write().error(), PackageError::invalid("Pinned SentencePiece sources carry no third-party license"));
}

TEST_F(ProductLicenses, MissingThirdPartyDirectoryIsAnIoErrorAtIt) {
    std::filesystem::remove_all(third_party());
    auto status = write();
    ASSERT_FALSE(status);
    // The error text names the missing directory itself.
    EXPECT_EQ(status.error().text(), third_party() + ": No such file or directory (os error 2)");
}

TEST_F(ProductLicenses, ThirdPartyLicenceThatIsNotUtf8IsAnIoErrorAtIt) {
    // A 0xFF byte never occurs in UTF-8, so reading this licence as text fails at its path.
    write_file(third_party() + "/absl/LICENSE", "\xff");
    auto status = write();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().kind(), PackageError::Kind::Io);
    EXPECT_EQ(status.error().subject(), third_party() + "/absl/LICENSE");
}

// Row 3's cached text is changed. Finalisation refuses it and does not download it again, so the
// changed file stays.
TEST_F(ProductLicenses, CachedTextWithAnotherDigestIsRefusedAndStays) {
    write_file(cached(3), "tampered");
    EXPECT_EQ(write().error(),
              PackageError::invalid(fmt::format("Native license differs from its pinned source: {}", cached(3))));
    EXPECT_EQ(read_file(cached(3)), "tampered");
}

// The link points at the real, matching text, yet it is refused for not being a regular file.
TEST_F(ProductLicenses, LinkInTheCacheIsRefused) {
    std::filesystem::rename(cached(0), temp_ / "elsewhere");
    std::filesystem::create_symlink(temp_ / "elsewhere", cached(0));
    EXPECT_EQ(write().error(), PackageError::invalid("Native license must be a regular file"));
}

TEST_F(ProductLicenses, MissingCachedTextIsAnIoErrorAtIt) {
    std::filesystem::remove(cached(7));
    auto status = write();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), cached(7) + ": No such file or directory (os error 2)");
}

// 2097153 bytes is one more than the 2097152 cap that curl also uses, so the read stops with the
// bounded reader's size error.
TEST_F(ProductLicenses, OversizedCachedTextFailsTheBoundedRead) {
    write_file(cached(1), std::string(2097153, 'x'));
    EXPECT_EQ(write().error(), PackageError::invalid("Signing input exceeds the supported size"));
}

// The copy does not overwrite an existing file: it fails with "File exists" and keeps the old
// content.
TEST_F(ProductLicenses, ExistingFileNamedLikeARowFailsItsCopy) {
    write_file(in_bundle("FP16-LICENSE.txt"), "already here");
    auto status = write();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().text(), in_bundle("FP16-LICENSE.txt") + ": File exists (os error 17)");
    EXPECT_EQ(read_file(in_bundle("FP16-LICENSE.txt")), "already here");
}

// The stale list is checked only when its turn comes, at the end. Every earlier file is in place
// and Rust-Crates.txt is not.
TEST_F(ProductLicenses, StaleCrateListFailsLast) {
    write_file(list_, "serde\nGenerated from Cargo.lock sha256 " + std::string(64, 'b') + "\n");
    EXPECT_EQ(write().error(),
              PackageError::invalid(
                  fmt::format("{} was written from a different Cargo.lock; run `mise run notices:mac`", list_)));
    EXPECT_TRUE(std::filesystem::exists(in_bundle("posthog-js-bundled-LICENSES.txt")));
    EXPECT_FALSE(std::filesystem::exists(in_bundle("Rust-Crates.txt")));
}

// Breaking the source of one file stops the step there: everything before it was written,
// nothing after. So the folder is written in its fixed order.
class ProductLicenseOrder : public ProductLicenses, public ::testing::WithParamInterface<std::size_t> {
protected:
    // Makes the source of the file at `index` of folder_order() unusable.
    void break_source(std::size_t index) {
        // Index 0 is the notices file itself. Indexes 1 to 8 are table rows, and folder entry i
        // comes from cached row i − 1.
        const std::string name = folder_order()[index];
        if (index == 0) {
            // A directory at the notices path blocks that file. The directory still shows up in
            // the listing.
            std::filesystem::create_directories(in_bundle(name));  // nowhere to write it
        } else if (index <= 8) {
            std::filesystem::remove(cached(index - 1));
        } else if (name == "SentencePiece-LICENSE.txt") {
            std::filesystem::remove(root_ + "/vendor/sentencepiece-rs/sentencepiece-sys/source/LICENSE");
        } else if (name == "SentencePiece-ThirdPartyNotices.txt") {
            std::filesystem::remove_all(third_party());
        } else if (name == "posthog-js-LICENSE.txt") {
            std::filesystem::remove(root_ + "/vendor/posthog-js/LICENSE");
        } else if (name == "posthog-js-bundled-LICENSES.txt") {
            std::filesystem::remove(root_ + "/vendor/posthog-js/BUNDLED-LICENSES");
        } else {
            std::filesystem::remove(list_);
        }
    }
};

TEST_P(ProductLicenseOrder, StopsAtTheBrokenFile) {
    const std::size_t index = GetParam();
    break_source(index);
    EXPECT_FALSE(write());
    auto expected = folder_order();
    // Files before `index` must exist. For index 0 the listing holds the blocking directory under
    // the notices name, so one entry is expected.
    expected.resize(index == 0 ? 1 : index);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(folder_listing(folder_), expected);
}

// The range is half-open, so 0 to 13 covers all 14 folder entries.
INSTANTIATE_TEST_SUITE_P(EveryFile, ProductLicenseOrder, ::testing::Range<std::size_t>(0, 14));

}  // namespace
}  // namespace package::macos
