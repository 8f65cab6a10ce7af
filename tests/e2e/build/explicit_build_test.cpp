// The explicit arm64 and universal app builds and the universal installer executable, in the
// simulated Mac on the sample checkout.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "formats/digest.hpp"
#include "packaging/macos/app_intents/probe.hpp"
#include "packaging/macos/build/licenses.hpp"
#include "packaging/macos/build/universal.hpp"
#include "packaging/macos/build/universal_build.hpp"
#include "tests/support/ort_fixture.hpp"
#include "tests/support/outcome.hpp"
#include "tests/support/probe_producer.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/upstream_fixtures.hpp"
#include "tests/support/vesk_checkout.hpp"

namespace package::macos::universal {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testing::read_file;

// Drives the explicit application and installer builds in process inside the simulated Mac, on a
// fresh sample checkout with PATH reset to the simulated tools. The ExplicitBuild fixture owns one
// temp directory, the checkout inside it, the build settings and a SystemHost, and every test
// calls prepare before building. Faults are injected through VESK_SIMULATED_* environment
// variables, and each test checks the returned receipt or error text and which slice, assembly and
// destination directories remain. Receipt key lists are expected in alphabetical order because
// nlohmann::json keeps object keys sorted by default.
std::vector<std::string> keys_of(const Json& object) {
    std::vector<std::string> keys;
    for (const auto& item : object.items()) keys.push_back(item.key());
    return keys;
}

// One checkout and build directory in the simulated Mac, worked on in process.
class ExplicitBuild : public ::testing::Test {
protected:
    void prepare() {
        testing::publish_upstream(std::getenv("VESK_SIMULATED_ROOT"));
        testing::vesk_checkout(checkout_);
        fs::current_path(checkout_);
        // The stand-ins, not a developer's own toolchain.
        setenv("PATH", std::string(CLEAN_PATH).c_str(), 1);
        settings_.target = temp_ / "target";
        settings_.ort_input = testing::copy_ort_fixture(temp_ / "ort");
        // The crate license file must be in the target directory before any build; a failure here
        // stops the test.
        ASSERT_TRUE(write_crate_licenses(host_, checkout_, settings_.target));
    }

    // Only the arm64 build pins the architecture; a universal build leaves settings_.architecture
    // as it was. The null pointer means no probe is linked.
    Result<Json> build(bool universal) {
        if (!universal) settings_.architecture = Architecture::arm64;
        return build_application_with_probe(host_, checkout_, settings_, universal, nullptr);
    }

    // For example, aarch64-apple-darwin gives
    // <target>/replacement-slices/aarch64-apple-darwin/macos/debug/Vesk.app, the debug bundle of
    // that slice.
    std::string slice_bundle(std::string_view triple) const {
        return fmt::format("{}/replacement-slices/{}/macos/debug/Vesk.app", settings_.target, triple);
    }

    void expect_slices_retired() const {
        EXPECT_FALSE(fs::exists(slice_bundle("aarch64-apple-darwin")));
        EXPECT_FALSE(fs::exists(slice_bundle("x86_64-apple-darwin")));
        // The assembly directory is named by this process id, so it is the one this test's builds
        // would have used.
        EXPECT_FALSE(fs::exists(fmt::format("{}/universal-assembly-{}", settings_.target, getpid())));
    }

    std::string git(const std::string& arguments) const {
        // Output goes through a file in the temp directory and trailing newlines are dropped, so
        // rev-parse HEAD compares directly with a receipt's commit string.
        const std::string command = "git -C '" + checkout_ + "' " + arguments + " > '" + temp_.path() + "/git-out'";
        EXPECT_EQ(std::system(command.c_str()), 0);
        std::string out = read_file(temp_ / "git-out");
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return out;
    }

