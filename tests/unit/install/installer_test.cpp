/*
 * Tests for installer verification: building and checking the expected release metadata, finding
 * the one code-directory digest in codesign's display output, walking a bundle tree for external
 * links, special files and quarantine marks, and verifying a whole candidate app. The Candidate
 * fixture builds a minimal bundle with an arm64 Mach-O executable and an Info.plist. It scripts
 * codesign and plutil to answer from its own mutable fields, so each case changes one field and
 * expects one error sentence. The full command sequence of verify_candidate is recorded by the
 * host and compared in order.
 */
#include "packaging/macos/install/installer.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>

#include "packaging/settings.hpp"
#include "platform/quarantine.hpp"
#include "tests/support/macho_bytes.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::installer {
namespace {

namespace fs = std::filesystem;
namespace mb = testing::macho_bytes;
using testing::ScriptedHost;
using testing::TempDir;

template <typename T>
std::string outcome(const Result<T>& result) {
    // Same collapse for the installer's own result type, so the case tables below can mix both
    // result kinds.
    return result ? std::string("ok") : result.error().text();
}
template <typename T>
std::string outcome(const Installing<T>& result) {
    return result ? std::string("ok") : result.error().text();
}

// Forty lower-case hex digits each; the tests below show that 39 or 41 digits, or upper case, are
// refused.
const std::string COMMIT = "0123456789abcdef0123456789abcdef01234567";
const std::string TREE = "89abcdef0123456789abcdef0123456789abcdef";

// From the cases: a version needs two to four numeric dot-separated parts, and leading zeros are
// allowed. A build needs one to four parts and may not be empty. The architecture list must start
// with arm64 and may add x86_64 once, after it. create always yields the store identifier.
// with_identifier accepts the direct identifier but refuses the debug one and a copy with a
// trailing space.
TEST(ExpectedRelease, ChecksEveryFieldAndOnlyTwoIdentifiers) {
    const std::vector<std::string> arm64{"arm64"};
    const struct {
        const char* name;
        std::string version, build, commit, tree;
        std::vector<std::string> architectures;
        bool valid;
    } cases[] = {
        {"plain", "1.0", "7", COMMIT, TREE, arm64, true},
        {"four parts and leading zeros", "01.002.3.4", "1.2.3.4", COMMIT, TREE, {"arm64", "x86_64"}, true},
        {"one version part", "1", "7", COMMIT, TREE, arm64, false},
        {"five version parts", "1.2.3.4.5", "7", COMMIT, TREE, arm64, false},
        {"empty version part", "1..2", "7", COMMIT, TREE, arm64, false},
        {"trailing dot", "1.2.", "7", COMMIT, TREE, arm64, false},
        {"letters", "1.2a", "7", COMMIT, TREE, arm64, false},
        {"five build parts", "1.0", "1.2.3.4.5", COMMIT, TREE, arm64, false},
        {"empty build", "1.0", "", COMMIT, TREE, arm64, false},
        {"upper-case commit", "1.0", "7", "0123456789ABCDEF0123456789abcdef01234567", TREE, arm64, false},
        {"39-digit commit", "1.0", "7", COMMIT.substr(1), TREE, arm64, false},
        {"41-digit tree", "1.0", "7", COMMIT, TREE + "0", arm64, false},
        {"Intel first", "1.0", "7", COMMIT, TREE, {"x86_64", "arm64"}, false},
        {"arm64 twice", "1.0", "7", COMMIT, TREE, {"arm64", "arm64"}, false},
        {"Intel only", "1.0", "7", COMMIT, TREE, {"x86_64"}, false},
    };
    for (const auto& c : cases) {
        auto expected = Expected::create(c.version, c.build, c.commit, c.tree, c.architectures);
        EXPECT_EQ(outcome(expected), c.valid ? "ok" : "Invalid expected installer release metadata") << c.name;
        // The identifier is checked only for rows that were accepted; refused rows have no value
        // to read.
        if (expected) {
            EXPECT_EQ(expected->identifier, settings::STORE_APP_IDENTIFIER) << c.name;
        }
    }
    Expected release = *Expected::create("1.0", "7", COMMIT, TREE, arm64);
    EXPECT_EQ(Expected::with_identifier(release, std::string(settings::DIRECT_APP_IDENTIFIER))->identifier,
              settings::DIRECT_APP_IDENTIFIER);
    EXPECT_EQ(outcome(Expected::with_identifier(release, std::string(settings::DEBUG_APP_IDENTIFIER))),
              "Invalid expected installer app identity");
    EXPECT_EQ(outcome(Expected::with_identifier(release, std::string(settings::DIRECT_APP_IDENTIFIER) + " ")),
              "Invalid expected installer app identity");
}

// A digest line must start the line with "CDHash=", be followed by exactly 40 hex digits and
// appear once. Upper-case digits come back lower-case, a CR before the LF is dropped, and a last
// line without LF still counts. "CandidateCDHash" and an indented line do not match. In "not hex",
// 39 digits plus "g" is the right length but not hex.
TEST(DigestOutput, FindsTheOneCodeDirectoryDigest) {
    const std::string digest = "0123456789abcdef0123456789abcdef01234567";
    const struct {
        const char* name;
        std::string text;
        std::string result;
    } cases[] = {
        {"one", "Identifier=app\nCDHash=" + digest + "\nSignature size=9\n", digest},
        {"upper case", "CDHash=0123456789ABCDEF0123456789ABCDEF01234567\n", digest},
        {"carriage return", "CDHash=" + digest + "\r\n", digest},
        {"last line without line feed", "a\nCDHash=" + digest, digest},
        {"two", "CDHash=" + digest + "\nCDHash=" + digest + "\n", "Code signature has no unique code-directory digest"},
        {"none", "CandidateCDHash sha256=" + digest + "\n", "Code signature has no unique code-directory digest"},
        {"short", "CDHash=" + digest.substr(1) + "\n", "Code signature has no unique code-directory digest"},
        {"not hex", "CDHash=" + digest.substr(1) + "g\n", "Code signature has no unique code-directory digest"},
        {"indented", " CDHash=" + digest + "\n", "Code signature has no unique code-directory digest"},
    };
    for (const auto& c : cases) {
        auto found = digest_output(c.text);
        EXPECT_EQ(found ? *found : found.error().text(), c.result) << c.name;
    }
}

// Relative links that stay inside are accepted, including a cycle: loop-a leads to
// Contents/loop-b, which leads back to Resources/a, and the walk still finishes. A missing bundle
// passes through the ENOENT error text.
TEST(VerifyTree, AllowsLinksInsideAndRefusesLinksOutAndSpecialFiles) {
    TempDir dir;
    const std::string app = dir / "Vesk.app";
    testing::write_file(app + "/Contents/Resources/a/file", "x");
    testing::write_file(dir / "outside/file", "x");
    fs::create_directory_symlink("a", app + "/Contents/Resources/sibling");
    fs::create_directory_symlink("../../loop-b", app + "/Contents/Resources/a/loop-a");
    fs::create_directory_symlink("Resources/a", app + "/Contents/loop-b");
    EXPECT_EQ(outcome(verify_tree(app)), "ok");
    EXPECT_EQ(outcome(verify_tree(dir / "missing.app")), dir / "missing.app: No such file or directory (os error 2)");

    // An absolute link to a folder beside the bundle is refused, and it is removed again so the
    // next check starts from a passing tree.
    fs::create_directory_symlink(dir / "outside", app + "/Contents/Resources/outside");
    EXPECT_EQ(outcome(verify_tree(app)), "Installer bundle contains an external symlink");
    fs::remove(app + "/Contents/Resources/outside");

    // A FIFO is neither a file, a folder nor a link, so it is refused as an unsupported type.
    ASSERT_EQ(mkfifo((app + "/Contents/Resources/pipe").c_str(), 0600), 0);
    EXPECT_EQ(outcome(verify_tree(app)), "Installer bundle contains an unsupported file type");
    fs::remove(app + "/Contents/Resources/pipe");

    // When the bundle root itself is a link, the walk refuses with the destination-safety message
    // rather than the external-link one.
    fs::create_directory_symlink(app, dir / "Link.app");
    EXPECT_EQ(outcome(verify_tree(dir / "Link.app")), "The installation destination is not safe.");
    EXPECT_EQ(outcome(no_symlink(dir / "outside/file")), "The installation destination is not safe.");
    EXPECT_EQ(outcome(no_symlink(dir / "nothing")), "ok");
}

// The only mark at first is on a file outside the bundle, reached through a link, and it is not
// reported, so links are not followed. Marking Contents afterwards makes Contents the answer ahead
// of the deeper file, showing that parents are visited first. The 8 entries are the app, Contents,
// MacOS, the executable, Resources, deep, its file and the link.
TEST(Quarantined, NamesTheFirstMarkedPathWithoutFollowingLinks) {
    TempDir dir;
    const std::string app = dir / "Vesk.app";
    testing::write_file(app + "/Contents/MacOS/vesk", "x");
    testing::write_file(app + "/Contents/Resources/deep/file", "x");
    testing::write_file(dir / "outside", "x");
    fs::create_symlink(dir / "outside", app + "/Contents/outside");
    ASSERT_TRUE(platform::set_quarantine(dir / "outside", "0081;0;Safari;"));
    auto clean = quarantined(app);
    ASSERT_TRUE(clean) << clean.error().text();
    EXPECT_EQ(*clean, std::nullopt);
    ASSERT_TRUE(platform::set_quarantine(app + "/Contents/Resources/deep/file", "0081;0;Safari;"));
    EXPECT_EQ(*quarantined(app), app + "/Contents/Resources/deep/file");
    ASSERT_TRUE(platform::set_quarantine(app + "/Contents", "0081;0;Safari;"));
    EXPECT_EQ(*quarantined(app), app + "/Contents");
    auto listed = entries(app);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->front(), app);
    EXPECT_EQ(listed->size(), 8u);
}

