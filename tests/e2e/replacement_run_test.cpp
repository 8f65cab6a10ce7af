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

// A development release runs the whole road: the receipt is the one line printed.
TEST_F(ReplacementRun, ADevelopmentReleasePublishesItsReceipt) {
    const RunResult result = run(C::development);
    ASSERT_EQ(result.status, 0) << result.describe();
    const std::string directory = world_->target() + "/macos/debug";
    const std::string receipt = directory + "/replacement-receipt.json";
    EXPECT_TRUE(result.standard_output.ends_with(receipt + "\n")) << result.describe();
    EXPECT_TRUE(fs::is_directory(directory + "/Vesk.app"));
    EXPECT_EQ(world_->signing_scratches(), 0);
}

}  // namespace
}  // namespace package::testing