    testing::TempDir temp_;
    // Declared after temp_, so temp_ is already constructed when this path is formed from it.
    std::string checkout_ = temp_ / "vesk";
    BuildSettings settings_;
    SystemHost host_;
};

TEST_F(ExplicitBuild, AnArmBuildReturnsItsCandidateReceipt) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    prepare();
    auto result = build(false);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(keys_of(*result), (std::vector<std::string>{"scope", "slices"}));
    EXPECT_EQ((*result)["scope"], "arm64_candidate");
    ASSERT_EQ((*result)["slices"].size(), 1u);
    const Json& slice = (*result)["slices"][0];
    EXPECT_EQ(keys_of(slice),
              (std::vector<std::string>{"architecture", "executable_sha256", "ort_static_input", "provenance", "target"}));
    EXPECT_EQ(slice["architecture"], "arm64");
    EXPECT_EQ(slice["target"], "aarch64-apple-darwin");
    // The arm64 slice has no static ORT input; the universal test expects the raw receipt on the
    // x86_64 slice instead.
    EXPECT_TRUE(slice["ort_static_input"].is_null());
    EXPECT_EQ(slice["provenance"]["commit"], git("rev-parse HEAD"));
    // The receipt's digest must match the executable actually left in the destination bundle.
    EXPECT_EQ(slice["executable_sha256"],
              formats::digest::sha256_hex(read_file(settings_.destination() + "/Contents/MacOS/vesk")));
}

TEST_F(ExplicitBuild, AUniversalBuildAssemblesProvesAndRetiresItsSlices) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    prepare();
    auto result = build(true);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ(keys_of(*result),
              (std::vector<std::string>{"assembled_files", "native_intel_parity_verified", "scope", "slices"}));
    EXPECT_EQ((*result)["scope"], "universal_replacement");
    // A universal receipt adds assembled_files and the Intel parity flag to scope and slices.
    EXPECT_EQ((*result)["native_intel_parity_verified"], true);
    EXPECT_EQ(keys_of((*result)["assembled_files"]),
              (std::vector<std::string>{"Contents/Frameworks/libsentencepiece.0.dylib", "Contents/MacOS/vesk"}));
    ASSERT_EQ((*result)["slices"].size(), 2u);
    EXPECT_EQ((*result)["slices"][1]["architecture"], "x86_64");
    EXPECT_EQ((*result)["slices"][1]["ort_static_input"], ort_input::raw_receipt());
    EXPECT_EQ((*result)["assembled_files"]["Contents/MacOS/vesk"]["sha256"],
              formats::digest::sha256_hex(read_file(settings_.destination() + "/Contents/MacOS/vesk")));
    EXPECT_TRUE(verify_scope(host_, settings_.destination(), true));
    expect_slices_retired();
}

TEST_F(ExplicitBuild, AFailingIntelSliceIsReturnedAndTheArmSliceRetired) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    prepare();
    // Makes the simulated dx fail for the x86_64 target only, so the arm64 slice must still be
    // retired.
    setenv("VESK_SIMULATED_DX_FAIL", "x86_64-apple-darwin", 1);
    auto result = build(true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "dx: exit status: 101: error: linking with `cc` failed: exit status: 1\n");
    expect_slices_retired();
    // A failed build leaves no final bundle.
    EXPECT_FALSE(fs::exists(settings_.destination()));
}

TEST_F(ExplicitBuild, ASliceInUseFailsTheBuildAndTheFinalBundleGoes) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    prepare();
    // Marks the arm64 slice bundle as busy, so retiring it fails and that failure becomes the
    // build's error.
    setenv("VESK_SIMULATED_DX_BUSY", "aarch64-apple-darwin", 1);
    auto result = build(true);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), slice_bundle("aarch64-apple-darwin") +
                                         " is running or has open files; leave it in place until it is idle");
    EXPECT_FALSE(fs::exists(settings_.destination()));
    // The x86_64 slice is still retired although the busy arm64 one stays.
    EXPECT_FALSE(fs::exists(slice_bundle("x86_64-apple-darwin")));
}

