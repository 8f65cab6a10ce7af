// `package --notices` run as the real binary in the simulated Mac, with its cargo-about stand-in,
// in a copy of the sample checkout.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "formats/digest.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/upstream_fixtures.hpp"

namespace package::testing {
namespace {

// Each test runs the packager with --notices in a fresh copy of the sample checkout, with the
// target directory set through CARGO_TARGET_DIR.
class Notices : public ::testing::Test {
protected:
    void SetUp() override {
        VESK_REQUIRE_SIMULATED_MAC();
        copy_fixture("checkout", checkout_);
    }

    RunResult notices(const std::vector<std::string>& arguments = {"--notices"}) {
        Environment environment = mac_.environment();
        environment.emplace_back("CARGO_TARGET_DIR", target_);
        return mac_.run_package(arguments, environment, checkout_);
    }

    void behave(const std::string& mode) { write_file(mac_.root() + "/cargo-about/behaviour", mode + "\n"); }

    // Recomputed on each call, so it always reflects the lock as it is now on disk.
    std::string lock_digest() const { return formats::digest::sha256_hex(read_file(checkout_ + "/Cargo.lock")); }

    SimulatedMac mac_;
    std::string checkout_ = mac_.work() + "/checkout";
    std::string target_ = mac_.work() + "/target";
    std::string list_ = target_ + "/Rust-Crates.txt";
};

TEST_F(Notices, WritesTheCrateListWithItsCargoLockTrailer) {
    RunResult result = notices();
    ASSERT_EQ(result.status, 0) << result.describe();
    // On success, standard output is only the path of the written list.
    EXPECT_EQ(result.standard_output, list_ + "\n");
    EXPECT_EQ(result.standard_error, "");
    // The exact list: a title line, one line per crate, a blank line, then the trailer with the
    // lock's digest.
    EXPECT_EQ(read_file(list_), fmt::format("Rust crates of Vesk\nserde 1.0.200\nvesk 0.1.0\n\n"
                                            "Generated from Cargo.lock sha256 {}\n",
                                            lock_digest()));
}

TEST_F(Notices, ANewLockGetsANewTrailer) {
    ASSERT_EQ(notices().status, 0);
    // Appending a newline changes the lock's digest but not its crates, so only the trailer should
    // change.
    write_file(checkout_ + "/Cargo.lock", read_file(checkout_ + "/Cargo.lock") + "\n");
    ASSERT_EQ(notices().status, 0);
    EXPECT_TRUE(read_file(list_).ends_with(fmt::format("Generated from Cargo.lock sha256 {}\n", lock_digest())));
}

struct Misbehaviour {
    std::string mode;
    std::string standard_error;
};

// Makes gtest print a parameter as its mode rather than as raw bytes.
void PrintTo(const Misbehaviour& m, std::ostream* out) { *out << m.mode; }

class NoticesRefusal : public Notices, public ::testing::WithParamInterface<Misbehaviour> {};

// Every cargo-about misbehaviour ends the run with status 1, nothing on standard output, and
// exactly the expected standard error.
TEST_P(NoticesRefusal, EndsWithOneSentence) {
    behave(GetParam().mode);
    RunResult result = notices();
    EXPECT_EQ(result.status, 1) << result.describe();
    EXPECT_EQ(result.standard_output, "");
    EXPECT_EQ(result.standard_error, GetParam().standard_error);
}

// Test names come from the modes. Only the failing exit ends in two newlines.
INSTANTIATE_TEST_SUITE_P(
    CargoAbout, NoticesRefusal,
    ::testing::Values(
        Misbehaviour{"warn", "cargo-about reported: warning: license for crate 'serde' was not clarified\n"},
        Misbehaviour{"empty", "cargo-about wrote no crate license text\n"},
        Misbehaviour{"fail",
                     "cargo-about: exit status: 1: error: failed to satisfy license requirements\n\n"}),
    [](const auto& info) { return info.param.mode; });

// With the lock removed, cargo-about's --locked run fails, and its message is passed on in full.
TEST_F(Notices, MissingLockFailsInCargoAbout) {
    std::filesystem::remove(checkout_ + "/Cargo.lock");
    RunResult result = notices();
    EXPECT_EQ(result.status, 1);
    EXPECT_EQ(result.standard_error,
              "cargo-about: exit status: 1: error: the lock file is needed but --locked was passed\n\n");
}

}  // namespace
}  // namespace package::testing