// A small signed-looking release bundle and a host that answers for it as a Mac would.
struct Candidate {
    // Each Candidate gets its own temporary directory, so cases that write into the bundle do not
    // affect one another.
    TempDir dir;
    std::string app = dir / "Vesk.app";
    std::string plist = app + "/Contents/Info.plist";
    // The release the fixture's answers are built to satisfy: version 1.2.0, build 42, arm64 only,
    // direct identifier.
    Expected expected = *Expected::with_identifier(*Expected::create("1.2.0", "42", COMMIT, TREE, {"arm64"}),
                                                   std::string(settings::DIRECT_APP_IDENTIFIER));
    // plutil's raw answers, by key; erasing a key makes the scripted plutil fail the way a missing
    // value does.
    std::map<std::string, std::string> values = {
        {"CFBundleIdentifier", std::string(settings::DIRECT_APP_IDENTIFIER)},
        {"CFBundleExecutable", "vesk"},
        {"CFBundleShortVersionString", "1.2.0"},
        {"CFBundleVersion", "42"},
        {"VeskSourceCommit", COMMIT},
        {"VeskSourceTree", TREE},
        {"LSMinimumSystemVersion", "14.0"},
    };
    // plutil's JSON answer for the architecture array, kept as text so a case can make it
    // malformed.
    std::string architectures = "[\"arm64\"]";
    // codesign's display text, holding exactly one digest line; doubling it makes the digest
    // ambiguous.
    std::string display = "Identifier=app.vesk.mac.direct\nCDHash=0123456789abcdef0123456789abcdef01234567\n";
    // Runs inside the codesign display call, letting a case change the bundle between two
    // fingerprints.
    std::function<void()> during_display = [] {};
    ScriptedHost host;