TEST_F(ExplicitBuild, AFailedBuildAndAFailedRetirementAreJoined) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    prepare();
    setenv("VESK_SIMULATED_DX_BUSY", "aarch64-apple-darwin", 1);
    setenv("VESK_SIMULATED_DX_FAIL", "x86_64-apple-darwin", 1);
    auto result = build(true);
    ASSERT_FALSE(result);
    const std::string text = result.error().text();
    EXPECT_TRUE(text.starts_with("dx: exit status: 101: ")) << text;
    // With both faults, the build error comes first and the cleanup failure follows after "; slice
    // cleanup failed: ".
    EXPECT_TRUE(text.ends_with("; slice cleanup failed: " + slice_bundle("aarch64-apple-darwin") +
                               " is running or has open files; leave it in place until it is idle"))
        << text;
}

TEST_F(ExplicitBuild, ADirtyCheckoutIsRefusedBeforeAnyBuild) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    prepare();
    // One untracked file is enough to make the checkout dirty; the refusal comes before the slices
    // directory is created.
    testing::write_file(checkout_ + "/untracked", "x");
    EXPECT_EQ(build(true).error().text(), "Explicit replacement slices require clean source");
    EXPECT_FALSE(fs::exists(settings_.target + "/replacement-slices"));
}

// What someone with write access to the build directory plants there is refused or replaced, never
// written through, and a killed build's assembly directory does not block the next build.
TEST_F(ExplicitBuild, PlantedLinksAreRefusedOrReplacedAndALeftAssemblyGoes) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    prepare();
    const std::string elsewhere = temp_ / "elsewhere";
    fs::create_directories(elsewhere);
    const std::string refusal = " is not a real directory inside the build directory; move it aside first";
    // A directory symlink where the slices directory belongs is refused by its path, for both the
    // application and the installer build.
    fs::create_directory_symlink(elsewhere, settings_.target + "/replacement-slices");
    EXPECT_EQ(testing::outcome(build(true)), settings_.target + "/replacement-slices" + refusal);
    fs::create_directory_symlink(elsewhere, settings_.target + "/installer-slices");
    EXPECT_EQ(testing::outcome(build_installer(host_, checkout_, settings_.target, Scope::universal)),
              settings_.target + "/installer-slices" + refusal);
    // Nothing was written through either link.
    EXPECT_TRUE(fs::is_empty(elsewhere));
    // fs::remove deletes the link itself, not the directory it points at, so the next build can
    // make a real slices directory.
    fs::remove(settings_.target + "/replacement-slices");

    const std::string assembly = fmt::format("{}/universal-assembly-{}", settings_.target, getpid());
    // Leaves an assembly directory as a killed build with this process id would.
    fs::create_directories(assembly + "/merged-0");
    const std::string slice = settings_.target + "/replacement-slices/aarch64-apple-darwin";
    fs::create_directories(slice);
    testing::write_file(elsewhere + "/notes.txt", "mine");
    // A planted file link inside the arm64 slice points at a file outside the build directory.
    fs::create_symlink(elsewhere + "/notes.txt", slice + "/Rust-Crates.txt");
    setenv("VESK_SIMULATED_DX_FAIL", "aarch64-apple-darwin", 1);
    const auto failed = build(true);
    // Unset at once so later builds in this test are unaffected.
    unsetenv("VESK_SIMULATED_DX_FAIL");
    EXPECT_TRUE(testing::outcome(failed).starts_with("dx: exit status: 101: ")) << testing::outcome(failed);
    // Even with the arm64 compile failing, the outside file keeps its text and the link is
    // replaced by a real copy of the target's Rust-Crates.txt.
    EXPECT_EQ(read_file(elsewhere + "/notes.txt"), "mine");
    EXPECT_FALSE(fs::is_symlink(slice + "/Rust-Crates.txt"));
    EXPECT_EQ(read_file(slice + "/Rust-Crates.txt"), read_file(settings_.target + "/Rust-Crates.txt"));
    // The leftover assembly directory is gone after the failed build.
    EXPECT_FALSE(fs::exists(assembly));
}

