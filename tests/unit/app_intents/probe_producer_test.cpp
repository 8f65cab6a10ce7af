/*
 * Tests of the probe producer's inputs: inventory names and references, evidence key counts per
 * stage, reserved resource paths, reading a pinned descriptor, and Input::prepare. Input::prepare
 * copies each proved input into a private directory under the work directory and records it in
 * Prepared. make_probe_producer builds a fixture producer in a temporary directory and can apply a
 * change to its descriptor first. ScriptedHost records each command that prepare asks it to run.
 * Later tests flip a byte in a prepared input and expect Prepared::verify to name its class, then
 * check binary_digest and write_new on plain files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "formats/digest.hpp"
#include "packaging/macos/app_intents/probe.hpp"
#include "tests/support/probe_producer.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/outcome.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::app_intents_payload::probe {
namespace {

using package::testing::outcome;

using package::testing::make_probe_producer;
using package::testing::ProbeProducer;
using package::testing::ScriptedHost;
using package::testing::TempDir;
using package::testing::write_file;

// TRY returns a read error from this function, so a refused descriptor appears as the prepare
// outcome. The default host is archive_lipo(), and the only command the first-stage run records is
// lipo -archs on the archive.
Result<Prepared> prepare(const ProbeProducer& producer, const std::string& work, ScriptedHost host = package::testing::archive_lipo()) {
    const Input input = TRY(Input::read(producer.reference));
    return input.prepare(host, work);
}

// Uses lstat, so a symlink's own mode is reported rather than its target's. Masks with 07777 to
// keep the permission, setuid, setgid and sticky bits. A failed lstat counts as a test failure.
unsigned mode(const std::string& path) {
    struct stat status {};
    EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
    return status.st_mode & 07777;
}

// Inventory names are matched case-sensitively. A reference needs descriptor_path and
// descriptor_sha256. inventory may be absent or name new_chat_open_probe, but naming
// new_chat_probe is refused as a change. An unknown name, a non-text value or an extra member each
// fail with their own message.
TEST(ProbeInventory, ParsesExactNamesAndReadsReferences) {
    EXPECT_EQ(inventory::parse("native_intents_probe").value(), Inventory::native_intents_probe);
    EXPECT_EQ(outcome(inventory::parse("Native_intents_probe")), "Unknown App Intents probe inventory");
    struct Case {
        Value reference;
        std::string expected;
    } cases[] = {
        {{{"descriptor_path", "/d"}, {"descriptor_sha256", "s"}}, "success"},
        {{{"descriptor_path", "/d"}, {"descriptor_sha256", "s"}, {"inventory", "new_chat_open_probe"}}, "success"},
        {{{"descriptor_path", "/d"}, {"descriptor_sha256", "s"}, {"inventory", "new_chat_probe"}}, "App Intents reference inventory changed"},
        {{{"descriptor_path", "/d"}, {"descriptor_sha256", "s"}, {"inventory", "later_probe"}}, "Unknown App Intents probe inventory"},
        {{{"descriptor_path", "/d"}, {"descriptor_sha256", "s"}, {"inventory", 1}}, "App Intents field must contain bounded text"},
        {{{"descriptor_path", "/d"}, {"descriptor_sha256", "s"}, {"extra", 1}}, "App Intents record has missing or unknown fields"},
        {{{"descriptor_path", "/d"}, {"inventory", "native_intents_probe"}}, "App Intents record has missing or unknown fields"},
        {Value::array(), "App Intents record must be an object"},
    };
    // Dumps the reference on failure, because the rows have no names.
    for (const auto& c : cases) EXPECT_EQ(outcome(inventory::reference(c.reference)), c.expected) << c.reference.dump();
}

// The first stage has 13 evidence keys, the utilities stage 17 and native_intents_probe 26.
// prepare retains these plus eight more files.
TEST(ProbeInventory, EvidenceKeysGrowWithTheStage) {
    EXPECT_EQ(evidence_keys(Inventory::new_chat_probe).size(), 13u);
    EXPECT_EQ(evidence_keys(Inventory::new_chat_open_continue_utilities_probe).size(), 17u);
    EXPECT_EQ(evidence_keys(Inventory::native_intents_probe).size(), 26u);
}

// Paths are normalised before matching, so doubled slashes and "." segments still reach a reserved
// entry, and anything below Metadata.appintents is reserved. A name that only starts with
// Metadata.appintents, an unlisted strings file, and the parent directories are not reserved.
TEST(ProbeReserved, CoversTheDeclarationMetadataAndLocaleFiles) {
    for (std::string_view path : {"Contents/Resources/VeskNewChatProbe.json", "Contents/Resources/Metadata.appintents",
                                  "Contents/Resources/Metadata.appintents/x/y", "Contents//Resources/./en.lproj/AppShortcuts.strings",
                                  "Contents/Resources/es-419.lproj/Localizable.strings"})
        EXPECT_TRUE(reserved(path)) << path;
    for (std::string_view path : {"Contents/Resources/Metadata.appintentsx", "Contents/Resources/en.lproj/Other.strings",
                                  "Contents/Resources", "Contents/Resources/en.lproj"})
        EXPECT_FALSE(reserved(path)) << path;
}

// Each refused form gets the same message: an uppercase digest, a digest one character short, a
// digest that does not match, a relative path, or a path through a symlinked directory. Only a
// missing file reports its OS error instead.
TEST(ProbeInput, NeedsAnIndependentlyPinnedCanonicalDescriptor) {
    TempDir dir;
    const ProbeProducer producer = make_probe_producer(dir.path(), Inventory::new_chat_probe);
    std::filesystem::create_symlink(producer.directory, dir / "link");
    const std::string unpinned = "Zur Odoz producer needs an independently pinned canonical descriptor";
    const std::string sha = producer.reference["descriptor_sha256"];
    std::string upper = sha;
    for (char& c : upper) c = static_cast<char>(std::toupper(c));
    const auto with = [&](std::string path, std::string digest) {
        return outcome(Input::read(Value{{"descriptor_path", path}, {"descriptor_sha256", digest}}));
    };
    EXPECT_EQ(with(producer.descriptor, sha), "success");
    EXPECT_EQ(with(producer.descriptor, upper), unpinned);
    EXPECT_EQ(with(producer.descriptor, sha.substr(1)), unpinned);
    EXPECT_EQ(with(producer.descriptor, std::string(64, '0')), unpinned);
    EXPECT_EQ(with("producer/descriptor.json", sha), unpinned);
    EXPECT_EQ(with(dir / "link/descriptor.json", sha), unpinned);
    EXPECT_EQ(with(dir / "absent.json", sha), dir / "absent.json" + ": No such file or directory (os error 2)");
}

// For the first stage, 21 files are retained in order: input-0 to input-16, the archive, input-18,
// the static metadata and input-20. The named files take the slots 17 and 19 in the numbering.
TEST(ProbePrepare, RetainsEveryProvedInputUnderItsName) {
    TempDir dir;
    const ProbeProducer producer = make_probe_producer(dir / "", Inventory::new_chat_probe);
    std::filesystem::create_directory(dir / "work");
    ScriptedHost host = package::testing::archive_lipo();
    const Input input = Input::read(producer.reference).value();
    auto prepared = input.prepare(host, dir / "work");
    ASSERT_TRUE(prepared) << outcome(prepared);
    // Exactly one host command runs, lipo -archs on the archive in the producer's directory.
    EXPECT_EQ(host.commands(), (std::vector<std::string>{"/usr/bin/lipo -archs " + producer.directory + "/libVeskIntentsBridge.a"}));
    const std::string inputs = dir / "work/new-chat-intents-inputs";
    EXPECT_EQ(prepared->inputs, inputs);
    // The inputs directory has mode 0700. Each retained file has mode 0600 and holds exactly the
    // bytes recorded next to it in retained.
    EXPECT_EQ(mode(inputs), 0700u);
    std::vector<std::string> names;
    for (const auto& [path, bytes] : prepared->retained) {
        names.push_back(std::filesystem::path(path).filename());
        EXPECT_EQ(mode(path), 0600u) << path;
        EXPECT_EQ(package::testing::read_file(path), bytes);
    }
    std::vector<std::string> expected;
    for (int i = 0; i <= 16; ++i) expected.push_back("input-" + std::to_string(i));
    expected.insert(expected.end(), {"libVeskIntentsBridge.a", "input-18", "static-extract.actionsdata", "input-20"});
    EXPECT_EQ(names, expected);
    EXPECT_EQ(prepared->archive, inputs + "/libVeskIntentsBridge.a");
    EXPECT_EQ(prepared->static_metadata, inputs + "/static-extract.actionsdata");
    // The linker, SDK root and extractor are recorded at their producer paths, not at paths in the
    // inputs directory.
    EXPECT_EQ(prepared->linker, producer.linker);
    EXPECT_EQ(prepared->sdk_root, producer.sdk);
    EXPECT_EQ(prepared->extractor.path, producer.extractor);
    ASSERT_EQ(prepared->resources.size(), 4u);
    // Resources keep their relative locale path. Entry 1 is en.lproj/AppShortcuts.strings, with
    // the producer's bytes.
    EXPECT_EQ(prepared->resources[1].first, "en.lproj/AppShortcuts.strings");
    EXPECT_EQ(prepared->resources[1].second, package::testing::read_file(producer.directory + "/en.lproj/AppShortcuts.strings"));
    EXPECT_TRUE(prepared->verify());
}

// Casts each index below INVENTORY_COUNT to Inventory to cover every stage. Each stage retains its
// evidence keys plus eight files.
TEST(ProbePrepare, EveryStageOfTheFixtureProducerQualifies) {
    for (std::size_t i = 0; i < INVENTORY_COUNT; ++i) {
        TempDir dir;
        const auto inventory = static_cast<Inventory>(i);
        const ProbeProducer producer = make_probe_producer(dir.path(), inventory);
        auto prepared = prepare(producer, dir.path());
        ASSERT_TRUE(prepared) << name(inventory) << ": " << outcome(prepared);
        EXPECT_EQ(prepared->retained.size(), evidence_keys(inventory).size() + 8) << name(inventory);
    }
}

// Each case changes one file and expects verify to name its class: retained evidence or archive
// copies, the extractor and SDK settings checked again at their source, or the linker.
TEST(ProbePrepare, VerifyCatchesAChangeInEachClassOfInput) {
    struct Case {
        std::string name;
        std::function<std::string(const ProbeProducer&, const Prepared&)> target;
        std::string expected;
    } cases[] = {
        {"retained evidence", [](const ProbeProducer&, const Prepared& p) { return p.retained[0].first; }, "Retained Zur Odoz build input changed"},
        {"retained archive", [](const ProbeProducer&, const Prepared& p) { return p.archive; }, "Retained Zur Odoz build input changed"},
        {"extractor", [](const ProbeProducer& producer, const Prepared&) { return producer.extractor; }, "App Intents input changed during verification"},
        {"sdk settings", [](const ProbeProducer& producer, const Prepared&) { return producer.sdk + "/SDKSettings.plist"; }, "App Intents input changed during verification"},
        {"linker", [](const ProbeProducer& producer, const Prepared&) { return producer.linker; }, "Zur Odoz compiler changed during packaging"},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const ProbeProducer producer = make_probe_producer(dir.path(), Inventory::new_chat_open_probe);
        auto prepared = prepare(producer, dir.path());
        ASSERT_TRUE(prepared) << outcome(prepared);
        const std::string path = c.target(producer, *prepared);
        std::string bytes = package::testing::read_file(path);
        // Flipping the low bit of the last byte keeps the size the same, so only a content check
        // can detect the change.
        bytes.back() ^= 1;
        // The file's current mode is passed back, so the content is the only thing that changes.
        write_file(path, bytes, mode(path));
        EXPECT_EQ(outcome(prepared->verify()), c.expected) << c.name;
    }
}

using Change = std::function<void(Value&)>;

// One descriptor case. change edits the producer's descriptor before prepare runs, and expected is
// the whole outcome text.
struct DescriptorCase {
    std::string name;
    Inventory inventory;
    Change change;
    std::string expected;
};

void PrintTo(const DescriptorCase& c, std::ostream* out) { *out << c.name; }

class ProbeDescriptor : public ::testing::TestWithParam<DescriptorCase> {};

TEST_P(ProbeDescriptor, IsTheExactQualifiedProducer) {
    const auto& c = GetParam();
    TempDir dir;
    const ProbeProducer producer = make_probe_producer(dir.path(), c.inventory, c.change);
    EXPECT_EQ(outcome(prepare(producer, dir.path())), c.expected);
    // A refused producer must leave no inputs directory behind, so preparation fails before
    // anything is copied.
    if (c.expected != "success") {
        EXPECT_FALSE(std::filesystem::exists(dir / "new-chat-intents-inputs")) << c.name;
    }
}

// A copy of the extractor under another name, its digest kept right.
std::string renamed_extractor(const Value& d, const std::string& name) {
    const std::filesystem::path original = d["extractor"]["path"].get<std::string>();
    const std::string copy = (original.parent_path() / name).string();
    // The copy keeps the original bytes and gets mode 0755, so only its name differs from the
    // pinned extractor.
    write_file(copy, package::testing::read_file(original), 0755);
    return copy;
}

// The extractor reached through a link to its toolchain directory.
std::string linked_extractor(const Value& d) {
    const std::filesystem::path original = d["extractor"]["path"].get<std::string>();
    const auto link = original.parent_path().parent_path() / "linked-bin";
    // The link sits beside the toolchain's bin directory, so the returned path reaches the
    // unchanged extractor through one symlinked directory.
    std::filesystem::create_directory_symlink(original.parent_path(), link);
    return (link / original.filename()).string();
}

// Messages shared by several descriptor cases, compared as whole strings.
const std::string STAGE = "App Intents probe requires its exact arm64 static-producer stage";
const std::string FIELDS = "App Intents record has missing or unknown fields";
const std::string EXTRACTOR = "Zur Odoz extractor is not the pinned Apple tool";
constexpr auto FIRST = Inventory::new_chat_probe;
constexpr auto OPEN = Inventory::new_chat_open_probe;

// Setting schema_version to 1 on a later stage, to 2 on the first stage, or to the float 1.0 is
// refused as the wrong stage. An inventory member on the first stage is an unknown field.
// Extractor name case, version and digest are each checked. Linker and SDK digests have their own
// messages. Evidence and resources must be objects, and swapping the two Localizable entries is
// refused.
INSTANTIATE_TEST_SUITE_P(
    Rules, ProbeDescriptor,
    ::testing::Values(
        DescriptorCase{"SchemaOneUnderAnInventory", OPEN, [](Value& d) { d["schema_version"] = 1; }, STAGE},
        DescriptorCase{"SchemaTwoWithoutAnInventory", FIRST, [](Value& d) { d["schema_version"] = 2; }, STAGE},
        DescriptorCase{"SchemaAsFloat", FIRST, [](Value& d) { d["schema_version"] = 1.0; }, STAGE},
        DescriptorCase{"InventoryOnTheFirstStage", FIRST, [](Value& d) { d["inventory"] = "new_chat_probe"; }, FIELDS},
        DescriptorCase{"InventoryMissing", OPEN, [](Value& d) { d.erase("inventory"); }, "Static producer inventory differs from its reference"},
        DescriptorCase{"InventoryOther", OPEN, [](Value& d) { d["inventory"] = "native_intents_probe"; }, "Static producer inventory differs from its reference"},
        DescriptorCase{"MemberMissing", FIRST, [](Value& d) { d.erase("abi_header"); }, FIELDS},
        DescriptorCase{"MemberExtra", FIRST, [](Value& d) { d["notes"] = "x"; }, FIELDS},
        DescriptorCase{"OtherArchitecture", FIRST, [](Value& d) { d["architecture"] = "x86_64"; }, STAGE},
        DescriptorCase{"DirtySource", FIRST, [](Value& d) { d["external_source"]["clean"] = false; }, "App Intents source differs from its approved clean source"},
        DescriptorCase{"OtherArchive", FIRST, [](Value& d) { d["archive"] = d["abi_header"]; },
                       "Zur Odoz producer differs from its qualified source, archive, ABI or Apple metadata"},
        DescriptorCase{"ExtractorNameCase", FIRST, [](Value& d) { d["extractor"]["path"] = renamed_extractor(d, "AppIntentsMetadataProcessor"); }, EXTRACTOR},
        DescriptorCase{"ExtractorThroughLink", FIRST, [](Value& d) { d["extractor"]["path"] = linked_extractor(d); }, "Cannot open App Intents input parent: Not a directory (os error 20)"},
        DescriptorCase{"ExtractorVersion", FIRST, [](Value& d) { d["extractor"]["version"] = "27A267"; }, EXTRACTOR},
        DescriptorCase{"ExtractorDigest", FIRST, [](Value& d) { d["extractor"]["sha256"] = std::string(64, 'a'); }, EXTRACTOR},
        DescriptorCase{"ExtractorExtraMember", FIRST, [](Value& d) { d["extractor"]["flags"] = "x"; }, FIELDS},
        DescriptorCase{"LinkerDigest", FIRST, [](Value& d) { d["extractor"]["linker_sha256"] = std::string(64, 'a'); }, "Zur Odoz linker differs from its pinned Apple toolchain"},
        DescriptorCase{"LinkerDigestZero", FIRST, [](Value& d) { d["extractor"]["linker_sha256"] = std::string(64, '0'); }, "Zur Odoz linker differs from its pinned Apple toolchain"},
        DescriptorCase{"SdkDigest", FIRST, [](Value& d) { d["extractor"]["sdk_settings_sha256"] = std::string(64, 'a'); }, "Zur Odoz probe requires the qualified macOS SDK"},
        DescriptorCase{"EvidenceNotAnObject", FIRST, [](Value& d) { d["evidence"] = Value::array(); }, "Zur Odoz compiler evidence is missing"},
        DescriptorCase{"EvidenceKeyMissing", OPEN, [](Value& d) { d["evidence"].erase("compiler_strings_open"); }, FIELDS},
        DescriptorCase{"ResourcesNotAnObject", FIRST, [](Value& d) { d["resources"] = "x"; }, "Zur Odoz resources are missing"},
        DescriptorCase{"LocaleSwapped", FIRST,
                       [](Value& d) { std::swap(d["resources"]["en.lproj/Localizable.strings"], d["resources"]["es-419.lproj/Localizable.strings"]); },
                       "Zur Odoz locale exceeds its bounded resource contract"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace package::macos::app_intents_payload::probe

namespace package::macos::app_intents_payload::probe {
namespace {

// An inputs directory that already exists fails with EEXIST, and the directory is still empty
// afterwards.
TEST(ProbePrepare, AnExistingRetainedInputsDirectoryFailsBeforeAnyFileIsWritten) {
    TempDir dir;
    const ProbeProducer producer = make_probe_producer(dir.path(), Inventory::new_chat_probe);
    std::filesystem::create_directory(dir / "new-chat-intents-inputs");
    EXPECT_EQ(outcome(prepare(producer, dir.path())), dir / "new-chat-intents-inputs" + ": File exists (os error 17)");
    EXPECT_TRUE(std::filesystem::is_empty(dir / "new-chat-intents-inputs"));
}

// binary_digest refuses an empty file, a file that has a second hard link, and a directory. A
// 200000-byte file is accepted and its digest matches the SHA-256 of its bytes.
TEST(ProbeFiles, BinaryDigestStreamsOnlyBoundedSingleLinkFiles) {
    TempDir dir;
    write_file(dir / "empty", "");
    write_file(dir / "linked", "abc");
    // The second hard link raises the link count of "linked" to 2, and that is why the file is
    // refused.
    ASSERT_EQ(::link((dir / "linked").c_str(), (dir / "second").c_str()), 0);
    const std::string big(200000, 'v');
    write_file(dir / "binary", big);
    const std::string refused = "Zur Odoz final binary is not a bounded regular file";
    EXPECT_EQ(outcome(binary_digest(dir / "empty")), refused);
    EXPECT_EQ(outcome(binary_digest(dir / "linked")), refused);
    EXPECT_EQ(outcome(binary_digest(dir.path())), refused);
    EXPECT_EQ(binary_digest(dir / "binary").value(), formats::digest::sha256_hex(big));
}

TEST(ProbeFiles, WriteNewCreatesOnlyNewPrivateFiles) {
    TempDir dir;
    // With the umask cleared, a 0600 result shows that write_new sets the mode itself. The old
    // mask is restored straight after so other tests keep it.
    const mode_t previous = ::umask(0);
    EXPECT_TRUE(write_new(dir / "new", "bytes"));
    ::umask(previous);
    EXPECT_EQ(mode(dir / "new"), 0600u);
    EXPECT_EQ(package::testing::read_file(dir / "new"), "bytes");
    // An existing file is refused with EEXIST and keeps its old contents.
    EXPECT_EQ(outcome(write_new(dir / "new", "other")), dir / "new" + ": File exists (os error 17)");
    EXPECT_EQ(package::testing::read_file(dir / "new"), "bytes");
    // A dangling symlink also counts as existing. It is not followed, so its target is never
    // created.
    std::filesystem::create_symlink(dir / "target", dir / "link");
    EXPECT_EQ(outcome(write_new(dir / "link", "other")), dir / "link" + ": File exists (os error 17)");
    EXPECT_FALSE(std::filesystem::exists(dir / "target"));
}

}  // namespace
}  // namespace package::macos::app_intents_payload::probe
