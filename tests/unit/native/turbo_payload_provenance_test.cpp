/*
 * Proves that a generated Zadar producer is tied to its pinned sources. Input::read loads the
 * producer's reference, and verify_inputs then checks git cleanliness, the pinned revision, the
 * source bytes, the build log and the produced files. Each test changes one thing and expects one
 * exact error text. The ZadarHelpers table overwrites one helper with a Mach-O fixture. It
 * requires verify_binaries to give the same verdict through a StandInHost and through an
 * installer::RuntimeHost reader, so both ways of reading Mach-O must agree.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "packaging/macos/install/installer_host.hpp"
#include "packaging/macos/native/turbo_payload/input.hpp"
#include "tests/support/macho_fixtures.hpp"
#include "tests/support/stand_in_host.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/vesk_checkout.hpp"
#include "tests/support/zadar_producer.hpp"

namespace package::macos::turbo_payload {
namespace {

namespace fs = std::filesystem;
using package::testing::macho_fixture;
using package::testing::read_file;
using package::testing::StandInHost;
using package::testing::StandInPath;
using package::testing::TempDir;
using package::testing::write_file;

// Turns a Status into one comparable string: "succeeded" on success, otherwise the error text, so
// each test can assert one exact message.
std::string failure(const Status& status) { return status ? "succeeded" : status.error().text(); }

// Fails the test when the command exits nonzero. An ASSERT inside a void helper only returns from
// the helper, so the calling test keeps running.
void shell(const std::string& command) { ASSERT_EQ(std::system(command.c_str()), 0) << command; }

// Members are built in declaration order, so dir exists before producer is generated inside it,
// and every test starts from a fresh producer.
class ZadarProvenance : public ::testing::Test {
protected:
    StandInPath path;
    StandInHost host;
    TempDir dir;
    package::testing::ZadarProducer producer = package::testing::make_zadar_producer(dir.path());

    // Reads the reference again on every call, so edits made since the fixture was built are seen.
    // A read failure's text takes the place of the verification result.
    std::string verify() {
        auto input = Input::read(producer.reference());
        if (!input) return input.error().text();
        return failure(input->verify_inputs(host));
    }
    // Prefix that runs git in the given checkout. The path is single-quoted for the shell, so it
    // must not itself contain a single quote.
    std::string git(const std::string& checkout) { return "git -C '" + checkout + "' "; }
};

TEST_F(ZadarProvenance, GeneratedProducerIsProved) { EXPECT_EQ(verify(), "succeeded"); }

// A file git does not track lies outside the proof and must not make the producer dirty.
TEST_F(ZadarProvenance, UntrackedFilesDoNotMatter) {
    write_file(producer.native_source + "/notes.txt", "scratch");
    EXPECT_EQ(verify(), "succeeded");
}

// An unstaged edit to a tracked file and a newly staged file both count as dirty. The first edit
// is undone with checkout so the second case is judged on its own.
TEST_F(ZadarProvenance, TrackedChangesAreDirty) {
    write_file(producer.helper_source + "/Package.swift", "// changed\n");
    EXPECT_EQ(verify(), "Zadar producer tracked source is dirty");
    shell(git(producer.helper_source) + "checkout -q -- Package.swift");
    write_file(producer.native_source + "/staged.txt", "new");
    shell(git(producer.native_source) + "add staged.txt");
    EXPECT_EQ(verify(), "Zadar producer tracked source is dirty");
}

// Committing keeps the tree clean but moves HEAD past the pinned revision, so only the revision
// check can refuse it.
TEST_F(ZadarProvenance, ACheckoutAheadOfThePinIsRefused) {
    write_file(producer.native_source + "/later.txt", "later");
    package::testing::commit_all(producer.native_source, "Later work");
    EXPECT_EQ(verify(), "Zadar producer source revision differs from exact input");
}

TEST_F(ZadarProvenance, PinnedSourceBytesAreProved) {
    // Git is told to look away, so only the byte comparison can notice.
    const std::string script = "QuorvainApp/Scripts/build_turbo_brackwing_helpers.sh";
    shell(git(producer.native_source) + "update-index --assume-unchanged " + script);
    write_file(producer.native_source + "/" + script, "#!/bin/sh\necho other\n");
    EXPECT_EQ(verify(), "Zadar producer source input bytes differ from pinned contract");
}

// Appending to the log breaks its match with the receipt. A log of 16,777,217 bytes, one past 16
// MiB, gets the file-shape error instead of the receipt mismatch.
TEST_F(ZadarProvenance, BuildLogIsProved) {
    write_file(producer.build_log, read_file(producer.build_log) + "patched\n");
    EXPECT_EQ(verify(), "Zadar build log differs from producer receipt");
    write_file(producer.build_log, std::string(16'777'217, 'l'));
    EXPECT_EQ(verify(), "Zadar file must be a bounded single-link regular file");
}

// The input is read before the notices file changes, so verify_inputs must hash the produced files
// again rather than rely on what read saw.
TEST_F(ZadarProvenance, ProducedFilesAreReadAgain) {
    auto input = Input::read(producer.reference());
    ASSERT_TRUE(input) << input.error().text();
    write_file(producer.source_root + "/" + std::string(NOTICES_DIRECTORY) + "/THIRD_PARTY_NOTICES.md", "changed");
    EXPECT_EQ(failure(input->verify_inputs(host)), "Zadar payload size or digest mismatch");
}

// One helper row: label names the test, arguments go to macho_fixture and message is the expected
// result text.
struct HelperCase {
    std::string label;
    std::string helper;  // the name replaced
    std::vector<std::string> arguments;
    std::string message;
};

class ZadarHelpers : public ::testing::TestWithParam<HelperCase> {
protected:
    StandInPath path;
    TempDir dir;
};

TEST_P(ZadarHelpers, AreProvedOnEveryHost) {
    const HelperCase& c = GetParam();
    const package::testing::ZadarProducer producer = package::testing::make_zadar_producer(dir.path());
    const std::string helpers = producer.source_root + "/" + std::string(HELPER_DIRECTORY);
    // The fixture is written with mode 0755, so only its Mach-O content differs from the produced
    // helper.
    if (!c.helper.empty()) write_file(helpers + "/" + c.helper, read_file(macho_fixture(c.arguments)), 0755);
    // This row also places the linked library beside the helper, so the library exists on disk and
    // the refusal must come from it being undeclared.
    if (c.label == "loads_a_payload_library") {
        const std::string library =
            macho_fixture({"--arch", "arm64", "--kind", "dylib", "--install-name", "@executable_path/libTurbo.dylib"});
        write_file(helpers + "/libTurbo.dylib", read_file(library), 0644);
    }
    // Both hosts read the same tree, and the streamed label shows which one disagreed with the
    // table.
    StandInHost tools;
    SystemHost system;
    installer::RuntimeHost reader(system);
    EXPECT_EQ(failure(verify_binaries(tools, producer.source_root)), c.message) << "tools";
    EXPECT_EQ(failure(verify_binaries(reader, producer.source_root)), c.message) << "in-process reader";
}

// Shared text for the deployment rows. The supervisor row uses 26.0, which passes for the other
// helpers, so the supervisor is held to a different minimum.
const std::string MINIMUM = "Zadar helper deployment platform or minimum mismatch";

// Each row runs as its own test, named by its label.
INSTANTIATE_TEST_SUITE_P(
    Table, ZadarHelpers,
    ::testing::Values(
        HelperCase{"as_produced", "", {}, "succeeded"},
        HelperCase{"universal", "TurboBrackwingRepack", {"--arch", "arm64", "--arch", "x86_64", "--minos", "26.0"},
                   "Mach-O slices differ from the explicit architecture scope"},
        HelperCase{"intel_only", "TurboBrackwingServer", {"--arch", "x86_64", "--minos", "26.0"},
                   "Mach-O slices differ from the explicit architecture scope"},
        HelperCase{"a_library", "TurboBrackwingServer", {"--arch", "arm64", "--minos", "26.0", "--kind", "dylib"},
                   "Zadar helper must be one executable Mach-O slice"},
        HelperCase{"newer_minimum", "TurboBrackwingServer", {"--arch", "arm64", "--minos", "26.1"}, MINIMUM},
        HelperCase{"older_minimum", "TurboBrackwingRepack", {"--arch", "arm64", "--minos", "14.0"}, MINIMUM},
        HelperCase{"supervisor_newer", "TurboBrackwingProcessSupervisor", {"--arch", "arm64", "--minos", "26.0"},
                   MINIMUM},
        HelperCase{"loads_a_payload_library", "TurboBrackwingServer",
                   {"--arch", "arm64", "--minos", "26.0", "--dylib", "@executable_path/libTurbo.dylib"},
                   "Zadar helper loads undeclared non-system runtime code"}),
    [](const auto& info) { return info.param.label; });

// A helper moved away and replaced by a symlink to the same bytes must still be refused, because
// the path now passes through a link.
TEST(ZadarHelperFiles, MustBeContainedRegularFiles) {
    StandInPath path;
    TempDir dir;
    const package::testing::ZadarProducer producer = package::testing::make_zadar_producer(dir.path());
    const std::string server = producer.source_root + "/" + HELPERS[0].path();
    fs::rename(server, dir / "server");
    fs::create_symlink(dir / "server", server);
    StandInHost host;
    EXPECT_EQ(failure(verify_binaries(host, producer.source_root)), "Zadar input traverses a symlink");
}

}  // namespace
}  // namespace package::macos::turbo_payload
