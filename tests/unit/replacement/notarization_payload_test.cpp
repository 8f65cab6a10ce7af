/*
 * Exercises the notarization step against real files in a temporary directory. metadata checks an
 * app bundle's Info.plist against a manifest, tree and scope. archive_identity measures and hashes
 * an archive. Prepared publishes an archive with its record and later re-verifies it. prepare
 * drives a scripted Mac through codesign, openssl and ditto. Most tests are tables: each row edits
 * a fresh copy of one known-good candidate and expects either "ok" or one exact error text, so the
 * order in which checks fire is also pinned.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <string>

#include "formats/digest.hpp"
#include "packaging/macos/plist_dictionary.hpp"
#include "packaging/macos/replacement/notarization.hpp"
#include "packaging/macos/signing/release_signature.hpp"
#include "packaging/settings.hpp"
#include "tests/support/first_read.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::replacement::notarization {
namespace {

namespace fs = std::filesystem;
using formats::json::Value;
using formats::plist::Array;
using formats::plist::Dictionary;
using testing::TempDir;

// A 40-character lowercase hex commit; the manifest's source_commit and both commit keys of the
// plist carry it, so a single edit on either side breaks agreement.
const std::string COMMIT = "0123456789abcdef0123456789abcdef01234567";
// The tree passed to metadata and also written as VeskSourceTree; rows alter only the argument
// copy, so the plist value stays the reference it is compared with.
const std::string TREE = "89abcdef0123456789abcdef0123456789abcdef";

// Collapses a Result to "ok" or its error text, so one EXPECT_EQ per row covers success and every
// failure message alike.
template <typename T>
std::string text(const Result<T>& result) {
    return result ? std::string("ok") : result.error().text();
}

// Known-good direct manifest; its version, build, commit, channel and telemetry each mirror a key
// of candidate_info, so a row that changes one side produces a mismatch for that key.
Manifest direct_manifest() {
    Manifest manifest;
    manifest.version = "1.2.3";
    manifest.build = "45";
    manifest.source_commit = COMMIT;
    manifest.certificate_sha1 = "A1B2C3D4E5F60718293A4B5C6D7E8F9012345678";
    manifest.channel = DistributionChannel::direct;
    manifest.telemetry_channel = TelemetryChannel::beta;
    return manifest;
}

// Info.plist of the candidate as metadata accepts it with the direct manifest, TREE and
// Scope::arm64; the identifier is the store one even for the direct channel, and the updater
// policy is disabled_candidate.
Dictionary candidate_info() {
    Dictionary info;
    info.insert("CFBundleIdentifier", std::string(settings::STORE_APP_IDENTIFIER));
    info.insert("CFBundleShortVersionString", "1.2.3");
    info.insert("CFBundleVersion", "45");
    info.insert("VeskSourceCommit", COMMIT);
    info.insert("VeskGitCommit", COMMIT);
    info.insert("VeskSourceTree", TREE);
    info.insert("VeskDistributionChannel", "direct");
    info.insert("VeskTelemetryChannel", "beta");
    info.insert("VeskUpdaterPolicy", "disabled_candidate");
    // A single arm64 entry; the universal-priority row shows that adding x86_64 is treated as
    // promoting the candidate's scope.
    info.insert("LSArchitecturePriority", Array{"arm64"});
    // Must be present and false: both the true row and the erased row give the promotion message.
    info.insert("VeskLoginItemRegistrationAllowed", false);
    return info;
}

// Writes parent/Vesk.app/Contents/Info.plist and returns the bundle path; the Vesk.app name is
// itself checked, as the rename case shows. EXPECT_TRUE reports a failed write without stopping
// the row.
std::string make_app(const std::string& parent, const Dictionary& info) {
    const std::string app = parent + "/Vesk.app";
    fs::create_directories(app + "/Contents");
    EXPECT_TRUE(write_plist(app + "/Contents/Info.plist", info));
    return app;
}

TEST(NotarizationPayload, TheCandidateMetadataIsCheckedInOrder) {
    const std::string wrong_candidate =
        "Native notarization preparation currently accepts only the qualified direct candidate; production needs the "
        "native updater contract";
    const std::string identity = "Notarization payload needs exact source identity and Vesk.app name";
    const std::string promote = "Notarization preparation cannot promote candidate scope";
    // Each change receives every input by reference, so one callable type can edit the manifest,
    // the tree argument, the scope or the plist.
    struct Row {
        std::string name;
        std::function<void(Manifest&, std::string& tree, Scope&, Dictionary&)> change;
        std::string expected;
    };
    // The first row is the baseline and must pass. Store channel and universal scope share one
    // message, and malformed tree or commit shapes share the identity message. An upper-case but
    // well-formed tree passes the shape check and fails only against the plist's lowercase
    // VeskSourceTree. An erased VeskGitCommit reads as an unexpected value rather than a missing
    // field.
    const Row rows[] = {
        {"the candidate", [](Manifest&, std::string&, Scope&, Dictionary&) {}, "ok"},
        {"store", [](Manifest& m, std::string&, Scope&, Dictionary&) { m.channel = DistributionChannel::store; },
         wrong_candidate},
        {"universal", [](Manifest&, std::string&, Scope& s, Dictionary&) { s = Scope::universal; }, wrong_candidate},
        {"short tree", [](Manifest&, std::string& t, Scope&, Dictionary&) { t.pop_back(); }, identity},
        {"long tree", [](Manifest&, std::string& t, Scope&, Dictionary&) { t += "0"; }, identity},
        {"tree not hex", [](Manifest&, std::string& t, Scope&, Dictionary&) { t[0] = 'g'; }, identity},
        {"upper-case tree", [](Manifest&, std::string& t, Scope&, Dictionary&) { t[0] = 'A'; t[1] = 'B'; },
         "Notarization payload has unexpected VeskSourceTree"},
        {"commit not hex", [](Manifest& m, std::string&, Scope&, Dictionary&) { m.source_commit[3] = 'z'; }, identity},
        {"app store policy",
         [](Manifest&, std::string&, Scope&, Dictionary& d) { d.set("VeskUpdaterPolicy", "app_store"); },
         "Notarization payload has unexpected VeskUpdaterPolicy"},
        {"missing git commit", [](Manifest&, std::string&, Scope&, Dictionary& d) { d.erase("VeskGitCommit"); },
         "Notarization payload has unexpected VeskGitCommit"},
        {"telemetry", [](Manifest& m, std::string&, Scope&, Dictionary&) { m.telemetry_channel = TelemetryChannel::release; },
         "Notarization payload has unexpected VeskTelemetryChannel"},
        {"identifier first",
         [](Manifest&, std::string&, Scope&, Dictionary& d) {
             // Two keys are wrong at once and the message names CFBundleIdentifier, so the
             // identifier is compared before VeskUpdaterPolicy.
             d.set("CFBundleIdentifier", "x");
             d.set("VeskUpdaterPolicy", "x");
         },
         "Notarization payload has unexpected CFBundleIdentifier"},
        {"universal priority",
         [](Manifest&, std::string&, Scope&, Dictionary& d) { d.set("LSArchitecturePriority", Array{"arm64", "x86_64"}); },
         promote},
        {"login allowed", [](Manifest&, std::string&, Scope&, Dictionary& d) { d.set("VeskLoginItemRegistrationAllowed", true); },
         promote},
        {"login missing", [](Manifest&, std::string&, Scope&, Dictionary& d) { d.erase("VeskLoginItemRegistrationAllowed"); },
         promote},
    };
    // A fresh TempDir and fresh copies for each row keep one row's edits from reaching the next.
    for (const Row& row : rows) {
        TempDir dir;
        Manifest manifest = direct_manifest();
        std::string tree = TREE;
        Scope scope = Scope::arm64;
        Dictionary info = candidate_info();
        // The change runs before make_app so that plist edits reach the file metadata reads.
        row.change(manifest, tree, scope, info);
        const std::string app = make_app(dir.path(), info);
        EXPECT_EQ(text(metadata(app, manifest, tree, scope)), row.expected) << row.name;
    }
}

TEST(NotarizationPayload, TheAppMustBeARealAbsoluteVeskApp) {
    TempDir dir;
    const std::string app = make_app(dir.path(), candidate_info());
    // One message covers both a symlink and a regular file at the bundle path.
    const std::string must = "Notarization payload must be an absolute directory, not a symlink";
    fs::create_directory(dir / "links");
    ::symlink(app.c_str(), (dir / "links/Vesk.app").c_str());
    // The link resolves to a valid app, yet the given path itself must not be a symlink.
    EXPECT_EQ(text(metadata(dir / "links/Vesk.app", direct_manifest(), TREE, Scope::arm64)), must);
    fs::create_directory(dir / "file");
    testing::write_file(dir / "file/Vesk.app", "x");
    EXPECT_EQ(text(metadata(dir / "file/Vesk.app", direct_manifest(), TREE, Scope::arm64)), must);
    fs::create_directory(dir / "renamed");
    // The same valid bundle under another name fails with the identity message instead, so the
    // name is judged after the directory check.
    fs::rename(app, dir / "renamed/Other.app");
    EXPECT_EQ(text(metadata(dir / "renamed/Other.app", direct_manifest(), TREE, Scope::arm64)),
              "Notarization payload needs exact source identity and Vesk.app name");
    // A status that cannot be taken is an I/O error naming the app.
    const auto missing = metadata(dir / "gone/Vesk.app", direct_manifest(), TREE, Scope::arm64);
    ASSERT_FALSE(missing);
    // Comparing whole error values pins the error kind and the subject path, not only the text.
    EXPECT_EQ(missing.error(), PackageError::io(dir / "gone/Vesk.app", IoError::from_errno(ENOENT)))
        << missing.error().text();
}

TEST(NotarizationPayload, TheArchiveIdentityIsABoundedStream) {
    TempDir dir;
    const std::string archive = dir / "a.zip";
    // 12 bytes: four signature bytes, a space and the seven letters of payload, which is why bytes
    // is 12 below.
    testing::write_file(archive, "PK\x03\x04 payload");
    const auto identity = archive_identity(archive);
    ASSERT_TRUE(identity) << identity.error().text();
    // The file member is the fixed publication name, not a.zip, so the identity describes the
    // archive as it will be published.
    EXPECT_EQ(formats::json::compact(*identity).value(),
              "{\"bytes\":12,\"file\":\"Vesk-notarization-payload.zip\",\"sha256\":\"" +
                  formats::digest::sha256_hex("PK\x03\x04 payload") + "\"}");

    // Shared by the empty file, the directory, the FIFO and the oversized file below.
    const std::string bounded = "Notarization archive must be a bounded regular file";
    testing::write_file(dir / "empty", "");
    EXPECT_EQ(text(archive_identity(dir / "empty")), bounded);
    fs::create_directory(dir / "folder");
    EXPECT_EQ(text(archive_identity(dir / "folder")), bounded);
    ::mkfifo((dir / "fifo").c_str(), 0600);
    // A FIFO is not a regular file and is refused with the same message.
    EXPECT_EQ(text(archive_identity(dir / "fifo")), bounded);
    ::symlink(archive.c_str(), (dir / "link").c_str());
    // A symlink is reported as an I/O error on the link path, not with the bounded message, so
    // links are refused by a different check than other non-regular files.
    const auto linked = archive_identity(dir / "link");
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().kind(), PackageError::Kind::Io);
    EXPECT_EQ(linked.error().subject(), dir / "link");

    // Sparse files: one byte over 9 GiB is refused before a byte is read.
    const std::string huge = dir / "huge";
    {
        const int fd = ::open(huge.c_str(), O_CREAT | O_WRONLY, 0600);
        ASSERT_GE(fd, 0);
        // 9 GiB is 9 × 1073741824 = 9663676416 bytes, so this length is one byte over; ftruncate
        // extends the file without writing data.
        ASSERT_EQ(::ftruncate(fd, 9'663'676'417), 0);
        ::close(fd);
    }
    EXPECT_EQ(text(archive_identity(huge)), bounded);
}

TEST(NotarizationPayload, PublishingLinksTheArchiveAndProvesBothCopies) {
    TempDir dir;
    fs::create_directories(dir / "scratch");
    fs::create_directories(dir / "out");
    const std::string archive = dir / "scratch/Vesk-notarization-payload.zip";
    testing::write_file(archive, "zip bytes");
    // The record holds the archive identity and a seal object; publish is expected to return it
    // unchanged.
    Value record = Value::object();
    record["archive"] = archive_identity(archive).value();
    record["signed_payload_seal"] = Value::object({{"sha256", "s"}});
    const Prepared prepared(archive, record);

    const auto published = prepared.publish(dir / "out");
    ASSERT_TRUE(published) << published.error().text();
    EXPECT_TRUE(formats::json::identical(*published, record));
    // Equal inode numbers show that the published file is a hard link to the scratch archive, not
    // a copy.
    struct stat a {}, b {};
    ::stat(archive.c_str(), &a);
    ::stat((dir / "out/Vesk-notarization-payload.zip").c_str(), &b);
    EXPECT_EQ(a.st_ino, b.st_ino);
    // Passing the record's own seal as the expected seal gives the matching case.
    EXPECT_EQ(text(verify_published(dir / "out", record, record["signed_payload_seal"])), "ok");

    // A second publication finds the target and leaves it alone.
    const auto again = prepared.publish(dir / "out");
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind(), PackageError::Kind::Io);
    // The error names the publication target that already exists.
    EXPECT_EQ(again.error().subject(), dir / "out/Vesk-notarization-payload.zip");

    // The seal is compared before any file is read.
    EXPECT_EQ(text(verify_published(dir / "nowhere", record, Value::object())),
              "Notarization archive differs from the verified replacement payload");
    // Dropping the seal key makes the record's seal read as absent, which still differs from an
    // empty object.
    Value unsealed = record;
    unsealed.erase("signed_payload_seal");
    EXPECT_EQ(text(verify_published(dir / "nowhere", unsealed, Value::object())),
              "Notarization archive differs from the verified replacement payload");
    // A missing seal on both sides agrees, so the archive is read next.
    const auto unread = verify_published(dir / "nowhere", unsealed, Value(nullptr));
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error(),
              PackageError::io(dir / "nowhere/Vesk-notarization-payload.zip", IoError::from_errno(ENOENT)))
        << unread.error().text();

    testing::write_file(dir / "out/changed", "");
    fs::remove(dir / "out/Vesk-notarization-payload.zip");
    // 9 bytes replace 9 bytes, so the size is unchanged and only the digest can reveal the edit.
    testing::write_file(dir / "out/Vesk-notarization-payload.zip", "zip bytez");
    EXPECT_EQ(text(verify_published(dir / "out", record, record["signed_payload_seal"])),
              "Published notarization archive changed before receipt publication");
    // The scratch archive now holds 10 bytes against the recorded 9; verify compares the prepared
    // archive with its record.
    testing::write_file(archive, "zip bytes!");
    EXPECT_EQ(text(prepared.verify(archive)), "Prepared notarization archive changed");
}

// A Mac on which the app and its extracted copy prove as the signed candidate: ditto -c writes the
// archive, ditto -x lays out the readback as `extract` does.
testing::ScriptedHost proving_host(const std::function<void(const std::string& archive, const std::string& readback)>& extract) {
    // Codesign is answered by its first argument: --verify succeeds, and -dvvv describes a
    // hardened-runtime Developer ID signature under the team identifier. A second argument of
    // --entitlements returns the candidate entitlements. Any other call is taken as certificate
    // extraction.
    testing::ScriptedHost host;
    host.on("/usr/bin/codesign", std::nullopt, [](const Invocation& invocation) -> Result<std::string> {
        const auto& a = invocation.arguments;
        const std::string team(settings::TEAM_IDENTIFIER);
        if (a.at(0) == "--verify") return std::string();
        if (a.at(0) == "-dvvv")
            return "Identifier=" + std::string(settings::STORE_APP_IDENTIFIER) +
                   "\nCodeDirectory v=20500 size=300 flags=0x10000(runtime) hashes=4+7 location=embedded\n"
                   "Authority=Developer ID Application: Vesk Maker (" + team + ")\n"
                   "Timestamp=Dec 15, 2026 at 4:00:00 AM\nTeamIdentifier=" + team + "\n";
        if (a.at(1) == "--entitlements")
            return *formats::plist::write_xml(
                *replacement_metadata::entitlements(settings::STORE_APP_IDENTIFIER));
        // Strips the --extract-certificates= prefix to get the output prefix, then writes the leaf
        // certificate as prefix0 for openssl to read.
        testing::write_file(a.at(1).substr(std::string("--extract-certificates=").size()) + "0", "leaf");
        return std::string();
    });
    // The fingerprint equals the manifest's certificate_sha1, so the certificate comparison
    // agrees.
    host.on("/usr/bin/openssl", std::nullopt, [](const Invocation&) -> Result<std::string> {
        return "SHA1 Fingerprint=" + direct_manifest().certificate_sha1 + "\n";
    });
    host.on("/usr/bin/ditto", std::nullopt, [extract](const Invocation& invocation) -> Result<std::string> {
        const auto& a = invocation.arguments;
        // ditto -c writes a 13-byte archive (four signature bytes, a space and Vesk.app) to its
        // last argument. Every other call is extraction and passes arguments 2 and 3 as the
        // archive and the readback directory.
        if (a.at(0) == "-c") testing::write_file(a.back(), "PK\x03\x04 Vesk.app");
        else extract(a.at(2), a.at(3));
        return std::string();
    });
    return host;
}

// The extracted archive is proved against the archive it came from: one root entry, and the
// archive's bytes the same after the extraction and the copy's proofs as before them.
TEST(NotarizationPayload, TheExtractionMustGiveBackTheOneAppOfAnUnchangedArchive) {
    // One message covers both an extra root entry and no entry at all.
    const std::string roots = "Notarization archive contains unexpected root entries";
    struct Row {
        std::string name;
        std::function<void(const std::string& app, const std::string& archive, const std::string& readback)> extract;
        std::string expected;
    };
    // Simulates extraction by copying the bundle recursively into readback/Vesk.app.
    const auto copy = [](const std::string& app, const std::string& readback) {
        fs::copy(app, readback + "/Vesk.app", fs::copy_options::recursive);
    };
    const Row rows[] = {
        {"the app alone", [&](const std::string& app, const std::string&, const std::string& r) { copy(app, r); }, "ok"},
        {"a second root entry",
         [&](const std::string& app, const std::string&, const std::string& r) {
             copy(app, r);
             // A second top-level entry beside Vesk.app.
             fs::create_directory(r + "/__MACOSX");
         },
         roots},
        {"no root entry", [](const std::string&, const std::string&, const std::string&) {}, roots},
        {"the archive rewritten",
         [&](const std::string& app, const std::string& archive, const std::string& r) {
             copy(app, r);
             // Same 13-byte length with the last byte changed, written while extraction runs, so
             // only a digest taken after extraction can see it.
             testing::write_file(archive, "PK\x03\x04 Vesk.apq");
         },
         "Notarization archive changed during extraction"},
    };
    for (const Row& row : rows) {
        TempDir dir;
        const std::string app = make_app(dir.path(), candidate_info());
        fs::create_directory(dir / "scratch");
        // The extraction callback captures this iteration's row and app by reference; the host is
        // used only within the iteration.
        testing::ScriptedHost host = proving_host(
            [&](const std::string& archive, const std::string& readback) { row.extract(app, archive, readback); });
        // Scratch is the caller's directory; the archive lands in its notarization-payload
        // subdirectory, as the checks below expect.
        const auto prepared = prepare(host, app, direct_manifest(), {TREE, Scope::arm64}, dir / "scratch");
        EXPECT_EQ(text(prepared), row.expected) << row.name;
        // Only successful rows have an archive and a record to inspect.
        if (!prepared) continue;
        const std::string archive = dir / "scratch/notarization-payload/Vesk-notarization-payload.zip";
        EXPECT_EQ(prepared->archive(), archive) << row.name;
        EXPECT_EQ(formats::json::compact(prepared->record()["archive"]).value(),
                  "{\"bytes\":13,\"file\":\"Vesk-notarization-payload.zip\",\"sha256\":\"" +
                      formats::digest::sha256_hex("PK\x03\x04 Vesk.app") + "\"}")
            << row.name;
    }
}

// The size at opening binds the read: an archive that grows or shrinks under its reader is refused.
TEST(NotarizationPayload, TheArchiveMustKeepItsSizeWhileItIsRead) {
    struct Row {
        std::string name;
        std::function<void(const std::string&)> change;
        std::string expected;
    };
    // The grown file becomes 21 bytes and the shortened one 4, against 12 at opening; the two
    // directions give different messages.
    const Row rows[] = {
        {"grown", [](const std::string& path) { testing::write_file(path, "PK\x03\x04 payload and more"); },
         "Notarization archive grew during readback"},
        {"shortened", [](const std::string& path) { fs::resize_file(path, 4); },
         "Notarization archive changed size during readback"},
    };
    for (const Row& row : rows) {
        TempDir dir;
        const std::string archive = dir / "a.zip";
        testing::write_file(archive, "PK\x03\x04 payload");
        // Arranges for change to run once the archive's first read happens, so the size moves
        // after it was measured.
        const testing::FirstRead change(archive, [&] { row.change(archive); });
        // A non-empty unavailable text means the hook cannot be set up here; CI treats that as a
        // failure so the case is never skipped silently there.
        if (!change.unavailable().empty()) {
            if (testing::in_ci()) FAIL() << change.unavailable();
            GTEST_SKIP() << change.unavailable();
        }
        EXPECT_EQ(text(archive_identity(archive)), row.expected) << row.name;
        // fired confirms the change happened during the read, so a pass cannot come from the
        // change never running.
        EXPECT_TRUE(change.fired()) << row.name;
    }
}

}  // namespace
}  // namespace package::macos::replacement::notarization
