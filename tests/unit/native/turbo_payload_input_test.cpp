/*
 * Tests the reader of the Zadar external payload. Input::read takes a reference object (an
 * absolute manifest path plus its sha256), checks and parses that manifest, then verifies its
 * inventory against the produced files under source_root. The ZadarInput fixture builds a fresh
 * producer in a temporary directory for every test, and read_edited lets a case change a copy of
 * the manifest before it is written and read again. Three table-driven suites expect one exact
 * error text for each bad reference, bad manifest or tampered file. The remaining tests pin helper
 * lookup, path containment, absolute reads, text bounds and digest shape.
 */
#include "packaging/macos/native/turbo_payload/input.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>

#include "formats/digest.hpp"
#include "packaging/settings.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zadar_producer.hpp"

namespace package::macos::turbo_payload {
namespace {

namespace fs = std::filesystem;
using formats::json::Value;
using package::testing::read_file;
using package::testing::TempDir;
using package::testing::write_file;
using package::testing::ZadarProducer;

// These prefixes are built from the bundle-relative directory constants. NOTICES and HUB end in a
// slash so file names can be appended directly, while SERVER is the full path of one helper
// executable.
const std::string NOTICES = std::string(NOTICES_DIRECTORY) + "/";
const std::string HUB = std::string(RESOURCE_DIRECTORY) + "/swift-transformers_Hub.bundle/";
const std::string SERVER = std::string(HELPER_DIRECTORY) + "/TurboBrackwingServer";

// Collapses a Result into one string so a single EXPECT_EQ can check both success and the exact
// error text. A success becomes the word succeeded, which none of the expected messages equals.
template <typename T>
std::string failure(const Result<T>& result) {
    if (result) return "succeeded";
    return result.error().text();
}

// Returns the matching inventory row by reference so a lambda can edit it in place. Throwing on a
// miss makes a mistyped path fail the test loudly instead of silently editing nothing.
Value& entry(Value& manifest, std::string_view path) {
    for (Value& row : manifest["inventory"]["files"])
        if (row["path"] == path) return row;
    throw std::runtime_error("no inventory entry " + std::string(path));
}

// Removes only the first row with this path and returns at once, because erase invalidates the
// loop iterator. An absent path leaves the manifest unchanged.
void remove_entry(Value& manifest, std::string_view path) {
    Value& files = manifest["inventory"]["files"];
    for (auto row = files.begin(); row != files.end(); ++row)
        if ((*row)["path"] == path) {
            files.erase(row);
            return;
        }
}

// The new row carries the same digest as input_sha256 and sha256, which is the shape an unsigned
// inventory expects for a file that was not re-signed.
void add_entry(Value& manifest, const std::string& path, const std::string& sha256) {
    manifest["inventory"]["files"].push_back({{"path", path}, {"input_sha256", sha256}, {"sha256", sha256}});
}

// Hashes the whole file as read from disk, so tests can compare it with pinned digests or rewrite
// a manifest row to match edited bytes.
std::string sha256_of(const std::string& path) { return formats::digest::sha256_hex(read_file(path)); }

class ZadarInput : public ::testing::Test {
protected:
    // Declared before producer because members are initialised in declaration order, and
    // make_zadar_producer needs dir.path() to exist already.
    TempDir dir;
    ZadarProducer producer = package::testing::make_zadar_producer(dir.path());

    // Maps a bundle-relative inventory path onto the producer's uncanonicalised source_root.
    std::string produced(const std::string& path) const { return producer.source_root + "/" + path; }