    Candidate() {
        mb::Slice slice;
        // An arm64 executable whose load commands give a minimum OS of 14.0, the same value as
        // LSMinimumSystemVersion in the plist below.
        slice.cputype = mb::ARM64;
        slice.file_type = 2;
        slice.commands = {mb::build_version(1, mb::version(14, 0)), mb::dylib(0xC, "/usr/lib/libSystem.B.dylib")};
        testing::write_file(app + "/Contents/MacOS/vesk", mb::slice(slice), 0755);
        testing::write_file(plist, "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n"
                                   "\t<key>LSMinimumSystemVersion</key>\n\t<string>14.0</string>\n</dict>\n</plist>\n");
        // Calls other than --display, such as --verify, succeed with no output. The display call
        // first runs the hook and then reports the executable path and the display text.
        host.on("/usr/bin/codesign", std::nullopt, [this](const Invocation& invocation) -> Result<std::string> {
            if (invocation.arguments.front() != "--display") return std::string();
            during_display();
            return "Executable=" + app + "/Contents/MacOS/vesk\n" + display;
        });
        // Arguments are "-extract KEY FORMAT ...", so position 1 is the key and position 2 the
        // format. A json request returns the architecture text, and an unknown key fails with a
        // plutil-style exit status.
        host.on("/usr/bin/plutil", std::nullopt, [this](const Invocation& invocation) -> Result<std::string> {
            const std::string& key = invocation.arguments.at(1);
            if (invocation.arguments.at(2) == "json") return architectures;
            auto found = values.find(key);
            if (found == values.end())
                return std::unexpected(PackageError::command("/usr/bin/plutil", "exit status: 1: : no value " + key));
            return found->second + "\n";
        });
    }
};