// The bound release build force-loads the retained bridge archive, so the final executable
// carries the producer and its link map names every member.
TEST_F(ExplicitBuild, AnArmReleaseBuildLinksTheProbe) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    prepare();
    namespace probe = app_intents_payload::probe;
    // Prepares a probe for the new-chat-open inventory; its inputs directory later receives the
    // final link map.
    auto prepared = testing::prepared_probe(temp_ / "", probe::Inventory::new_chat_open_probe, host_);
    ASSERT_TRUE(prepared) << prepared.error().text();
    // Only an arm64 release build may link the probe; the debug test below is refused for lacking
    // release.
    settings_.release = true;
    settings_.architecture = Architecture::arm64;
    auto result = build_application_with_probe(host_, checkout_, settings_, false, &*prepared);
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_EQ((*result)["scope"], "arm64_candidate");
    const std::string map = read_file(prepared->inputs + "/final-link.map");
    // The map names force-loaded members as archive(member), so this entry shows the bridge's
    // OpenVeskIntent object was linked.
    EXPECT_NE(map.find(prepared->archive + "(OpenVeskIntent.swift.o)"), std::string::npos) << map;
    // Extracts the probe from the unsigned executable; its recorded binary digest must match the
    // file on disk.
    auto extraction = prepared->extract(host_, settings_.destination() + "/Contents/MacOS/vesk", "before-signing");
    ASSERT_TRUE(extraction) << extraction.error().text();
    EXPECT_EQ(extraction->object["binary_sha256"],
              formats::digest::sha256_hex(read_file(settings_.destination() + "/Contents/MacOS/vesk")));

    // A retained input changed while compiling is caught right after the compile.
    setenv("VESK_SIMULATED_DX_EDIT", prepared->archive.c_str(), 1);
    EXPECT_EQ(build_application_with_probe(host_, checkout_, settings_, false, &*prepared).error().text(),
              "Retained Zur Odoz build input changed");
    unsetenv("VESK_SIMULATED_DX_EDIT");
    EXPECT_FALSE(fs::exists(settings_.destination()));
}

TEST_F(ExplicitBuild, ADebugBuildCannotLinkTheProbe) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    prepare();
    namespace probe = app_intents_payload::probe;
    auto prepared = testing::prepared_probe(temp_ / "", probe::Inventory::new_chat_probe, host_);
    ASSERT_TRUE(prepared) << prepared.error().text();
    settings_.architecture = Architecture::arm64;
    // Release is left unset, so this is a debug build; it is refused before linking, as no link
    // map is written.
    EXPECT_EQ(build_application_with_probe(host_, checkout_, settings_, false, &*prepared).error().text(),
              "Zur Odoz archive can link only into the isolated arm64 release probe");
    EXPECT_FALSE(fs::exists(prepared->inputs + "/final-link.map"));
}

TEST(ExplicitBuildRefusal, AUniversalRequestWithAProbeFailsBeforeGit) {
    // No process runs: the host would fail any command.
    struct NoHost : Host {
        // Every command fails with a command error, so getting the probe refusal text instead
        // shows no process was started.
        Result<std::string> run(Invocation invocation) override {
            return std::unexpected(PackageError::command(invocation.program, "ran"));
        }
    } host;
    BuildSettings settings;
    const auto* probe = reinterpret_cast<const app_intents_payload::probe::Prepared*>(&settings);
    EXPECT_EQ(build_application_with_probe(host, "/nowhere", settings, true, probe).error().text(),
              "Zur Odoz probe cannot qualify a universal replacement");
}

// The installer executable.

class InstallerExecutable : public ExplicitBuild {
protected:
    // Named by process id, like the application's assembly directory.
    std::string assembly() const { return fmt::format("{}/installer-assembly-{}", settings_.target, getpid()); }
};

