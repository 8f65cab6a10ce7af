/*
 * Tests staging the Zadar payload into an app bundle and auditing the result. ZadarBundle gets its
 * bundle, producer and input from ZadarApp and adds helper signing. The order tested is stage,
 * then sign the helpers, then refresh_signed_digests to record the new helper digests, then
 * verify_staged, verify_inventory and verify_bundle. Skipping the refresh after signing leaves the
 * receipt stale, so the digest checks fail. The ZadarAudit table applies one edit to a freshly
 * staged bundle and expects one exact verify_inventory message. SignedZadarBundle scripts the
 * codesign, openssl and plutil answers, so verify_bundle and universal::verify_scope can pass on a
 * signed payload.
 */
#include "packaging/macos/native/turbo_payload.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "formats/digest.hpp"
#include "packaging/settings.hpp"
#include "packaging/macos/signing/helper_signature.hpp"
#include "packaging/macos/build/universal.hpp"
#include "tests/support/macho_fixtures.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/stand_in_host.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zadar_bundle.hpp"

namespace package::macos::turbo_payload {
namespace {

namespace fs = std::filesystem;
namespace plist = formats::plist;
using formats::json::Value;
using package::testing::read_file;
using package::testing::TempDir;
using package::testing::write_file;

// Commit and tree that the app's Info.plist is stamped with by default; the receipt must carry
// them.
const std::string COMMIT(package::testing::ZADAR_APP_COMMIT);
const std::string TREE(package::testing::ZADAR_APP_TREE);
const std::string TURBO_BUNDLE = "TurboBrackwing_TurboBrackwing.bundle";

// Same idea as a Status check but for any Result: "succeeded" or the error text, so expectations
// compare plain strings.
template <typename T>
std::string failure(const Result<T>& result) {
    if (result) return "succeeded";
    return result.error().text();
}

// Returns the permission bits, including setuid, setgid and sticky, from lstat. A symlink
// therefore reports its own mode, not its target's.
unsigned mode_of(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::lstat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Commit and tree are plist values, not strings, so tests can stamp wrong types such as an integer
// or a boolean.
std::string app_plist(const std::string& identifier, plist::Value commit, plist::Value tree = TREE) {
    return package::testing::zadar_app_plist(identifier, std::move(commit), std::move(tree));
}

class ZadarBundle : public ::testing::Test, public package::testing::ZadarApp {
public:
    // Stands for the signature a signer writes into each helper.
    void sign_helpers() {
        // Appending bytes changes every helper's digest while keeping mode 0755, which is enough
        // to make the receipt stale.
        for (const Helper& row : HELPERS) write_file(at(row.path()), read_file(at(row.path())) + "signature", 0755);
    }
};

TEST_F(ZadarBundle, StagesTheWholePayload) {
    ASSERT_EQ(staged(), "succeeded");
    // Every inventoried file must land with the producer's SHA-256 and with mode 0755 for helpers
    // and 0644 for everything else.
    for (const auto& [path, digests] : input.inventory.files) {
        EXPECT_EQ(formats::digest::sha256_hex(read_file(at(path))), digests.sha256) << path;
        EXPECT_EQ(mode_of(at(path)), helper(path) ? 0755u : 0644u) << path;
    }
    // Each resource bundle lives under the resource directory. The helper directory reaches it
    // through a relative symlink that climbs two levels.
    for (std::string_view resource_bundle : RESOURCE_BUNDLES) {
        const std::string alias = at(std::string(HELPER_DIRECTORY) + "/" + std::string(resource_bundle));
        EXPECT_EQ(fs::read_symlink(alias), "../../Resources/TurboBrackwing/" + std::string(resource_bundle));
        EXPECT_EQ(mode_of(at(std::string(RESOURCE_DIRECTORY) + "/" + std::string(resource_bundle) + "/Contents/Info.plist")), 0644u);
    }
    // The receipt holds schema version 1, the app's commit and tree, and the producer inventory,
    // and on disk it is exactly the pretty JSON form.
    EXPECT_EQ(mode_of(at(RECEIPT_PATH)), 0644u);
    const Value written = receipt();
    EXPECT_EQ(written["application_commit"], COMMIT);
    EXPECT_EQ(written["application_tree"], TREE);
    EXPECT_EQ(written["schema_version"], 1);
    EXPECT_TRUE(formats::json::identical(written["inventory"], producer.inventory()));
    EXPECT_EQ(read_file(at(RECEIPT_PATH)), *formats::json::pretty(written));
    // Passing false checks the unsigned state. The call returns the three helper paths in
    // canonical form.
    auto helpers = input.verify_staged(bundle, false);
    ASSERT_TRUE(helpers) << helpers.error().text();
    EXPECT_EQ(helpers->size(), 3u);
    EXPECT_TRUE(helpers->contains(fs::canonical(bundle) / HELPERS[0].path()));
}

TEST_F(ZadarBundle, ResourceMetadataHasItsExactLayout) {
    ASSERT_EQ(staged(), "succeeded");
    const std::string identity(settings::STORE_APP_IDENTIFIER);
    // Compared byte for byte, so key order, tab indentation and the missing final newline after
    // the closing tag are all part of the contract.
    EXPECT_EQ(read_file(at(std::string(RESOURCE_DIRECTORY) + "/" + TURBO_BUNDLE + "/Contents/Info.plist")),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "\t<key>CFBundleDevelopmentRegion</key>\n\t<string>en</string>\n"
              "\t<key>CFBundleIdentifier</key>\n\t<string>" + identity + ".turbobrackwing.resources.TurboBrackwing-TurboBrackwing</string>\n"
              "\t<key>CFBundleInfoDictionaryVersion</key>\n\t<string>6.0</string>\n"
              "\t<key>CFBundleName</key>\n\t<string>TurboBrackwing_TurboBrackwing.bundle</string>\n"
              "\t<key>CFBundlePackageType</key>\n\t<string>BNDL</string>\n"
              "\t<key>CFBundleShortVersionString</key>\n\t<string>1.0</string>\n"
              "\t<key>CFBundleVersion</key>\n\t<string>1</string>\n"
              "</dict>\n"
              "</plist>");
    // Example: "swift-nio_NIOPosix.bundle.bundle" gives the identifier suffix
    // "swift-nio-NIOPosix". The underscore becomes a hyphen and both .bundle suffixes are dropped,
    // while CFBundleName keeps the name as given.
    const plist::Dictionary nio = resource_metadata("swift-nio_NIOPosix.bundle.bundle", "app.vesk.mac.debug");
    EXPECT_EQ(*nio.find("CFBundleIdentifier")->as_string(), "app.vesk.mac.debug.turbobrackwing.resources.swift-nio-NIOPosix");
    EXPECT_EQ(*nio.find("CFBundleName")->as_string(), "swift-nio_NIOPosix.bundle.bundle");
    // A helper identifier is the app identifier and the helper name joined by a dot.
    EXPECT_EQ(identifier("app.vesk.mac", "TurboBrackwingServer"), "app.vesk.mac.TurboBrackwingServer");
}

// Staging is refused when any destination exists, whether it is an empty directory or a dangling
// symlink. Staging twice is also refused, so stage never writes over an earlier payload.
TEST_F(ZadarBundle, OccupiedDestinationsAreRefused) {
    fs::create_directories(at(NOTICES_DIRECTORY));
    EXPECT_EQ(staged(), "Zadar staging destination already exists");
    fs::remove(at(NOTICES_DIRECTORY));
    fs::create_symlink("nowhere", at(RECEIPT_PATH));
    EXPECT_EQ(staged(), "Zadar staging destination already exists");
    fs::remove(at(RECEIPT_PATH));
    EXPECT_EQ(staged(), "succeeded");
    EXPECT_EQ(staged(), "Zadar staging destination already exists");
}

// A producer file edited after intake fails the digest check, and nothing of the payload is left
// in the bundle.
TEST_F(ZadarBundle, ProducerFilesChangedAfterIntakeAreRefused) {
    write_file(producer.source_root + "/" + std::string(NOTICES_DIRECTORY) + "/Package.resolved", "{}");
    EXPECT_EQ(staged(), "Zadar payload size or digest mismatch");
    EXPECT_FALSE(fs::exists(at(NOTICES_DIRECTORY)));
}

// The commit is copied as stamped, so an uppercase commit reaches the receipt unchanged.
TEST_F(ZadarBundle, SourceIdentityIsCopiedAsStamped) {
    std::string upper = COMMIT;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    write_file(at("Contents/Info.plist"), app_plist(std::string(settings::STORE_APP_IDENTIFIER), upper));
    ASSERT_EQ(staged(), "succeeded");
    EXPECT_EQ(receipt()["application_commit"], upper);
}

TEST_F(ZadarBundle, SourceIdentityMustBeForty) {
    const std::string store(settings::STORE_APP_IDENTIFIER);
    // Refused values: 39 characters, 40 characters ending in the non-hex "g", and an integer. Each
    // is tried in a new app directory so earlier attempts leave nothing behind.
    for (const plist::Value& commit : {plist::Value(COMMIT.substr(1)), plist::Value(COMMIT.substr(1) + "g"), plist::Value(7)}) {
        TempDir other;
        const std::string app = other / "Vesk.app";
        write_file(app + "/Contents/Info.plist", app_plist(store, commit));
        EXPECT_EQ(failure(input.stage(app)), "Zadar application source identity missing");
    }
    // A tree that is a boolean instead of a string is refused with the same message.
    write_file(at("Contents/Info.plist"), app_plist(store, COMMIT, plist::Value(true)));
    EXPECT_EQ(staged(), "Zadar application source identity missing");
}

TEST_F(ZadarBundle, OnlyTheStoreAndDebugAppsCarryThePayload) {
    // A direct-channel app is refused, while the debug identifier passes the identity check.
    write_file(at("Contents/Info.plist"), app_plist(std::string(settings::DIRECT_APP_IDENTIFIER), COMMIT));
    EXPECT_EQ(staged(), "Zadar containing application identity differs from native contract");
    write_file(at("Contents/Info.plist"), app_plist(std::string(settings::DEBUG_APP_IDENTIFIER), COMMIT));
    EXPECT_EQ(failure(application_identity(bundle)), "succeeded");
}

TEST_F(ZadarBundle, RefreshRecordsTheSignedHelpers) {
    ASSERT_EQ(staged(), "succeeded");
    const Value before = receipt();
    sign_helpers();
    // After signing, the signed-state check fails until the receipt is refreshed.
    EXPECT_EQ(failure(verify_inventory(bundle, true)), "Zadar payload size or digest mismatch");
    ASSERT_EQ(failure(refresh_signed_digests(bundle)), "succeeded");
    const Value after = receipt();
    // Refresh rewrites sha256 only for helper rows and keeps input_sha256 as the producer recorded
    // it. Every other row must stay identical.
    for (std::size_t i = 0; i < after["inventory"]["files"].size(); ++i) {
        const Value& row = after["inventory"]["files"][i];
        const std::string path = row["path"];
        if (helper(path)) {
            EXPECT_NE(row["sha256"], row["input_sha256"]) << path;
            EXPECT_EQ(row["sha256"], formats::digest::sha256_hex(read_file(at(path)))) << path;
            EXPECT_EQ(row["input_sha256"], before["inventory"]["files"][i]["input_sha256"]) << path;
        } else {
            EXPECT_EQ(row, before["inventory"]["files"][i]) << path;
        }
    }
    // No file with the .turbo-replacement suffix may remain beside the receipt after the refresh.
    EXPECT_FALSE(fs::exists(at(".VeskTurboPayload.json.turbo-replacement")));
    // Once refreshed, the bundle passes only in the signed state. With false, helper digests that
    // differ from their input digests are refused.
    EXPECT_EQ(failure(input.verify_staged(bundle, true)), "succeeded");
    EXPECT_EQ(failure(input.verify_staged(bundle, false)), "Zadar payload digest is invalid or changed outside signing");
}

TEST_F(ZadarBundle, StagedInventoryMustBeTheProducers) {
    ASSERT_EQ(staged(), "succeeded");
    Value changed = receipt();
    // Swapping two rows alone is enough, so row order is part of the inventory.
    std::swap(changed["inventory"]["files"][0], changed["inventory"]["files"][1]);
    write_receipt_file(changed);
    EXPECT_EQ(failure(input.verify_staged(bundle, false)), "Staged Zadar producer inventory changed");
    changed = receipt();
    // This swap undoes the one already in the written receipt, so the rows are back in order and
    // only the toolchain version differs.
    std::swap(changed["inventory"]["files"][0], changed["inventory"]["files"][1]);
    changed["inventory"]["toolchain"]["swift_version"] = "6.3";
    write_receipt_file(changed);
    EXPECT_EQ(failure(input.verify_staged(bundle, false)), "Staged Zadar producer inventory changed");
}

TEST_F(ZadarBundle, RefreshRefusesAReceiptWithoutFiles) {
    ASSERT_EQ(staged(), "succeeded");
    // The inventory is tried as a string, an array and an object whose files is a number. Refresh
    // reports the missing files, while verify_inventory reports the field shape.
    for (const Value& inventory : {Value("not an object"), Value::array(), Value{{"files", 3}}}) {
        Value changed = receipt();
        changed["inventory"] = inventory;
        write_receipt_file(changed);
        EXPECT_EQ(failure(refresh_signed_digests(bundle)), "Zadar files missing");
        EXPECT_EQ(failure(verify_inventory(bundle, true)), "Zadar payload has missing or unknown fields");
    }
    Value changed = receipt();
    changed["inventory"] = producer.inventory();
    // A row that is a string and not an entry fails refresh at its path field.
    changed["inventory"]["files"][0] = "not an entry";
    write_receipt_file(changed);
    EXPECT_EQ(failure(refresh_signed_digests(bundle)), "Zadar payload needs bounded path");
    EXPECT_EQ(failure(verify_inventory(bundle, true)), "Zadar payload has missing or unknown fields");
}

// One change to a staged bundle and what the audit says of it.
struct AuditCase {
    std::string label;
    // Gets the fixture itself, so an edit can use at, receipt, write_receipt_file and the bundle
    // paths.
    std::function<void(ZadarBundle& test)> edit;
    std::string message;
};

// Each row gets its own ZadarBundle, so every edit starts from a freshly staged bundle.
class ZadarAudit : public ZadarBundle, public ::testing::WithParamInterface<AuditCase> {};

TEST_P(ZadarAudit, Judges) {
    ASSERT_EQ(staged(), "succeeded");
    GetParam().edit(*this);
    // Passing false judges the unsigned state just after staging.
    EXPECT_EQ(failure(verify_inventory(bundle, false)), GetParam().message);
}

// Path of a resource bundle's Info.plist, relative to the app.
std::string resource_metadata_file(std::string_view resource_bundle = TURBO_BUNDLE) {
    return std::string(RESOURCE_DIRECTORY) + "/" + std::string(resource_bundle) + "/Contents/Info.plist";
}

// Path of the helper-directory alias for a resource bundle, relative to the app.
std::string alias_of(std::string_view resource_bundle = TURBO_BUNDLE) {
    return std::string(HELPER_DIRECTORY) + "/" + std::string(resource_bundle);
}

// A binary property list of one dictionary of string entries, in the given order.
std::string binary_plist(const std::vector<std::pair<std::string, std::string>>& entries) {
    // One dictionary plus one key string and one value string per entry, so seven entries give 15
    // objects. With one-byte references and a one-byte count, the total must stay below 256.
    const std::size_t count = entries.size() * 2 + 1;
    std::string objects;
    std::vector<std::size_t> offsets;
    // Offsets count from the file start and include the 8-byte header. The length goes in a single
    // byte, so each text must be shorter than 256 bytes.
    auto ascii = [&](const std::string& text) {
        offsets.push_back(8 + objects.size());
        objects += static_cast<char>(0x5f);  // ASCII string, length follows as an integer
        objects += static_cast<char>(0x10);
        objects += static_cast<char>(text.size());
        objects += text;
    };
    std::string dictionary;
    // The entry count sits in the marker's low four bits, so at most 15 entries. Keys refer to
    // objects 1..n and values to n+1..2n, with object 0 being the dictionary.
    dictionary += static_cast<char>(0xd0 | entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) dictionary += static_cast<char>(1 + i);
    for (std::size_t i = 0; i < entries.size(); ++i) dictionary += static_cast<char>(1 + entries.size() + i);
    // The dictionary is object 0 at offset 8, and its offset is recorded before any string's.
    offsets.push_back(8);
    objects += dictionary;
    for (const auto& entry : entries) ascii(entry.first);
    for (const auto& entry : entries) ascii(entry.second);
    std::string file = "bplist00" + objects;
    const std::size_t table = file.size();
    // Offset table of two-byte big-endian entries, matching the offset size set in the trailer.
    for (std::size_t offset : offsets) {
        file += static_cast<char>(offset >> 8);
        file += static_cast<char>(offset & 0xff);
    }
    // Only the low bytes of the object count and of the table offset are set. The zeroed
    // top-object field selects object 0, the dictionary.
    std::string trailer(32, '\0');
    trailer[6] = 2;  // offset size
    trailer[7] = 1;  // reference size
    trailer[15] = static_cast<char>(count);
    trailer[30] = static_cast<char>(table >> 8);
    trailer[31] = static_cast<char>(table & 0xff);
    return file + trailer;
}

// Gives the store app's metadata for the bundle in reverse order, so a test can show that the
// audit compares content and not key order.
std::vector<std::pair<std::string, std::string>> reversed_metadata(std::string_view resource_bundle) {
    std::vector<std::pair<std::string, std::string>> entries;
    for (const auto& [key, value] : resource_metadata(resource_bundle, settings::STORE_APP_IDENTIFIER))
        entries.insert(entries.begin(), {key, *value.as_string()});
    return entries;
}

const std::string UNDECLARED_FILES = "Zadar bundle has missing or undeclared files";
const std::string WRONG_ALIAS = "Zadar resource alias escapes or targets the wrong bundle";
const std::string METADATA_DIFFERS = "Zadar resource bundle metadata differs from native contract";

INSTANTIATE_TEST_SUITE_P(
    Table, ZadarAudit,
    ::testing::Values(
        AuditCase{"as_staged", [](ZadarBundle&) {}, "succeeded"},
        AuditCase{"stray_file",
                  [](ZadarBundle& t) { write_file(t.at(std::string(NOTICES_DIRECTORY) + "/Dependencies/extra.txt"), "x"); },
                  UNDECLARED_FILES},
        AuditCase{"stray_directory",
                  [](ZadarBundle& t) { fs::create_directories(t.at(std::string(RESOURCE_DIRECTORY) + "/Empty.bundle")); },
                  "Zadar bundle has an undeclared directory"},
        AuditCase{"absolute_alias",
                  [](ZadarBundle& t) {
                      // An absolute link to the right bundle is still refused; only the relative
                      // form is accepted.
                      fs::remove(t.at(alias_of()));
                      fs::create_symlink(fs::canonical(t.bundle) / RESOURCE_DIRECTORY / TURBO_BUNDLE, t.at(alias_of()));
                  },
                  WRONG_ALIAS},
        AuditCase{"alias_to_another_bundle",
                  [](ZadarBundle& t) {
                      fs::remove(t.at(alias_of()));
                      // A relative link of the accepted shape that names a different resource
                      // bundle.
                      fs::create_symlink("../../Resources/TurboBrackwing/swift-nio_NIOPosix.bundle", t.at(alias_of()));
                  },
                  WRONG_ALIAS},
        AuditCase{"stray_link",
                  [](ZadarBundle& t) { fs::create_symlink("TurboBrackwingServer", t.at(std::string(HELPER_DIRECTORY) + "/Server")); },
                  "Unexpected Zadar resource symlink"},
        AuditCase{"linked_resource_bundle",
                  [](ZadarBundle& t) {
                      const std::string hub = t.at(std::string(RESOURCE_DIRECTORY) + "/swift-transformers_Hub.bundle");
                      fs::rename(hub, t.dir / "hub");
                      fs::create_directory_symlink(t.dir / "hub", hub);
                  },
                  // The file proof walks through it before the audit's own walk does.
                  "Zadar input traverses a symlink"},
        AuditCase{"alias_replaced_by_a_file",
                  [](ZadarBundle& t) {
                      // A regular file where the alias was shows up as an undeclared file, not as
                      // a link error.
                      fs::remove(t.at(alias_of()));
                      write_file(t.at(alias_of()), "");
                  },
                  UNDECLARED_FILES},
        AuditCase{"binary_metadata_in_another_order",
                  [](ZadarBundle& t) {
                      // Rewriting the metadata as a binary plist with its keys reversed still
                      // passes, so neither format nor key order matters.
                      const std::string path = t.at(resource_metadata_file());
                      fs::remove(path);
                      write_file(path, binary_plist(reversed_metadata(TURBO_BUNDLE)), 0644);
                  },
                  "succeeded"},
        AuditCase{"metadata_with_an_eighth_key",
                  [](ZadarBundle& t) {
                      // Same keys plus one more must be refused; extra keys are not ignored.
                      auto entries = reversed_metadata(TURBO_BUNDLE);
                      entries.push_back({"NSHumanReadableCopyright", "x"});
                      write_file(t.at(resource_metadata_file()), binary_plist(entries), 0644);
                  },
                  METADATA_DIFFERS},
        AuditCase{"metadata_of_another_bundle",
                  [](ZadarBundle& t) {
                      // Well-formed metadata of another bundle, whose identifier and name do not
                      // fit this bundle.
                      write_file(t.at(resource_metadata_file()), binary_plist(reversed_metadata("swift-nio_NIOPosix.bundle")), 0644);
                  },
                  METADATA_DIFFERS},
        AuditCase{"metadata_private",
                  [](ZadarBundle& t) { fs::permissions(t.at(resource_metadata_file()), fs::perms(0600)); },
                  "Zadar resource metadata mode mismatch"},
        AuditCase{"data_file_executable",
                  [](ZadarBundle& t) {
                      // A data file with its execute bits set.
                      fs::permissions(t.at(std::string(NOTICES_DIRECTORY) + "/Package.resolved"), fs::perms(0755));
                  },
                  "Zadar payload code/data or executable mode mismatch"},
        AuditCase{"fifo",
                  [](ZadarBundle& t) { ::mkfifo(t.at(std::string(NOTICES_DIRECTORY) + "/pipe").c_str(), 0644); },
                  "Unsupported Zadar file type"},
        AuditCase{"commit_in_other_case",
                  [](ZadarBundle& t) {
                      // Unlike stamping an uppercase commit into the app, uppercasing only the
                      // receipt's copy makes it disagree with the app.
                      Value changed = t.receipt();
                      std::string commit = changed["application_commit"];
                      for (char& c : commit) c = static_cast<char>(std::toupper(c));
                      changed["application_commit"] = commit;
                      t.write_receipt_file(changed);
                  },
                  "Zadar receipt application provenance mismatch"},
        AuditCase{"commit_of_39",
                  [](ZadarBundle& t) {
                      Value changed = t.receipt();
                      // A 39-character commit parses and then fails the comparison, while 41
                      // characters fails the field's length bound first.
                      changed["application_commit"] = COMMIT.substr(1);
                      t.write_receipt_file(changed);
                  },
                  "Zadar receipt application provenance mismatch"},
        AuditCase{"commit_of_41",
                  [](ZadarBundle& t) {
                      Value changed = t.receipt();
                      changed["application_commit"] = COMMIT + "0";
                      t.write_receipt_file(changed);
                  },
                  "Zadar payload needs bounded application_commit"},
        AuditCase{"tree_moved",
                  [](ZadarBundle& t) {
                      // The app's tree is changed to the commit's value, so the receipt's tree no
                      // longer matches.
                      write_file(t.at("Contents/Info.plist"),
                                 app_plist(std::string(settings::STORE_APP_IDENTIFIER), COMMIT, COMMIT));
                  },
                  "Zadar receipt application provenance mismatch"},
        AuditCase{"receipt_fifth_member",
                  [](ZadarBundle& t) {
                      // The receipt has exactly four members, and any extra one is refused.
                      Value changed = t.receipt();
                      changed["signed"] = true;
                      t.write_receipt_file(changed);
                  },
                  "Zadar payload has missing or unknown fields"},
        AuditCase{"receipt_version_float",
                  [](ZadarBundle& t) {
                      Value changed = t.receipt();
                      // 1.0 is refused even though it equals 1; the version must be an integer.
                      changed["schema_version"] = 1.0;
                      t.write_receipt_file(changed);
                  },
                  "Unsupported Zadar receipt version"},
        AuditCase{"receipt_not_json",
                  [](ZadarBundle& t) { write_file(t.at(RECEIPT_PATH), "{\"schema_version\": 1,"); },
                  "Invalid Zadar receipt: unexpected end of input; expected string literal at line 1 column 22"},
        AuditCase{"receipt_a_link",
                  [](ZadarBundle& t) {
                      // The receipt moved out and linked back in; the path now passes through a
                      // symlink.
                      fs::rename(t.at(RECEIPT_PATH), t.dir / "receipt.json");
                      fs::create_symlink(t.dir / "receipt.json", t.at(RECEIPT_PATH));
                  },
                  "Zadar input traverses a symlink"},
        AuditCase{"direct_app",
                  [](ZadarBundle& t) {
                      write_file(t.at("Contents/Info.plist"), app_plist(std::string(settings::DIRECT_APP_IDENTIFIER), COMMIT));
                  },
                  "Zadar containing application identity differs from native contract"}),
    [](const auto& info) { return info.param.label; });

TEST_F(ZadarBundle, MissingFilesAndRootsAreIoErrors) {
    ASSERT_EQ(staged(), "succeeded");
    // Taken before the removals, because canonical needs the directory to exist.
    const std::string notices = fs::canonical(at(NOTICES_DIRECTORY)).string();
    fs::remove(at(std::string(NOTICES_DIRECTORY) + "/THIRD_PARTY_NOTICES.md"));
    // A missing declared file is reported as an IO error on its canonical path.
    EXPECT_EQ(failure(verify_inventory(bundle, false)), notices + "/THIRD_PARTY_NOTICES.md: No such file or directory (os error 2)");
    fs::remove(at(alias_of()));
    fs::remove_all(at(NOTICES_DIRECTORY));
    // With the whole notices root gone, the error names the root.
    EXPECT_EQ(failure(verify_inventory(bundle, false)), notices + ": No such file or directory (os error 2)");
}

TEST_F(ZadarBundle, WalkIsBoundedByPathCount) {
    ASSERT_EQ(staged(), "succeeded");
    // Starts at 3 to count the three roots themselves, then adds every entry below them.
    std::size_t paths = 3;
    for (std::string_view root : {HELPER_DIRECTORY, RESOURCE_DIRECTORY, NOTICES_DIRECTORY})
        for (auto it = fs::recursive_directory_iterator(at(root)); it != fs::recursive_directory_iterator(); ++it) ++paths;
    const std::string strays = at(std::string(NOTICES_DIRECTORY) + "/Dependencies/");
    // Adds strays until exactly 8192 paths exist. At that count the walk finishes and reports
    // undeclared files, and one more path trips the limit.
    for (std::size_t i = paths; i < 8192; ++i) write_file(strays + std::to_string(i), "");
    EXPECT_EQ(failure(verify_inventory(bundle, false)), UNDECLARED_FILES);
    write_file(strays + "one-more", "");
    EXPECT_EQ(failure(verify_inventory(bundle, false)), "Zadar inventory exceeds limits");
}

TEST_F(ZadarBundle, BundleCheckProvesEachHelperAgainstTheApp) {
    ASSERT_EQ(staged(), "succeeded");
    package::testing::StandInPath path;
    package::testing::StandInHost host;
    // Inventory and helper binaries pass; the unsigned helpers of an app without a channel do not.
    EXPECT_EQ(failure(verify_bundle(host, bundle)), "Parent app has no supported distribution channel");
    // Once the helpers are signed, the check fails at the stale receipt digests before it gets to
    // the channel.
    sign_helpers();
    EXPECT_EQ(failure(verify_bundle(host, bundle)), "Zadar payload size or digest mismatch");
}

// codesign and openssl answered as for helpers signed by the app's own certificate; the Mach-O
// questions go to the stand-ins.
class SignedZadarBundle : public ZadarBundle {
public:
    package::testing::StandInPath path;
    package::testing::StandInHost tools;
    package::testing::ScriptedHost host;
    // Written as the extracted leaf certificate; the openssl script turns it into a
    // colon-separated fingerprint.
    const std::string leaf = "A1B2C3D4E5F60718293A4B5C6D7E8F9012345678";

    // Text in the form of codesign -dvvv, with Developer ID authorities and the settings team
    // identifier for both the team and the authority.
    static std::string shown(const std::string& identifier) {
        const std::string team(settings::TEAM_IDENTIFIER);
        return "Executable=/x\nIdentifier=" + identifier +
               "\nCodeDirectory v=20500 size=300 flags=0x10000(runtime) hashes=4+7 location=embedded\n"
               "Authority=Developer ID Application: Vesk Maker (" + team + ")\n"
               "Authority=Developer ID Certification Authority\nAuthority=Apple Root CA\n"
               "Timestamp=Dec 15, 2026 at 4:00:00 AM\nTeamIdentifier=" + team + "\n";
    }

    // Gives the store app the direct channel and a 14.0 minimum. plutil is answered to match, and
    // lipo and otool are sent to the StandInHost.
    void SetUp() override {
        plist::Dictionary release;
        release.insert("VeskDistributionChannel", "direct");
        release.insert("LSMinimumSystemVersion", "14.0");
        write_file(bundle + "/Contents/Info.plist",
                   package::testing::zadar_app_plist(std::string(settings::STORE_APP_IDENTIFIER), COMMIT, TREE, release));
        host.answer("/usr/bin/plutil", {"-extract", "LSMinimumSystemVersion", "raw", "-o", "-", bundle + "/Contents/Info.plist"},
                    "14.0\n");
        for (const char* tool : {"/usr/bin/lipo", "/usr/bin/otool", "otool"})
            host.on(tool, std::nullopt, [this](const Invocation& i) { return tools.run(i); });
        // The identity comes from the last argument's file name: Vesk.app gets the store
        // identifier, and a helper gets identifier(store, name).
        host.on("/usr/bin/codesign", std::nullopt, [this](const Invocation& i) -> Result<std::string> {
            const auto& a = i.arguments;
            const std::string code = fs::path(a.back()).filename().string();
            const std::string identity =
                code == "Vesk.app" ? std::string(settings::STORE_APP_IDENTIFIER) : identifier(settings::STORE_APP_IDENTIFIER, code);
            if (a.at(0) == "--verify") return std::string();
            if (a.at(0) == "-dvvv") return shown(identity);
            // Any other call is taken as --extract-certificates=PREFIX, and the leaf goes to
            // PREFIX followed by "0".
            if (a.at(1) == "--entitlements") return *plist::write_xml(replacement::helper_signature::entitlements());
            write_file(a.at(1).substr(std::string("--extract-certificates=").size()) + "0", leaf);
            return std::string();
        });
        host.on("/usr/bin/openssl", std::nullopt, [](const Invocation& i) -> Result<std::string> {
            // Reads the file named by the fifth argument and joins each pair of characters with
            // colons, so "A1B2" becomes "A1:B2".
            const std::string hex = read_file(i.arguments.at(4));
            std::string colons;
            for (std::size_t k = 0; k < hex.size(); k += 2) colons += (k ? ":" : "") + hex.substr(k, 2);
            return "SHA1 Fingerprint=" + colons + "\n";
        });
    }
};

TEST_F(SignedZadarBundle, BundleCheckPassesTheSignedPayloadAndNothingChangedSince) {
    ASSERT_EQ(staged(), "succeeded");
    sign_helpers();
    ASSERT_EQ(failure(refresh_signed_digests(bundle)), "succeeded");
    // After signing and refreshing, verify_bundle returns exactly the canonical helper paths.
    auto helpers = verify_bundle(host, bundle);
    ASSERT_TRUE(helpers) << helpers.error().text();
    PathSet expected;
    for (const Helper& row : HELPERS) expected.insert(fs::canonical(at(row.path())));
    EXPECT_EQ(*helpers, expected);
    // A helper replaced after signing no longer matches the receipt.
    write_file(at(HELPERS[1].path()), read_file(at(HELPERS[0].path())), 0755);
    EXPECT_EQ(failure(verify_bundle(host, bundle)), "Zadar payload size or digest mismatch");
}

TEST_F(SignedZadarBundle, UniversalScopeCheckExemptsTheArm64Helpers) {
    // The app's own executable is universal, so helpers are judged against a two-architecture
    // scope.
    write_file(at("Contents/MacOS/vesk"), read_file(package::testing::macho_fixture({"--arch", "arm64", "--arch", "x86_64"})), 0755);
    ASSERT_EQ(staged(), "succeeded");
    sign_helpers();
    ASSERT_EQ(failure(refresh_signed_digests(bundle)), "succeeded");
    // Passes although the helpers are arm64 only, because the payload helpers are exempt.
    EXPECT_EQ(failure(universal::verify_scope(host, bundle, true)), "succeeded");
    // The same arm64-only, macOS 26 code outside the payload is held to the app's scope.
    write_file(at("Contents/MacOS/extra"), read_file(at(HELPERS[0].path())), 0755);
    EXPECT_EQ(failure(universal::verify_scope(host, bundle, true)), "Mach-O slices differ from the explicit architecture scope");
}

}  // namespace
}  // namespace package::macos::turbo_payload
