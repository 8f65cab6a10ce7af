// `package --replacement` end to end in the simulated Mac: the packaging run of each channel and
// the receipt it publishes, read back and proved against the files.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "tests/support/replacement_release.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using C = DistributionChannel;

class ReplacementRun : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        if (simulated_mac_unavailable()) return;
        world_ = std::make_unique<ReplacementWorld>();
        const RunResult notices = world_->notices();
        EXPECT_EQ(notices.status, 0) << notices.describe();
    }
    static void TearDownTestSuite() { world_.reset(); }
    void SetUp() override { VESK_REQUIRE_SIMULATED_MAC(); }

    RunResult run(C channel) const {
        const std::string manifest =
            world_->write(std::string(macos::replacement::name(channel)) + ".json", world_->release(channel).document().dump());
        return world_->replacement(manifest);
    }

    static std::unique_ptr<ReplacementWorld> world_;
};

std::unique_ptr<ReplacementWorld> ReplacementRun::world_;

// The payload manifest declares no payload, so the sample build's runtime library is undeclared:
// the run refuses after the build, and the idle bundle goes with its scratch.
TEST_F(ReplacementRun, AnUndeclaredLibraryIsRefusedAfterTheBuildAndTheBundleRemoved) {
    const RunResult result = run(C::development);
    EXPECT_EQ(result.status, 1) << result.describe();
    EXPECT_EQ(result.standard_error, "Bundle contains undeclared nested Mach-O payloads\n") << result.describe();
    const std::string directory = world_->target() + "/macos/debug";
    EXPECT_TRUE(fs::is_directory(directory));
    EXPECT_FALSE(fs::exists(directory + "/Vesk.app"));
    EXPECT_FALSE(fs::exists(directory + "/replacement-receipt.json"));
    EXPECT_EQ(world_->signing_scratches(), 0);
}

}  // namespace
}  // namespace package::testing