TEST_F(InstallerExecutable, TheUniversalFileRunsUnderEachArchitectureAndItsAssemblyGoesAfterUse) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    prepare();
    fs::create_directories(assembly() + "/stale");  // left by an earlier process with this id
    // The same binary answers --target-directory directly below, for comparison with the
    // installer's answer.
    setenv("VESK_SIMULATED_PACKAGE_BINARY", VESK_PACKAGE_BINARY, 1);
    {
        auto built = build_installer(host_, checkout_, settings_.target, Scope::universal);
        ASSERT_TRUE(built) << built.error().text();
        EXPECT_EQ(built->executable, assembly() + "/VeskInstaller");
        // The stale directory under this process's assembly name is cleared before assembling.
        EXPECT_FALSE(fs::exists(assembly() + "/stale"));
        EXPECT_TRUE(verify_installer_dependencies(built->executable, {Architecture::arm64, Architecture::x86_64}));
        const Json& receipt = built->receipt;
        EXPECT_EQ(keys_of(receipt),
                  (std::vector<std::string>{"architectures", "assembly", "slices", "source_commit", "source_tree"}));
        EXPECT_EQ(receipt["architectures"], Json::array({"arm64", "x86_64"}));
        EXPECT_EQ(receipt["source_commit"], git("rev-parse HEAD"));
        for (std::size_t i = 0; i < 2; ++i)
            EXPECT_EQ(receipt["assembly"]["slices"][i]["sha256"], receipt["slices"][i]["sha256"]);
        for (const char* architecture : {"-arm64", "-x86_64"}) {
            // arch -arm64 or -x86_64 runs the universal file under that architecture; dropping the
            // leading dash gives the name it reports, so -x86_64 becomes x86_64.
            auto answer = run(host_, "/usr/bin/arch", {architecture, built->executable, "--packager-provenance"});
            ASSERT_TRUE(answer) << answer.error().text();
            EXPECT_EQ(Json::parse(*answer)["architecture"], std::string(architecture).substr(1));
            // Everything else the installer is asked, the tool itself answers.
            auto directory = run(host_, "/usr/bin/arch", {architecture, built->executable, "--target-directory"});
            ASSERT_TRUE(directory) << directory.error().text();
            EXPECT_EQ(*directory, run(host_, VESK_PACKAGE_BINARY, {"--target-directory"}).value_or(""));
        }
    }
    EXPECT_FALSE(fs::exists(assembly()));
    auto again = build_installer(host_, checkout_, settings_.target, Scope::arm64);
    ASSERT_TRUE(again) << again.error().text();
    // For an arm64-only installer the receipt's assembly entry holds only a sha256 key.
    EXPECT_EQ(keys_of(again->receipt["assembly"]), std::vector<std::string>{"sha256"});
}

TEST_F(InstallerExecutable, ASourceChangeBetweenTheCompilesIsRefused) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    prepare();
    // The simulated cargo edits src/main.rs during compilation; the refusal must leave neither the
    // x86_64 installer slice nor the assembly directory.
    setenv("VESK_SIMULATED_CARGO_EDIT", (checkout_ + "/src/main.rs").c_str(), 1);
    EXPECT_EQ(build_installer(host_, checkout_, settings_.target, Scope::universal).error().text(),
              "Source changed during installer compilation");
    EXPECT_FALSE(fs::exists(settings_.target + "/installer-slices/x86_64-apple-darwin"));
    EXPECT_FALSE(fs::exists(assembly()));
}

TEST_F(InstallerExecutable, ADirtyCheckoutCompilesNothing) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    prepare();
    testing::write_file(checkout_ + "/untracked", "x");
    // The installer wants exact clean source and refuses before installer-slices is created.
    EXPECT_EQ(build_installer(host_, checkout_, settings_.target, Scope::universal).error().text(),
              "Installer compilation requires exact clean source");
    EXPECT_FALSE(fs::exists(settings_.target + "/installer-slices"));
}

}  // namespace
}  // namespace package::macos::universal