// The expected order is: codesign verify with the designated requirement, six raw string
// extractions, the architecture array, LSMinimumSystemVersion without a type check, and finally
// codesign display. The returned fingerprint is 64 characters. The last two assertions relate the
// two requirement forms: the -R argument is requirement(true) with its first character replaced by
// "=", and requirement(true) is requirement(false) with the certificate-field clause appended.
TEST(VerifyCandidate, RunsEveryCheckInOrderThroughTheGivenHost) {
    Candidate candidate;
    auto fingerprint = verify_candidate(candidate.host, candidate.app, candidate.expected);
    ASSERT_TRUE(fingerprint) << fingerprint.error().text();
    EXPECT_EQ(fingerprint->size(), 64u);
    const std::string& plist = candidate.plist;
    const std::string requirement =
        "=anchor apple generic and (identifier \"app.vesk.mac\" or identifier \"app.vesk.mac.direct\") and "
        "certificate leaf[subject.OU] = \"SIMTEAM001\" and certificate leaf[field.1.2.840.113635.100.6.1.13] exists";
    std::vector<std::string> expected = {
        "/usr/bin/codesign --verify --deep --strict --all-architectures -R " + requirement + " " + candidate.app};
    for (const char* key : {"CFBundleIdentifier", "CFBundleExecutable", "CFBundleShortVersionString", "CFBundleVersion",
                            "VeskSourceCommit", "VeskSourceTree"})
        expected.push_back("/usr/bin/plutil -extract " + std::string(key) + " raw -expect string -o - " + plist);
    expected.push_back("/usr/bin/plutil -extract LSArchitecturePriority json -expect array -o - " + plist);
    expected.push_back("/usr/bin/plutil -extract LSMinimumSystemVersion raw -o - " + plist);
    expected.push_back("/usr/bin/codesign --display --verbose=4 " + candidate.app);
    EXPECT_EQ(candidate.host.commands(), expected);
    // Each recorded invocation has a clean environment holding only LANG=C, and standard error is
    // captured only for the display call.
    for (const Invocation& invocation : candidate.host.recorded()) {
        EXPECT_TRUE(invocation.clean_environment);
        EXPECT_EQ(invocation.environment, (Environment{{"LANG", "C"}}));
        EXPECT_EQ(invocation.capture_stderr, invocation.arguments.front() == "--display");
    }
    EXPECT_EQ(requirement, "=" + installer::requirement(true).substr(1));
    EXPECT_EQ(installer::requirement(false) + " and certificate leaf[field.1.2.840.113635.100.6.1.13] exists",
              installer::requirement(true));
}

