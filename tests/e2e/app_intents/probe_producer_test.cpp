// The probe producer's qualification inside the simulated Mac, where lipo is its stand-in: it
// answers -archs for static archives from their members' Mach-O headers.
#include <gtest/gtest.h>

#include <filesystem>

#include "packaging/macos/app_intents/probe.hpp"
#include "packaging/macos/host.hpp"
#include "tests/support/probe_producer.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::app_intents_payload::probe {
namespace {

using package::testing::TempDir;

// An llvm-ar archive of one object compiled for `architecture`.
std::string archive(const TempDir& dir, const std::string& architecture) {
    // Checks the App Intents probe producer and the simulated lipo inside the simulated Mac. The
    // archive helper compiles a one-function C file for the given architecture with clang-14 and
    // packs the object into a Darwin-format archive with llvm-ar-14, leaving both the .o and the
    // .a in the temp directory. The first test prepares a generated producer through the real
    // SystemHost and expects its retained inputs to verify. The second builds thin, fat and mixed
    // archives and checks what lipo -archs prints and what verify_architectures accepts or
    // refuses.
    const std::string source = dir / (architecture + ".c");
    package::testing::write_file(source, "int vesk_probe_member(void) { return 1; }\n");
    const std::string object = dir / (architecture + ".o");
    const std::string output = dir / ("lib" + architecture + ".a");
    // In rcsD the D modifier asks llvm-ar for deterministic mode, so timestamps and owner fields
    // in the archive are zeroed.
    const std::string command = "clang-14 -target " + architecture + "-apple-macos14.0 -c " + source + " -o " + object +
                                " && llvm-ar-14 rcsD --format=darwin " + output + " " + object;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return output;
}

TEST(ProbeProducerOnTheMac, QualifiesTheGeneratedProducerThroughTheLipoStandIn) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    TempDir dir;
    const auto producer = package::testing::make_probe_producer(dir.path(), Inventory::native_intents_probe);
    SystemHost host;
    const Input input = Input::read(producer.reference).value();
    auto prepared = input.prepare(host, dir.path());
    ASSERT_TRUE(prepared) << prepared.error().text();
    // The retained-input count is fixed for this inventory, so a producer that retains more or
    // fewer inputs fails here.
    EXPECT_EQ(prepared->retained.size(), 34u);
    EXPECT_TRUE(prepared->verify());
}

TEST(ProbeProducerOnTheMac, LipoNamesTheArchitecturesOfArchives) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    TempDir dir;
    const std::string arm64 = archive(dir, "arm64");
    const std::string x86_64 = archive(dir, "x86_64");
    const std::string fat = dir / "libfat.a";
    ASSERT_EQ(std::system(("llvm-lipo-14 -create " + arm64 + " " + x86_64 + " -output " + fat).c_str()), 0);
    SystemHost host;
    EXPECT_EQ(run(host, "/usr/bin/lipo", {"-archs", arm64}).value(), "arm64\n");
    // The fat archive was created with arm64 first, yet lipo is expected to list x86_64 first.
    EXPECT_EQ(run(host, "/usr/bin/lipo", {"-archs", fat}).value(), "x86_64 arm64\n");
    EXPECT_TRUE(host.verify_architectures(arm64, {Architecture::arm64}));
    EXPECT_TRUE(host.verify_architectures(fat, {Architecture::arm64, Architecture::x86_64}));
    // An x86_64-only archive checked against an arm64-only scope must be refused with the
    // slice-mismatch text.
    auto refused = host.verify_architectures(x86_64, {Architecture::arm64});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(), "Mach-O slices differ from the explicit architecture scope");

    // An archive whose members disagree has no one architecture.
    const std::string mixed = dir / "libmixed.a";
    // Reuses the two objects the helper left in the directory, so one archive holds members built
    // for different architectures.
    ASSERT_EQ(std::system(("llvm-ar-14 rcsD --format=darwin " + mixed + " " + dir / "arm64.o" + " " + dir / "x86_64.o").c_str()), 0);
    // lipo must fail on this archive, so run yields an error instead of text.
    EXPECT_FALSE(run(host, "/usr/bin/lipo", {"-archs", mixed}));
}

}  // namespace
}  // namespace package::macos::app_intents_payload::probe
