/*
 * Unit tests for the store-package step. They cover four text parsers: openssl fingerprint lines,
 * the installer identity name, the `security find-identity` listing and the `pkgutil
 * --check-signature` report. They also cover the full `build`, run against a `ScriptedHost` that
 * answers each macOS tool with canned text. `Fixture` keeps each canned answer in a member, so a
 * test can change one answer before calling `run`. Each `build` test also checks what is left on
 * disk: the output package exists only after success, and the temporary signing directory never
 * survives. Table tests compare a single string per row: the parsed value, "ok", or the exact
 * error sentence.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "packaging/macos/replacement/store_package.hpp"
#include "packaging/settings.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::store_package {
namespace {

using testing::ScriptedHost;
using testing::TempDir;

const std::string TEAM(settings::TEAM_IDENTIFIER);
const std::string SHA1 = "A1B2C3D4E5F60718293A4B5C6D7E8F9012345678";
const std::string SHA256 = "00112233445566778899AABBCCDDEEFF00112233445566778899AABBCCDDEEFF";
const std::string INSTALLER = "3rd Party Mac Developer Installer: Vesk Maker (" + TEAM + ")";

// Folds a result into one comparable string, "ok" on success or the error sentence, so a table row
// can hold either outcome.
template <typename T>
std::string text(const Result<T>& result) {
    return result ? std::string("ok") : result.error().text();
}

// Joins `count` two-digit pairs of `hex`, starting at pair index `from`. For example, hex "A1B2C3"
// with from 1, count 2 and ':' gives "B2:C3", because i=1 takes substr(2,2) and i=2 adds ':' then
// substr(4,2).
std::string colon_pairs(const std::string& hex, std::size_t from, std::size_t count, char separator) {
    std::string joined;
    for (std::size_t i = from; i < from + count; ++i) {
        if (i > from) joined.push_back(separator);
        joined.append(hex.substr(i * 2, 2));
    }
    return joined;
}

// Mimics a pkgutil signature report: a status line, then a chain whose first entry is the leaf,
// with its SHA256 split over two lines of 16 space-separated pairs before a dashed rule. It ends
// with a second entry whose short fingerprint must not be taken for the leaf's.
std::string report(const std::string& status = "signed by a developer certificate issued by Apple for distribution",
                   const std::string& leaf = INSTALLER, const std::string& sha256 = SHA256) {
    return fmt::format(
        "Package \"Vesk.pkg\":\n   Status: {}\n   Certificate Chain:\n    1. {}\n       Expires: 2027-12-15 "
        "00:00:00 +0000\n       SHA256 Fingerprint:\n           {}\n           {}\n       "
        "------------------------------------------------------------------------\n    2. Apple Worldwide Developer "
        "Relations Certification Authority\n       SHA256 Fingerprint:\n           AA AA\n",
        status, leaf, colon_pairs(sha256, 0, 16, ' '), colon_pairs(sha256, 16, 16, ' '));
}

// The label match ignores case, CRLF and blank lines are tolerated, and lower-case digits come
// back upper-case. Zero or two fingerprint lines are both ambiguous. A leading space makes the
// label unrecognised, which counts as a wrong algorithm.
TEST(StorePackage, FingerprintsAreCheckedForLabelLengthAndDigits) {
    const std::string sha1_pairs = colon_pairs(SHA1, 0, 20, ':');
    struct Row {
        std::string output;
        std::string expected;
    };
    // `sha1_pairs.substr(3)` drops the first pair and its colon, leaving 19 pairs (38 digits)
    // where 40 are required.
    const Row rows[] = {
        {"SHA1 Fingerprint=" + sha1_pairs + "\n", SHA1},
        {"sha1 fingerprint=" + colon_pairs("a1b2c3d4e5f60718293a4b5c6d7e8f9012345678", 0, 20, ':') + "\r\n", SHA1},
        {"\n  \nSHA1 Fingerprint=" + sha1_pairs + "\n\n", SHA1},
        {"SHA1 Fingerprint=" + sha1_pairs + "\nSHA1 Fingerprint=" + sha1_pairs + "\n", "Ambiguous certificate fingerprint"},
        {"", "Ambiguous certificate fingerprint"},
        {"SHA1 Fingerprint " + sha1_pairs, "Missing certificate fingerprint"},
        {"SHA256 Fingerprint=" + sha1_pairs, "Unexpected certificate fingerprint algorithm"},
        {" SHA1 Fingerprint=" + sha1_pairs, "Unexpected certificate fingerprint algorithm"},
        {"SHA1 Fingerprint=" + sha1_pairs.substr(3), "Malformed certificate fingerprint"},
        {"SHA1 Fingerprint=" + std::string(40, 'G'), "Malformed certificate fingerprint"},
    };
    for (const Row& row : rows) {
        // The third argument is the digit count the named algorithm must yield.
        const auto result = fingerprint(row.output, "SHA1", 40);
        EXPECT_EQ(result ? *result : text(result), row.expected) << row.output;
    }
}

// Only the two store installer prefixes, with exact case, a non-empty name and the settings team
// in parentheses, pass. A Developer ID installer or any other team fails.
TEST(StorePackage, OnlyInstallerIdentitiesOfTheTeamAreAccepted) {
    EXPECT_TRUE(installer_name(INSTALLER));
    EXPECT_TRUE(installer_name("Mac Installer Distribution: Vesk Maker (" + TEAM + ")"));
    EXPECT_TRUE(installer_name("Mac Installer Distribution: X (" + TEAM + ")"));
    EXPECT_FALSE(installer_name("Mac Installer Distribution: (" + TEAM + ")"));
    EXPECT_FALSE(installer_name("Developer ID Installer: Vesk Maker (" + TEAM + ")"));
    EXPECT_FALSE(installer_name("Mac Installer Distribution: Vesk Maker (ZZZZZZZZZZ)"));
    EXPECT_FALSE(installer_name("mac installer distribution: Vesk Maker (" + TEAM + ")"));
}

// The listing row is found by its SHA-1. The identity it names is accepted only if it is a quoted
// store installer identity of the team, and the lines may end in CRLF.
TEST(StorePackage, TheIdentityLineIsChosenBySha1) {
    const std::string refused = "Installer certificate must be Mac Installer Distribution for " + TEAM +
                                "; Developer ID is not a store certificate";
    const std::string listing = "  1) " + SHA1 + " \"" + INSTALLER + "\"\r\n  2) " + std::string(40, 'B') +
                                " \"Developer ID Application: Vesk Maker (" + TEAM + ")\"\n     2 valid identities found\n";
    EXPECT_EQ(identity_name(listing, SHA1).value(), INSTALLER);
    // The lower-case 'b' digits still select the all-'B' row, so SHA-1 matching ignores case. That
    // row is a Developer ID identity, which gives the refusal rather than the not-found error.
    EXPECT_EQ(text(identity_name(listing, std::string(40, 'b'))), refused);
    EXPECT_EQ(text(identity_name(listing, std::string(40, 'C'))),
              "Mac App Store installer identity is unavailable or ambiguous");
    // The same SHA-1 on two rows is treated like an absent one, not resolved to the first.
    const std::string twice = "  1) " + SHA1 + " \"" + INSTALLER + "\"\n  2) " + SHA1 + " \"" + INSTALLER + "\"\n";
    EXPECT_EQ(text(identity_name(twice, SHA1)), "Mac App Store installer identity is unavailable or ambiguous");
    const std::string other_team = "  1) " + SHA1 + " \"Mac Installer Distribution: Other (ZZZZZZZZZZ)\"\n";
    EXPECT_EQ(text(identity_name(other_team, SHA1)), refused);
    const std::string unquoted = "  1) " + SHA1 + " " + INSTALLER + "\n";
    EXPECT_EQ(text(identity_name(unquoted, SHA1)), refused);
}

// Three status wordings count as trusted, and any other (such as an expired certificate) does not.
// A second Status line, a second chain header, or no chain at all also make the report untrusted.
// Only then are the leaf's name and SHA256 compared with the chosen identity.
TEST(StorePackage, ThePackageReportIsProvedDownToTheLeafSha256) {
    struct Row {
        std::string report;
        std::string expected;
    };
    const std::string untrusted = "Store package does not have a trusted Apple installer signature";
    std::string fingerprint_outside = report();
    // Inserting a second numbered entry just before the leaf's fingerprint block moves that block
    // under the other entry, so the leaf itself has no fingerprint.
    fingerprint_outside.replace(fingerprint_outside.find("       SHA256 Fingerprint:"), 0, "    2. Intermediate\n");
    const Row rows[] = {
        {report(), "ok"},
        {report("signed by a certificate trusted by macOS"), "ok"},
        {report("signed by a developer certificate issued by Apple (Development)"), "ok"},
        {report("signed by a certificate that has since expired"), untrusted},
        {report() + "   Status: signed by a certificate trusted by macOS\n", untrusted},
        {report() + "Certificate Chain:\n", untrusted},
        {"Status: signed by a certificate trusted by macOS\n", untrusted},
        {report("signed by a certificate trusted by macOS", "Mac Installer Distribution: Else (" + TEAM + ")"),
         "Store package leaf certificate differs from the selected installer identity"},
        {fingerprint_outside, "Store package leaf fingerprint is missing or ambiguous"},
        {report("signed by a certificate trusted by macOS", INSTALLER, std::string(64, 'E')),
         "Store package leaf SHA256 differs from the exact requested certificate"},
    };
    for (const Row& row : rows) EXPECT_EQ(text(package_signature(row.report, INSTALLER, SHA256)), row.expected) << row.report;

    // 31 and 33 pairs fail; one line of 32 pairs passes.
    std::string short_report = report();
    // The second fingerprint line is 16 pairs of two digits plus 15 spaces, 47 characters.
    // Replacing it with 15 pairs leaves 31 pairs.
    short_report.replace(short_report.find(colon_pairs(SHA256, 16, 16, ' ')), 47, colon_pairs(SHA256, 16, 15, ' '));
    EXPECT_EQ(text(package_signature(short_report, INSTALLER, SHA256)),
              "Store package leaf SHA256 differs from the exact requested certificate");
    std::string long_report = report();
    // Inserting "00 " makes 33 pairs. The expected value is given the same extra "00", so the
    // refusal comes from the pair count and not from differing digits.
    long_report.replace(long_report.find(colon_pairs(SHA256, 16, 16, ' ')), 0, "00 ");
    EXPECT_EQ(text(package_signature(long_report, INSTALLER, SHA256 + "00")),
              "Store package leaf SHA256 differs from the exact requested certificate");
}

const std::string PEM_BODY = "MIIBszCCAVmgAwIBAgIUQ\n";

// One PEM block around a short body. Repeating it yields a duplicate certificate in a search
// result.
std::string pem() { return "-----BEGIN CERTIFICATE-----\n" + PEM_BODY + "-----END CERTIFICATE-----\n"; }

// A temporary tree with an app bundle directory and the output and scratch paths. `signing` is
// where `build` is expected to put its working files inside scratch. The host serves two fixed
// `security` calls, and any `openssl`, `productbuild` or `pkgutil` call whatever its arguments.
struct Fixture {
    TempDir root;
    std::string app = root / "out/Vesk.app";
    std::string output = root / "out/Vesk.pkg";
    std::string scratch = root / "out";
    std::string signing = root / "out/store-package-signing";
    ScriptedHost host;
    std::string search = pem();
    std::string subject = "CN=" + INSTALLER + "\nOU=" + TEAM + "\nO=Vesk Maker\n";
    std::string pkgutil_report = report();

    Fixture() {
        std::filesystem::create_directories(app + "/Contents");
        host.on("/usr/bin/security", std::vector<std::string>{"find-identity", "-v", "-p", "basic"},
                [](const Invocation&) { return Result<std::string>("  1) " + SHA1 + " \"" + INSTALLER + "\"\n"); });
        host.on("/usr/bin/security", std::vector<std::string>{"find-certificate", "-a", "-c", INSTALLER, "-p"},
                [this](const Invocation&) { return Result<std::string>(search); });
        // The PEM file path is read from the third argument. The last argument picks the answer: a
        // SHA-1 line, a SHA-256 line, or otherwise the subject text.
        host.on("/usr/bin/openssl", std::nullopt, [this](const Invocation& invocation) -> Result<std::string> {
            const auto& a = invocation.arguments;
            // A twin certificate (another SHA-1) is told apart by its body.
            const bool twin = testing::read_file(a[2]).find("TWIN") != std::string::npos;
            if (a.back() == "-sha1")
                return "SHA1 Fingerprint=" + colon_pairs(twin ? std::string(40, '9') : SHA1, 0, 20, ':') + "\n";
            // Every certificate, twin or not, reports the same SHA256, so only the SHA-1 tells
            // them apart.
            if (a.back() == "-sha256") return "SHA256 Fingerprint=" + colon_pairs(SHA256, 0, 32, ':') + "\n";
            return subject;
        });
        // Stands in for the real package by writing a small marker to the path given last, which
        // lets the output's contents be traced back to this call.
        host.on("/usr/bin/productbuild", std::nullopt, [](const Invocation& invocation) -> Result<std::string> {
            testing::write_file(invocation.arguments.back(), "xar!");
            return std::string();
        });
        host.on("/usr/sbin/pkgutil", std::nullopt,
                [this](const Invocation&) { return Result<std::string>(pkgutil_report); });
    }
    // Defaults to the upper-case SHA-1 that the scripted listing holds.
    Status run(const std::string& sha1 = SHA1) { return build(host, app, output, sha1, scratch); }
};

// A lower-case SHA-1 is accepted, and the `--sign` argument shows it upper-cased. The package is
// produced inside the signing directory, checked there, and then appears at the output.
TEST(StorePackage, ABuiltPackageIsLinkedToTheOutputAndTheSigningDirectoryGoes) {
    Fixture fixture;
    ASSERT_EQ(text(fixture.run("a1b2c3d4e5f60718293a4b5c6d7e8f9012345678")), "ok");
    EXPECT_EQ(testing::read_file(fixture.output), "xar!");
    EXPECT_FALSE(std::filesystem::exists(fixture.signing));
    const std::vector<std::string> commands = fixture.host.commands();
    // Five scripted identity and certificate calls come before `productbuild` and `pkgutil`, which
    // are the last two.
    ASSERT_EQ(commands.size(), 7u);
    EXPECT_EQ(commands[5], "/usr/bin/productbuild --component " + fixture.app + " /Applications --sign " + SHA1 + " " +
                               fixture.signing + "/Vesk.pkg");
    EXPECT_EQ(commands[6], "/usr/sbin/pkgutil --check-signature " + fixture.signing + "/Vesk.pkg");
    // Every tool runs with a clean environment and without stderr folded into the captured text.
    for (const Invocation& invocation : fixture.host.recorded()) {
        EXPECT_TRUE(invocation.clean_environment);
        EXPECT_FALSE(invocation.capture_stderr);
    }
}

// Only the leaf SHA256 in the report differs, so the package is built and then rejected. Neither
// the output nor the signing directory may remain afterwards.
TEST(StorePackage, AFailedProofLeavesNoOutputAndNoSigningDirectory) {
    Fixture fixture;
    fixture.pkgutil_report = report("signed by a certificate trusted by macOS", INSTALLER, std::string(64, 'E'));
    EXPECT_EQ(text(fixture.run()), "Store package leaf SHA256 differs from the exact requested certificate");
    EXPECT_FALSE(std::filesystem::exists(fixture.output));
    EXPECT_FALSE(std::filesystem::exists(fixture.signing));
}

// Each row swaps the certificate search text or the openssl subject answer, and checks the error
// and that the signing directory is gone. A search with no certificate is reported as a mismatch
// with the identity, not as malformed.
TEST(StorePackage, CertificateSearchRows) {
    const std::string twin = "-----BEGIN CERTIFICATE-----\nTWIN\n-----END CERTIFICATE-----\n";
    struct Row {
        std::string search;
        std::string subject;
        std::string expected;
    };
    const std::string good_subject = "CN=" + INSTALLER + "\nOU=" + TEAM + "\n";
    std::string many;
    // 32 twins plus one good block make 33 certificates, one more than the search may hold.
    for (int i = 0; i < 32; ++i) many += twin;
    many += pem();
    // The 65,537-character body and the 2,097,153-byte search (2 MiB plus one byte) sit just past
    // their limits. A repeated OU line or another CN in the subject both fail the subject check.
    const Row rows[] = {
        {pem(), good_subject, "ok"},
        {"  \n", good_subject, "Public installer certificate does not match the requested valid identity"},
        {pem() + pem(), good_subject, "Installer certificate search returned duplicate selected certificates"},
        {"garbage\n" + pem(), good_subject, "Malformed installer certificate search result"},
        {"-----BEGIN CERTIFICATE-----\nno end\n", good_subject, "Malformed installer certificate search result"},
        {"-----BEGIN CERTIFICATE-----\n" + std::string(65'537, 'A') + "\n-----END CERTIFICATE-----\n", good_subject,
         "Malformed installer certificate search result"},
        {many, good_subject, "Malformed installer certificate search result"},
        {std::string(2'097'153, ' '), good_subject, "Installer certificate search exceeded its size limit"},
        {pem(), good_subject + "OU=" + TEAM + "\n",
         "Installer certificate subject does not match its selected identity and native team"},
        {pem(), "CN=Mac Installer Distribution: Else (" + TEAM + ")\nOU=" + TEAM + "\n",
         "Installer certificate subject does not match its selected identity and native team"},
    };
    for (const Row& row : rows) {
        Fixture fixture;
        fixture.search = row.search;
        fixture.subject = row.subject;
        EXPECT_EQ(text(fixture.run()), row.expected) << row.search.substr(0, 60);
        EXPECT_FALSE(std::filesystem::exists(fixture.signing));
    }
}

// Calls `certificate_sha256` directly, so the signing directory has to be created first. Each PEM
// block is written to its own numbered file from 1, a blank line between blocks is tolerated, and
// the block whose SHA-1 differs is skipped.
TEST(StorePackage, AnExpiredTwinWithAnotherSha1IsPassedOver) {
    Fixture fixture;
    const std::string twin = "-----BEGIN CERTIFICATE-----\nTWIN\n-----END CERTIFICATE-----\n";
    fixture.search = twin + "\n" + pem();
    std::filesystem::create_directory(fixture.signing);
    const auto result = certificate_sha256(fixture.host, INSTALLER, SHA1, fixture.signing);
    EXPECT_EQ(result ? *result : text(result), SHA256);
    EXPECT_EQ(testing::read_file(fixture.signing + "/installer-1.pem"), twin);
    EXPECT_EQ(testing::read_file(fixture.signing + "/installer-2.pem"), pem());
    // The twin's subject is never asked for.
    std::size_t subjects = 0;
    // One subject query in total means only the block whose SHA-1 matched had its subject read.
    for (const std::string& command : fixture.host.commands()) subjects += command.find("-subject") != std::string::npos;
    EXPECT_EQ(subjects, 1u);
}

// Each row breaks one path rule and expects the error with no tool recorded. The output must end
// in lower-case ".pkg", and a dangling symlink already counts as an existing output. A scratch
// directory reached through a symlink into the app is caught, so paths are resolved before they
// are compared.
TEST(StorePackage, PathsAndLeftoversAreRefusedBeforeAnyToolRuns) {
    struct Row {
        std::function<void(Fixture&)> arrange;
        std::string expected;
    };
    const Row rows[] = {
        {[](Fixture& f) { f.output = f.root / "out/Vesk.PKG"; },
         "Store installer requires an absolute app directory, package output and scratch directory"},
        {[](Fixture& f) { f.output = f.root / "out/Vesk"; },
         "Store installer requires an absolute app directory, package output and scratch directory"},
        {[](Fixture& f) { f.app = "out/Vesk.app"; },
         "Store installer requires an absolute app directory, package output and scratch directory"},
        {[](Fixture& f) { f.scratch = "out"; },
         "Store installer requires an absolute app directory, package output and scratch directory"},
        {[](Fixture& f) { ::symlink("/nonexistent", f.output.c_str()); }, "Store package output already exists"},
        {[](Fixture& f) { f.scratch = f.app; },
         "Store package scratch and output must remain outside the signed application"},
        {[](Fixture& f) {
             ::symlink((f.app + "/Contents").c_str(), (f.root / "inside").c_str());
             // The link points into the bundle's Contents, so only the resolved path shows that
             // scratch is inside the app.
             f.scratch = f.root / "inside";
         },
         "Store package scratch and output must remain outside the signed application"},
        {[](Fixture& f) { std::filesystem::create_directory(f.signing); },
         "" /* an Io error naming the signing directory */},
    };
    for (const Row& row : rows) {
        Fixture fixture;
        row.arrange(fixture);
        const Status result = fixture.run();
        ASSERT_FALSE(result);
        if (row.expected.empty()) {
            EXPECT_EQ(result.error().kind(), PackageError::Kind::Io);
            EXPECT_EQ(result.error().subject(), fixture.signing);
        } else {
            EXPECT_EQ(result.error().text(), row.expected);
        }
        // Every rejection here happens before the host sees any command.
        EXPECT_TRUE(fixture.host.recorded().empty());
    }
    // A SHA-1 of 39 digits, or 40 with a non-hex digit, is refused.
    Fixture bad_sha;
    EXPECT_EQ(text(bad_sha.run(SHA1.substr(1))), "Store installer signing requires an exact 40-digit certificate SHA-1");
    EXPECT_EQ(text(bad_sha.run(SHA1.substr(1) + "G")),
              "Store installer signing requires an exact 40-digit certificate SHA-1");
}

}  // namespace
}  // namespace package::macos::store_package