    // Reads the input after editing a copy of the manifest.
    Result<Input> read_edited(const std::function<void(Value&)>& edit) {
        // The edit works on a copy, so the fixture's own manifest stays intact. producer.write
        // then returns the reference object that Input::read consumes, pointing at the edited
        // manifest.
        Value manifest = producer.manifest;
        edit(manifest);
        return Input::read(producer.write(manifest));
    }
};

TEST_F(ZadarInput, GeneratedProducerIsAccepted) {
    // The generated producer is checked first, so a wrong fixture count is reported separately
    // from a reader fault.
    EXPECT_EQ(producer.inventory()["files"].size(), 44u);
    auto input = Input::read(producer.reference());
    ASSERT_TRUE(input) << input.error().text();
    // The reader stores the canonical form of source_root, so this holds even when the temporary
    // directory path itself runs through links.
    EXPECT_EQ(input->source_root, fs::canonical(producer.source_root).string());
    EXPECT_EQ(input->inventory.files.size(), 44u);
    EXPECT_EQ(input->evidence["build_log"], producer.build_log);
    // The parsed inventory keeps the original JSON value, and it must match the producer's
    // inventory exactly.
    EXPECT_TRUE(formats::json::identical(input->inventory.value, producer.inventory()));
    // verify_files returns the set of absolute helper paths it checked. The expected set below is
    // built by joining each HELPERS path onto the canonical root the reader stored.
    auto helpers = input->inventory.verify_files(producer.source_root);
    ASSERT_TRUE(helpers) << helpers.error().text();
    PathSet expected;
    for (const Helper& row : HELPERS) expected.insert(input->source_root + "/" + row.path());
    EXPECT_EQ(*helpers, expected);
}

TEST_F(ZadarInput, ProducerFilesHaveTheirModes) {
    // Every catalog file must be produced as 0644 with exactly its pinned digest. Helpers are
    // checked separately below.
    for (const auto& [path, pinned] : catalog()) {
        EXPECT_EQ(fs::status(produced(path)).permissions(), fs::perms(0644)) << path;
        EXPECT_EQ(sha256_of(produced(path)), pinned) << path;
    }
    for (const Helper& row : HELPERS) {
        EXPECT_EQ(fs::status(produced(row.path())).permissions(), fs::perms(0755)) << row.name;
        // Besides mode 0755, each helper must begin with the same fixed four bytes; the
        // helper_not_macho case relies on the reader enforcing this.
        EXPECT_EQ(read_file(produced(row.path())).substr(0, 4), "\xcf\xfa\xed\xfe") << row.name;
    }
}

TEST_F(ZadarInput, CatalogPinsPackageResolvedAsTheHelperLock) {
    const Catalog rows = catalog();
    // The catalog has 41 pinned rows. Its Package.resolved entry must equal the helper lock digest
    // from settings, so the two pins cannot drift apart.
    EXPECT_EQ(rows.size(), 41u);
    EXPECT_EQ(rows.at(NOTICES + "Package.resolved"), settings::ZADAR_PRODUCER.helper_lock_sha256);
}

// label becomes the generated test name through the lambda at the end of each instantiation, so it
// must stay a valid gtest name of letters, digits and underscores.
struct ReferenceCase {
    std::string label;
    std::function<void(Value& reference, const ZadarProducer& producer)> edit;
    std::string message;
};

class ZadarReference : public ZadarInput, public ::testing::WithParamInterface<ReferenceCase> {};

TEST_P(ZadarReference, IsRefused) {
    // Each case starts from a fresh reference for this test's producer. The edit may also change
    // files on disk through the producer, which is how the link and size cases work.
    Value reference = producer.reference();
    GetParam().edit(reference, producer);
    EXPECT_EQ(failure(Input::read(reference)), GetParam().message);
}

const std::string REFERENCE_MISMATCH = "Zadar external manifest digest or absolute path mismatch";
const std::string UNKNOWN_FIELDS = "Zadar payload has missing or unknown fields";
const std::string NOT_UNALIASED = "Zadar manifest is not a regular unaliased file";

INSTANTIATE_TEST_SUITE_P(
    Table, ZadarReference,
    ::testing::Values(
        ReferenceCase{"upper_case_digest",
                      [](Value& r, const ZadarProducer&) {
                          // Upper-casing an otherwise correct digest is refused as a reference
                          // mismatch, so the comparison accepts only the lowercase hex form.
                          std::string digest = r["sha256"];
                          for (char& c : digest) c = static_cast<char>(std::toupper(c));
                          r["sha256"] = digest;
                      },
                      REFERENCE_MISMATCH},
        ReferenceCase{"zero_digest", [](Value& r, const ZadarProducer&) { r["sha256"] = std::string(64, '0'); },
                      REFERENCE_MISMATCH},
        ReferenceCase{"relative_manifest", [](Value& r, const ZadarProducer&) { r["manifest"] = "producer.json"; },
                      REFERENCE_MISMATCH},
        ReferenceCase{"extra_key", [](Value& r, const ZadarProducer&) { r["size"] = 1; }, UNKNOWN_FIELDS},
        ReferenceCase{"digest_not_text", [](Value& r, const ZadarProducer&) { r["sha256"] = 7; },
                      "Zadar payload needs bounded sha256"},
        ReferenceCase{"digest_too_long", [](Value& r, const ZadarProducer&) { r["sha256"] = std::string(65, 'a'); },
                      "Zadar payload needs bounded sha256"},
        ReferenceCase{"wrong_digest", [](Value& r, const ZadarProducer&) { r["sha256"] = std::string(64, 'a'); },
                      "Zadar manifest digest mismatch"},
        ReferenceCase{"hard_linked",
                      [](Value&, const ZadarProducer& p) { fs::create_hard_link(p.manifest_path, p.directory + "/second"); },
                      NOT_UNALIASED},
        ReferenceCase{"symbolic_link",
                      [](Value& r, const ZadarProducer& p) {
                          // The link points at the real manifest with correct bytes. Reading
                          // through a final-component link is still refused.
                          fs::create_symlink(p.manifest_path, p.directory + "/link.json");
                          r["manifest"] = p.directory + "/link.json";
                      },
                      NOT_UNALIASED},
        ReferenceCase{"directory",
                      [](Value& r, const ZadarProducer& p) { r["manifest"] = p.directory; }, NOT_UNALIASED},
        ReferenceCase{"too_large",
                      [](Value& r, const ZadarProducer& p) {
                          // The content is 1'048'577 spaces, and the digest is updated to match,
                          // so only the size bound can reject it.
                          const std::string bytes(1'048'577, ' ');
                          write_file(p.manifest_path, bytes);
                          r["sha256"] = formats::digest::sha256_hex(bytes);
                      },
                      "Zadar file must be a bounded single-link regular file"},
        ReferenceCase{"not_json",
                      [](Value& r, const ZadarProducer& p) {
                          // The digest is updated to the new content so the checks pass up to
                          // parsing. The expected message then carries the parser's own position
                          // text.
                          write_file(p.manifest_path, "{");
                          r["sha256"] = formats::digest::sha256_hex("{");
                      },
                      "Invalid Zadar input manifest: unexpected end of input; expected string literal at line 1 column 2"}),
    [](const auto& info) { return info.param.label; });

TEST_F(ZadarInput, MissingManifestIsAnIoError) {
    Value reference = producer.reference();
    // A manifest that does not exist is reported as the OS error with the full path prefixed, not
    // as a Zadar validation message.
    reference["manifest"] = dir / "absent.json";
    EXPECT_EQ(failure(Input::read(reference)), dir / "absent.json" + ": No such file or directory (os error 2)");
}

struct ManifestCase {
    std::string label;
    std::function<void(Value& manifest)> edit;
    std::string message;
};

class ZadarManifest : public ZadarInput, public ::testing::WithParamInterface<ManifestCase> {};

// Each case edits one aspect of an otherwise valid manifest, and read_edited writes it with a
// matching reference, so only the edited rule can fail.
TEST_P(ZadarManifest, IsRefused) { EXPECT_EQ(failure(read_edited(GetParam().edit)), GetParam().message); }

const std::string INVALID_PATH = "Invalid Zadar bundle-relative payload path";
const std::string UNRECOGNIZED = "Zadar inventory contains an unrecognized payload";
const std::string MODEL_MISMATCH = "Zadar model identity or nonembedded policy mismatch";
const std::string SCHEMA = "Unsupported Zadar payload schema";
const std::string DIGEST_CHANGED = "Zadar payload digest is invalid or changed outside signing";
const std::string SOME_DIGEST(64, 'b');

// Moves one notice row to a new path but keeps its digests, so only path validation or recognition
// decides the outcome.
ManifestCase renamed(std::string label, std::string path, std::string message) {
    return {label, [path](Value& m) { entry(m, NOTICES + "Dependencies/swift-asn1-NOTICE.txt")["path"] = path; }, message};
}

INSTANTIATE_TEST_SUITE_P(
    Table, ZadarManifest,
    ::testing::Values(
        ManifestCase{"manifest_extra_key", [](Value& m) { m["notes"] = "x"; }, UNKNOWN_FIELDS},
        ManifestCase{"evidence_extra_key", [](Value& m) { m["evidence"]["extra"] = "/x"; }, UNKNOWN_FIELDS},
        ManifestCase{"evidence_missing_key", [](Value& m) { m["evidence"].erase("build_log"); }, UNKNOWN_FIELDS},
        ManifestCase{"evidence_relative", [](Value& m) { m["evidence"]["native_source"] = "native"; },
                     "Zadar evidence paths must be absolute"},
        ManifestCase{"evidence_not_text", [](Value& m) { m["evidence"]["build_log"] = Value::array(); },
                     "Zadar payload needs bounded build_log"},
        ManifestCase{"source_root_relative", [](Value& m) { m["source_root"] = "output"; },
                     "Zadar source root must be an absolute directory"},
        ManifestCase{"source_root_too_long", [](Value& m) { m["source_root"] = "/" + std::string(4096, 'r'); },
                     "Zadar payload needs bounded source_root"},
        ManifestCase{"inventory_extra_key", [](Value& m) { m["inventory"]["signed"] = false; }, UNKNOWN_FIELDS},
        ManifestCase{"schema_float", [](Value& m) { m["inventory"]["schema_version"] = 1.0; }, SCHEMA},
        ManifestCase{"schema_text", [](Value& m) { m["inventory"]["schema_version"] = "1"; }, SCHEMA},
        ManifestCase{"schema_two", [](Value& m) { m["inventory"]["schema_version"] = 2; }, SCHEMA},
        ManifestCase{"producer_extra_key", [](Value& m) { m["inventory"]["producer"]["branch"] = "main"; },
                     UNKNOWN_FIELDS},
        ManifestCase{"producer_commit_moved",
                     [](Value& m) { m["inventory"]["producer"]["native_commit"] = std::string(40, 'c'); },
                     "Zadar external producer provenance mismatch"},
        ManifestCase{"producer_digest_upper_case",
                     [](Value& m) {
                         // Upper-casing the pinned recipe digest counts as changed provenance. The
                         // producer pins are therefore compared exactly rather than
                         // case-insensitively.
                         std::string pin = m["inventory"]["producer"]["native_recipe_sha256"];
                         for (char& c : pin) c = static_cast<char>(std::toupper(c));
                         m["inventory"]["producer"]["native_recipe_sha256"] = pin;
                     },
                     "Zadar external producer provenance mismatch"},
        ManifestCase{"toolchain_extra_key", [](Value& m) { m["inventory"]["toolchain"]["xcode"] = "26"; },
                     UNKNOWN_FIELDS},
        ManifestCase{"toolchain_without_sdk_build", [](Value& m) { m["inventory"]["toolchain"].erase("sdk_build"); },
                     UNKNOWN_FIELDS},
        ManifestCase{"toolchain_sdk_build_not_text", [](Value& m) { m["inventory"]["toolchain"]["sdk_build"] = 25; },
                     "Zadar payload needs bounded sdk_build"},
        ManifestCase{"toolchain_control_character",
                     [](Value& m) { m["inventory"]["toolchain"]["swift_version"] = "6.2\n"; },
                     "Zadar payload needs bounded swift_version"},
        ManifestCase{"build_log_digest_upper_case",
                     [](Value& m) { m["inventory"]["toolchain"]["build_log_sha256"] = std::string(64, 'A'); },
                     "Zadar build log digest missing"},
        ManifestCase{"model_extra_member", [](Value& m) { m["inventory"]["model"]["quantized"] = true; },
                     MODEL_MISMATCH},
        ManifestCase{"model_embedded", [](Value& m) { m["inventory"]["model"]["embedded"] = true; }, MODEL_MISMATCH},
        ManifestCase{"model_embedded_as_number", [](Value& m) { m["inventory"]["model"]["embedded"] = 0; },
                     MODEL_MISMATCH},
        ManifestCase{"files_empty", [](Value& m) { m["inventory"]["files"] = Value::array(); },
                     "Zadar file inventory missing or oversized"},
        ManifestCase{"files_4097",
                     [](Value& m) {
                         // Short rows keep the manifest below its byte limit; the count is checked first.
                         m["inventory"]["files"] = Value::array();
                         for (int i = 0; i < 4097; ++i) m["inventory"]["files"].push_back({{"path", "p"}});
                     },
                     "Zadar file inventory missing or oversized"},
        ManifestCase{"entry_extra_key", [](Value& m) { entry(m, SERVER)["mode"] = 493; }, UNKNOWN_FIELDS},
        ManifestCase{"entry_sha256_not_text", [](Value& m) { entry(m, SERVER)["sha256"] = 7; },
                     "Zadar payload needs bounded sha256"},
        ManifestCase{"entry_path_control", [](Value& m) { entry(m, SERVER)["path"] = SERVER + "\t"; },
                     "Zadar payload needs bounded path"},
        renamed("entry_receipt_path", std::string(RECEIPT_PATH), INVALID_PATH),
        renamed("entry_outside_zadar", "Contents/Resources/Other/file.txt", INVALID_PATH),
        renamed("entry_leading_slash", "/" + NOTICES + "swift-asn1-NOTICE.txt", INVALID_PATH),
        renamed("entry_dot_dot", NOTICES + "../TurboBrackwingNotices/swift-asn1-NOTICE.txt", INVALID_PATH),
        renamed("entry_backslash", NOTICES + "Dependencies\\swift-asn1-NOTICE.txt", INVALID_PATH),
        renamed("entry_prefix_of_a_root", "Contents/Resources/TurboBrackwingExtra/file.txt", INVALID_PATH),
        renamed("entry_fourth_helper", SERVER + "Debug", UNRECOGNIZED),
        renamed("entry_unknown_resource_bundle", std::string(RESOURCE_DIRECTORY) + "/Other.bundle/file", UNRECOGNIZED),
        renamed("entry_resource_bundle_prefix",
                std::string(RESOURCE_DIRECTORY) + "/swift-nio_NIOPosix.bundleX/Contents/file", UNRECOGNIZED),
        renamed("entry_beside_resource_bundles", std::string(RESOURCE_DIRECTORY) + "/loose.txt", UNRECOGNIZED),
        ManifestCase{"digests_differ_unsigned", [](Value& m) { entry(m, SERVER)["sha256"] = SOME_DIGEST; },
                     DIGEST_CHANGED},
        ManifestCase{"digest_zero",
                     [](Value& m) {
                         entry(m, SERVER)["sha256"] = std::string(64, '0');
                         entry(m, SERVER)["input_sha256"] = std::string(64, '0');
                     },
                     DIGEST_CHANGED},
        ManifestCase{"duplicate_path", [](Value& m) { m["inventory"]["files"].push_back(entry(m, SERVER)); },
                     "Duplicate Zadar payload path"},
        ManifestCase{"missing_helper", [](Value& m) { remove_entry(m, SERVER); },
                     "Zadar executable inventory is incomplete"},
        ManifestCase{"missing_catalog_files",
                     [](Value& m) {
                         // Two catalog rows are removed, but the message names only the tokenizer
                         // config. The reader reports one missing file rather than listing every
                         // one.
                         remove_entry(m, HUB + "Contents/Resources/t5_tokenizer_config.json");
                         remove_entry(m, NOTICES + "THIRD_PARTY_NOTICES.md");
                     },
                     "Missing or changed original Zadar resource or license: " + HUB +
                         "Contents/Resources/t5_tokenizer_config.json"},
        ManifestCase{"changed_catalog_digest",
                     [](Value& m) {
                         // Both digests are changed together so the unsigned rule that they agree
                         // still holds. Only the catalog pin then refuses the row.
                         entry(m, NOTICES + "THIRD_PARTY_NOTICES.md")["sha256"] = SOME_DIGEST;
                         entry(m, NOTICES + "THIRD_PARTY_NOTICES.md")["input_sha256"] = SOME_DIGEST;
                     },
                     "Missing or changed original Zadar resource or license: " + NOTICES + "THIRD_PARTY_NOTICES.md"},
        ManifestCase{"extra_notice", [](Value& m) { add_entry(m, NOTICES + "EXTRA.txt", SOME_DIGEST); },
                     "Zadar inventory has additional unqualified files"}),
    [](const auto& info) { return info.param.label; });

// Cases that change the produced files rather than the manifest.
struct FileCase {
    std::string label;
    // The edit receives the producer mutably, so it can rewrite, move or re-permission files under
    // source_root as well as adjust the manifest.
    std::function<void(ZadarProducer& producer, Value& manifest)> edit;
    std::string message;
};

class ZadarFiles : public ZadarInput, public ::testing::WithParamInterface<FileCase> {};

TEST_P(ZadarFiles, AreRefused) {
    // The manifest edit runs inside read_edited, so any digest a case rewrites is part of the
    // manifest that is actually read.
    EXPECT_EQ(failure(read_edited([&](Value& manifest) { GetParam().edit(producer, manifest); })), GetParam().message);
}

const std::string KIND_OR_MODE = "Zadar payload code/data or executable mode mismatch";
const std::string LICENSE = NOTICES + "TurboBrackwing-LICENSE.txt";

INSTANTIATE_TEST_SUITE_P(
    Table, ZadarFiles,
    ::testing::Values(
        FileCase{"changed_bytes",
                 [](ZadarProducer& p, Value&) { write_file(p.source_root + "/" + LICENSE, "other licence\n"); },
                 "Zadar payload size or digest mismatch"},
        FileCase{"data_file_executable",
                 [](ZadarProducer& p, Value&) { fs::permissions(p.source_root + "/" + LICENSE, fs::perms(0755)); },
                 KIND_OR_MODE},
        FileCase{"data_file_group_writable",
                 [](ZadarProducer& p, Value&) { fs::permissions(p.source_root + "/" + LICENSE, fs::perms(0664)); },
                 KIND_OR_MODE},
        FileCase{"helper_not_executable",
                 [](ZadarProducer& p, Value&) { fs::permissions(p.source_root + "/" + SERVER, fs::perms(0644)); },
                 KIND_OR_MODE},
        FileCase{"helper_not_macho",
                 [](ZadarProducer& p, Value& m) {
                     // The helper becomes a shell script that keeps mode 0755. Both digests are
                     // updated to its new bytes so the digest checks pass and only the
                     // executable-kind check refuses it.
                     write_file(p.source_root + "/" + SERVER, "#!/bin/sh\n", 0755);
                     entry(m, SERVER)["sha256"] = entry(m, SERVER)["input_sha256"] = sha256_of(p.source_root + "/" + SERVER);
                 },
                 KIND_OR_MODE},
        FileCase{"hard_linked_file",
                 [](ZadarProducer& p, Value&) { fs::create_hard_link(p.source_root + "/" + LICENSE, p.directory + "/copy"); },
                 "Zadar input must be an unaliased contained regular file"},
        FileCase{"linked_file",
                 [](ZadarProducer& p, Value&) {
                     // The licence moves outside source_root and a link takes its place. The bytes
                     // reached through the link are unchanged, yet traversing it is refused.
                     fs::rename(p.source_root + "/" + LICENSE, p.directory + "/licence");
                     fs::create_symlink(p.directory + "/licence", p.source_root + "/" + LICENSE);
                 },
                 "Zadar input traverses a symlink"},
        FileCase{"linked_directory",
                 [](ZadarProducer& p, Value&) {
                     // HUB ends in a slash, so the substr drops it. The directory link is then
                     // created at the bundle's own name rather than inside a directory.
                     const std::string bundle = p.source_root + "/" + HUB;
                     fs::rename(bundle, p.directory + "/hub");
                     fs::create_directory_symlink(p.directory + "/hub", bundle.substr(0, bundle.size() - 1));
                 },
                 "Zadar input traverses a symlink"},
        FileCase{"source_root_link",
                 [](ZadarProducer& p, Value& m) {
                     // Unlike regular(), which canonicalises a linked root, the manifest's
                     // source_root may not itself be a link, and gets the absolute-directory
                     // message.
                     fs::create_directory_symlink(p.source_root, p.directory + "/output-link");
                     m["source_root"] = p.directory + "/output-link";
                 },
                 "Zadar source root must be an absolute directory"}),
    [](const auto& info) { return info.param.label; });

TEST_F(ZadarInput, MissingFileIsAnIoErrorNamingIt) {
    // The error for a missing payload file uses the canonical root followed by the bundle-relative
    // path.
    fs::remove(produced(LICENSE));
    EXPECT_EQ(failure(Input::read(producer.reference())),
              fs::canonical(producer.source_root).string() + "/" + LICENSE + ": No such file or directory (os error 2)");
}

TEST_F(ZadarInput, TotalSizeIsBounded) {
    const Input input = *Input::read(producer.reference());
    std::uint64_t total = 0;
    // The sum of the actual file sizes is the exact limit. Passing it succeeds, and one byte less
    // must fail, so the bound is inclusive.
    for (const auto& [path, digests] : input.inventory.files) total += fs::file_size(produced(path));
    EXPECT_EQ(failure(input.inventory.verify_files(producer.source_root, total)), "succeeded");
    EXPECT_EQ(failure(input.inventory.verify_files(producer.source_root, total - 1)),
              "Zadar payload size or digest mismatch");
}

TEST_F(ZadarInput, SignedInventoriesMayChangeOnlyHelperDigests) {
    Value inventory = producer.inventory();
    for (Value& row : inventory["files"])
        if (row["path"] == SERVER) row["sha256"] = SOME_DIGEST;
    EXPECT_EQ(failure(Inventory::parse(inventory, true)), "succeeded");
    EXPECT_EQ(failure(Inventory::parse(inventory, false)), DIGEST_CHANGED);
    for (Value& row : inventory["files"])
        if (row["path"] == LICENSE) row["sha256"] = SOME_DIGEST;
    EXPECT_EQ(failure(Inventory::parse(inventory, true)), DIGEST_CHANGED);
}

TEST_F(ZadarInput, CatalogIsTheCallersChoice) {
    Catalog rows = catalog();
    // With the licence dropped from the supplied catalog, its inventory row no longer qualifies.
    // parse_with_catalog uses the caller's rows, not the built-in catalog.
    rows.erase(LICENSE);
    EXPECT_EQ(failure(Inventory::parse_with_catalog(producer.inventory(), false, rows)),
              "Zadar inventory has additional unqualified files");
}

// reserved matches whole path components. A sibling whose name merely starts with a reserved name,
// a shorter prefix, or the shared parent directory is not reserved.
TEST(ZadarPaths, ReservedMatchesWholeComponents) {
    EXPECT_TRUE(reserved(RECEIPT_PATH));
    EXPECT_TRUE(reserved("Contents/Resources/TurboBrackwingNotices"));
    EXPECT_TRUE(reserved("Contents/Resources/TurboBrackwingNotices/a.txt"));
    EXPECT_TRUE(reserved("Contents/Resources/TurboBrackwing/x"));
    EXPECT_TRUE(reserved("Contents/Helpers/TurboBrackwing/TurboBrackwingServer"));
    EXPECT_FALSE(reserved("Contents/Resources/TurboBrackwingNoticesOld/a.txt"));
    EXPECT_FALSE(reserved("Contents/Resources/TurboBrackwin"));
    EXPECT_FALSE(reserved("Contents/Resources/VeskTurboPayload.json.bak"));
    EXPECT_FALSE(reserved("Contents/Resources"));
    EXPECT_FALSE(reserved("Contents/Helpers/TurboBrackwingHelper"));
}

TEST(ZadarPaths, HelpersByPath) {
    // helper maps an exact bundle path to its row, including the helper's name and minimum system
    // version.
    const auto supervisor = helper("Contents/Helpers/TurboBrackwing/TurboBrackwingProcessSupervisor");
    ASSERT_TRUE(supervisor);
    EXPECT_EQ(supervisor->name, "TurboBrackwingProcessSupervisor");
    EXPECT_EQ(supervisor->minimum, "14.0");
    EXPECT_EQ(helper(SERVER)->minimum, "26.0");
    // The helper directory itself, a path below a helper, and an unknown name in that directory
    // all yield no helper.
    EXPECT_FALSE(helper("Contents/Helpers/TurboBrackwing"));
    EXPECT_FALSE(helper("Contents/Helpers/TurboBrackwing/TurboBrackwingServer/x"));
    EXPECT_FALSE(helper("Contents/Helpers/TurboBrackwing/Other"));
}

TEST(ZadarPaths, RegularFilesAreContainedAndUnaliased) {
    TempDir dir;
    write_file(dir / "root/a/file", "x");
    const std::string root = dir / "root";
    // On success regular returns the root joined with the relative path.
    EXPECT_EQ(*regular(root, "a/file"), root + "/a/file");
    // Paths containing a dot-dot, starting with a slash, or empty are refused before the disk is
    // touched.
    EXPECT_EQ(failure(regular(root, "a/../a/file")), "Invalid Zadar relative file");
    EXPECT_EQ(failure(regular(root, "/a/file")), "Invalid Zadar relative file");
    EXPECT_EQ(failure(regular(root, "")), "Invalid Zadar relative file");
    // A directory is refused because only regular files are accepted.
    EXPECT_EQ(failure(regular(root, "a")), "Zadar input must be an unaliased contained regular file");
    // A missing root and a missing file both surface as the OS error text naming the exact path
    // that failed.
    EXPECT_EQ(failure(regular(dir / "absent", "a/file")), dir / "absent" + ": No such file or directory (os error 2)");
    EXPECT_EQ(failure(regular(root, "a/absent")), root + "/a/absent: No such file or directory (os error 2)");
    // A root given through a link is canonicalised first; links below it are refused.
    fs::create_directory_symlink(root, dir / "root-link");
    EXPECT_EQ(*regular(dir / "root-link", "a/file"), root + "/a/file");
    // Here b is a link to a inside the root. Reaching file through b is refused even though it
    // resolves inside the same root.
    fs::create_directory_symlink(root + "/a", root + "/b");
    EXPECT_EQ(failure(regular(root, "b/file")), "Zadar input traverses a symlink");
}

TEST(ZadarPaths, AbsoluteReadsResolveOnlyTheParent) {
    TempDir dir;
    write_file(dir / "real/file", "bytes");
    fs::create_directory_symlink(dir / "real", dir / "linked");
    fs::create_symlink(dir / "real/file", dir / "real/file-link");
    // A link in a parent directory is resolved, so the read succeeds through linked. The second
    // argument is a byte limit, and a 5-byte file passes a limit of 5.
    EXPECT_EQ(*read_absolute(dir / "linked/file", 5), "bytes");
    // A link as the final component is not followed, and it fails with the OS's link-loop error
    // text.
    EXPECT_EQ(failure(read_absolute(dir / "real/file-link", 5)), dir / "real/file-link: Too many levels of symbolic links (os error 40)");
    EXPECT_EQ(failure(read_absolute("real/file", 5)), "Zadar file must have an absolute path");
    // The root has no parent to resolve, and a path ending in dot-dot has no file name to open.
    // Each case gets its own message.
    EXPECT_EQ(failure(read_absolute("/", 5)), "Zadar input parent missing");
    EXPECT_EQ(failure(read_absolute(dir / "real/..", 5)), "Zadar input name missing");
    // One byte over the limit fails with the same message used for links and non-regular files.
    EXPECT_EQ(failure(read_absolute(dir / "real/file", 4)), "Zadar file must be a bounded single-link regular file");
}

TEST(ZadarText, BoundsAndDigests) {
    const Value object = {{"name", "abc"}, {"empty", ""}, {"number", 3}};
    // text returns a string member whose length is between one and the given maximum.
    EXPECT_EQ(*text(object, "name", 3), "abc");
    EXPECT_EQ(failure(text(object, "name", 2)), "Zadar payload needs bounded name");
    // Empty strings, non-strings and absent keys all fail with one message naming the key.
    EXPECT_EQ(failure(text(object, "empty", 2)), "Zadar payload needs bounded empty");
    EXPECT_EQ(failure(text(object, "number", 2)), "Zadar payload needs bounded number");
    EXPECT_EQ(failure(text(object, "absent", 2)), "Zadar payload needs bounded absent");
    EXPECT_TRUE(digest(bytes_digest("x")));
    EXPECT_FALSE(digest(std::string(64, '0')));
    // digest accepts only a 64-character lowercase hex string. Being one character short, using
    // upper case, or containing a non-hex letter each fails.
    EXPECT_FALSE(digest(std::string(63, 'a')));
    EXPECT_FALSE(digest(std::string(64, 'A')));
    EXPECT_FALSE(digest(std::string(63, 'a') + "g"));
}

}  // namespace
}  // namespace package::macos::turbo_payload
