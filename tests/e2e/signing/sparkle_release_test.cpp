// The pinned update-framework release fetched by the real curl and extracted by the real tar
// inside the simulated Mac, and embedded into a bundle through its ditto and codesign.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "packaging/macos/signing/sparkle.hpp"
#include "packaging/settings.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/upstream_fixtures.hpp"

namespace package::macos::sparkle {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// The simulated Mac's state root, read from VESK_SIMULATED_ROOT.
std::string state_root() { return std::getenv("VESK_SIMULATED_ROOT"); }

class RealRelease : public ::testing::Test {
protected:
    // Publishes the upstream fixtures under the state root so the real curl can fetch the pinned
    // archive. MissingArchiveIsCurlsCommandError deliberately skips this.
    void prepare() { testing::publish_upstream(state_root()); }
    // Where the pinned archive sits once it is published. Tests delete or change this file to
    // prove that later calls do not download again.
    std::string published() const { return testing::published_upstream(state_root(), settings::SPARKLE_ARCHIVE.url); }

    TempDir temp_;
    std::string target_ = temp_ / "target";
    // The extracted release folder that distribution is expected to return.
    std::string release_ = target_ + "/sparkle/2.10.0";
    SystemHost host_;
};

TEST_F(RealRelease, DownloadsOnceAndReusesItsCache) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    prepare();
    auto release = distribution(host_, target_);
    ASSERT_TRUE(release) << release.error().text();
    EXPECT_EQ(*release, release_);
    EXPECT_TRUE(fs::is_regular_file(release_ + "/bin/sign_update"));
    // The temporary extraction folder must be gone once the release is in place.
    EXPECT_FALSE(fs::exists(release_ + ".extracting"));
    fs::remove(published());  // a second download would now fail
    auto again = distribution(host_, target_);
    ASSERT_TRUE(again) << again.error().text();
}

TEST_F(RealRelease, BrokenExtractionIsExtractedAgain) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    prepare();
    ASSERT_TRUE(distribution(host_, target_));
    fs::remove(published());
    const std::string current = release_ + "/Sparkle.framework/Versions/Current";
    // Replaces the Current link with a plain folder so the extraction looks broken. With the
    // published archive removed, distribution must restore the link without downloading.
    fs::remove(current);
    fs::create_directory(current);
    auto release = distribution(host_, target_);
    ASSERT_TRUE(release) << release.error().text();
    EXPECT_TRUE(fs::is_symlink(current));
}

TEST_F(RealRelease, ArchiveWithAnotherDigestIsRefused) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    prepare();
    // Appending bytes changes the archive's digest. The download is left beside the release
    // folder, and the release folder is never created.
    testing::write_file(published(), read_file(published()) + "changed");
    EXPECT_EQ(distribution(host_, target_).error(),
              PackageError::invalid("Sparkle release archive does not match the pinned digest"));
    EXPECT_TRUE(fs::exists(target_ + "/sparkle/Sparkle-2.10.0.tar.xz.download"));
    EXPECT_FALSE(fs::exists(release_));
}

TEST_F(RealRelease, MissingArchiveIsCurlsCommandError) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    // prepare is not called, so nothing is published and curl's failure is reported as a Command
    // error naming /usr/bin/curl.
    auto release = distribution(host_, target_);
    ASSERT_FALSE(release);
    EXPECT_EQ(release.error().kind(), PackageError::Kind::Command);
    EXPECT_EQ(release.error().subject(), "/usr/bin/curl");
}

TEST_F(RealRelease, EmbeddedFrameworkIsSignedInsideOut) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    prepare();
    const std::string release = distribution(host_, target_).value_or("");
    ASSERT_FALSE(release.empty());
    const std::string bundle = temp_ / "Vesk.app";
    fs::create_directories(bundle + "/Contents");
    // Embeds with the ad hoc identity - into a bundle that holds only a Contents folder.
    auto embedded = embed(host_, release, bundle, "-");
    ASSERT_TRUE(embedded) << embedded.error().text();
    const std::string framework = bundle + "/Contents/Frameworks/Sparkle.framework";
    auto verified = run(host_, "codesign", {"--verify", "--deep", "--strict", framework});
    EXPECT_TRUE(verified) << verified.error().text();
    auto binaries = universal_binaries(bundle);
    ASSERT_TRUE(binaries) << binaries.error().text();
    // Five universal binaries are expected in the bundle after embedding.
    EXPECT_EQ(binaries->size(), 5u);
    // A second embed into the same bundle is refused instead of replacing the framework.
    EXPECT_EQ(embed(host_, release, bundle, "-").error(),
              PackageError::invalid("Bundle already carries a Sparkle framework"));
}

}  // namespace
}  // namespace package::macos::sparkle