// Each case changes one thing in a fresh Candidate. A missing plist key passes plutil's own error
// through. In "universal expected", both the release and the plist name two architectures, but the
// executable has only an arm64 slice. The hook case writes a new file during display, so the
// fingerprint taken afterwards no longer matches. The large plist is 1048577 bytes, one over 1
// MiB.
TEST(VerifyCandidate, EachDeviationFailsWithItsSentence) {
    const struct {
        const char* name;
        std::function<void(Candidate&)> change;
        std::string message;
    } cases[] = {
        {"trailing space in the build", [](Candidate& c) { c.values["CFBundleVersion"] = "42 "; },
         "Installer candidate has unexpected CFBundleVersion"},
        {"other identifier", [](Candidate& c) { c.values["CFBundleIdentifier"] = "app.vesk.mac"; },
         "Installer candidate has unexpected CFBundleIdentifier"},
        {"other executable", [](Candidate& c) { c.values["CFBundleExecutable"] = "Vesk"; },
         "Installer candidate has unexpected CFBundleExecutable"},
        {"other tree", [](Candidate& c) { c.values["VeskSourceTree"] = COMMIT; },
         "Installer candidate has unexpected VeskSourceTree"},
        {"a key missing", [](Candidate& c) { c.values.erase("VeskSourceCommit"); },
         "/usr/bin/plutil: exit status: 1: : no value VeskSourceCommit"},
        {"architectures not JSON", [](Candidate& c) { c.architectures = "(arm64)"; },
         "Installer candidate architecture metadata is invalid"},
        {"architectures not strings", [](Candidate& c) { c.architectures = "[1]"; },
         "Installer candidate architecture metadata is invalid"},
        {"universal declared", [](Candidate& c) { c.architectures = "[\"arm64\",\"x86_64\"]"; },
         "Installer candidate architecture scope differs from the expected release"},
        {"universal expected", [](Candidate& c) { c.expected.architectures = {"arm64", "x86_64"}; c.architectures = "[\"arm64\",\"x86_64\"]"; },
         "Mach-O slices differ from the explicit architecture scope"},
        {"two digests", [](Candidate& c) { c.display += c.display; },
         "Code signature has no unique code-directory digest"},
        {"a change between the fingerprints",
         [](Candidate& c) { c.during_display = [&c] { testing::write_file(c.app + "/Contents/Resources/new", "x"); }; },
         "The copied Vesk app does not match the verified candidate."},
        {"a large Info.plist", [](Candidate& c) { testing::write_file(c.plist, std::string(1048577, ' ')); },
         "Installer app metadata is too large"},
        {"a link out", [](Candidate& c) { fs::create_directory_symlink("/tmp", c.app + "/Contents/tmp"); },
         "Installer bundle contains an external symlink"},
    };
    for (const auto& c : cases) {
        Candidate candidate;
        c.change(candidate);
        EXPECT_EQ(outcome(verify_candidate(candidate.host, candidate.app, candidate.expected)), c.message) << c.name;
    }
    // The fixture's bundle is kept, but the host is replaced with one whose codesign always fails.
    // Since verification starts with codesign, plutil is never asked.
    Candidate refused;
    refused.host = ScriptedHost();
    refused.host.on("/usr/bin/codesign", std::nullopt, [](const Invocation&) -> Result<std::string> {
        return std::unexpected(PackageError::command("/usr/bin/codesign", "exit status: 3: : failed to satisfy"));
    });
    // verified_app keeps codesign's message text but reports it with the Invalid kind rather than
    // as a command failure.
    auto verified = verified_app(refused.host, refused.app, refused.expected);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().kind(), PackageError::Kind::Invalid);
    EXPECT_EQ(verified.error().text(), "/usr/bin/codesign: exit status: 3: : failed to satisfy");
}

}  // namespace
}  // namespace package::macos::installer
