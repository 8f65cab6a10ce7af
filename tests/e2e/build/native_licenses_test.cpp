// The native licence texts fetched by the real /usr/bin/curl from the simulated Mac's upstream
// files, and the licence folder of a fixture bundle written from them.
#include <gtest/gtest.h>

#include <filesystem>

#include <fmt/format.h>

#include "formats/digest.hpp"
#include "packaging/macos/build/licenses.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/upstream_fixtures.hpp"

namespace package::macos {
namespace {

using testing::read_file;
using testing::TempDir;

// The simulated Mac's state root, where the upstream licence files are published and where the
// tests later change or remove them.
std::string state_root() { return std::getenv("VESK_SIMULATED_ROOT"); }

class NativeDownloads : public ::testing::Test {
protected:
    // Publishes the upstream files, copies the sample checkout, and writes a crate list whose
    // trailer carries the sha256 of that checkout's Cargo.lock, so the list matches the lock it
    // names.
    void prepare() {
        testing::publish_upstream(state_root());
        testing::copy_fixture("checkout", root_);
        testing::write_file(list_, fmt::format("serde 1.0.200\n\nGenerated from Cargo.lock sha256 {}\n",
                                               formats::digest::sha256_hex(read_file(root_ + "/Cargo.lock"))));
    }

    // Fetches each row of the native licence table into the cache directory and returns the result
    // of that step.
    Result<std::string> fill() { return native_license_texts(host_, cache_, native_license_table()); }

    TempDir temp_;
    std::string root_ = temp_ / "checkout";
    std::string cache_ = temp_ / "target/native-licenses";
    std::string list_ = temp_ / "target/Rust-Crates.txt";
    std::string bundle_ = temp_ / "target/macos/debug/Vesk.app";
    SystemHost host_;
    // Built from cache_, list_ and root_, which must stay declared above it to be initialised
    // first.
    Licenses licenses_{cache_, list_, root_, native_license_table()};
};

TEST_F(NativeDownloads, FetchedTextsFillTheBundlesLicenceFolder) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    prepare();
    auto filled = fill();
    ASSERT_TRUE(filled) << filled.error().text();
    auto written = write_product_licenses(bundle_, licenses_);
    ASSERT_TRUE(written) << written.error().text();
    const std::string folder = bundle_ + "/Contents/Resources/Licenses";
    for (const NativeLicense& row : native_license_table()) {
        EXPECT_EQ(read_file(fmt::format("{}/{}", folder, row.file_name)),
                  read_file(testing::upstream_fixture(row.url)));
        // No "<name>.download" file remains in the cache for any row once the fetch has succeeded.
        EXPECT_FALSE(std::filesystem::exists(fmt::format("{}/{}.download", cache_, row.file_name)));
    }
    EXPECT_EQ(read_file(folder + "/Rust-Crates.txt"), read_file(list_));
}

TEST_F(NativeDownloads, SecondRunReusesTheCacheWithoutDownloading) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    prepare();
    ASSERT_TRUE(fill());
    std::filesystem::remove_all(state_root() + "/upstream");  // any download would now fail
    // With the upstream files gone, this second fill can succeed only by reading what the first
    // one cached.
    auto again = fill();
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_TRUE(write_product_licenses(bundle_, licenses_));
}

TEST_F(NativeDownloads, UpstreamTextWithAnotherDigestIsRefusedByTheBundleStep) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    prepare();
    // Any single row serves; its upstream file is overwritten before the first fill runs.
    const NativeLicense& row = native_license_table()[4];
    testing::write_file(testing::published_upstream(state_root(), row.url), "a changed upstream text\n");
    // The fetch stores the changed text without complaint; the comparison with the pinned digest
    // happens only when the bundle is written.
    ASSERT_TRUE(fill());
    const std::string cached = fmt::format("{}/{}", cache_, row.file_name);
    EXPECT_EQ(write_product_licenses(bundle_, licenses_).error(),
              PackageError::invalid(fmt::format("Native license differs from its pinned source: {}", cached)));
    // The refusal leaves the changed text in the cache rather than deleting it.
    EXPECT_EQ(read_file(cached), "a changed upstream text\n");
}

TEST_F(NativeDownloads, MissingUpstreamFileIsCurlsCommandError) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    prepare();
    std::filesystem::remove_all(state_root() + "/upstream/llama.cpp");
    auto filled = fill();
    ASSERT_FALSE(filled);
    EXPECT_EQ(filled.error().kind(), PackageError::Kind::Command);
    EXPECT_EQ(filled.error().subject(), "/usr/bin/curl");
    // The failed download leaves no cache file for the removed row.
    EXPECT_FALSE(std::filesystem::exists(cache_ + "/Llama-cpp-LICENSE.txt"));
}

}  // namespace
}  // namespace package::macos
