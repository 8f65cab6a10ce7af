// The qualified Intel build in the simulated Mac: an app build with an x86_64 record, and
// `package --link-intel` with its refusals, through the cargo and dx stand-ins.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <regex>

#include <nlohmann/json.hpp>

#include "formats/digest.hpp"
#include "packaging/macos/build/build.hpp"
#include "packaging/macos/build/licenses.hpp"
#include "tests/support/ort_fixture.hpp"
#include "tests/support/replacement_release.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/upstream_fixtures.hpp"
#include "tests/support/vesk_checkout.hpp"

namespace package::testing {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Collects every entry directly in the target directory whose file name begins with
// "intel-build-", parsing each as JSON. Subdirectories are not searched, a malformed receipt makes
// Json::parse throw, and directory iteration has no set order, so callers check the count rather
// than the position.
std::vector<Json> intel_receipts(const std::string& target) {
    std::vector<Json> receipts;
    for (const auto& entry : fs::directory_iterator(target))
        if (entry.path().filename().string().starts_with("intel-build-"))
            receipts.push_back(Json::parse(read_file(entry.path().string())));
    return receipts;
}

// Keeps the working directory of the test process for the length of a test.
struct WorkingDirectory {
    // Saves the current directory before switching, so the destructor can return to it even when
    // an ASSERT leaves the test early. The working directory belongs to the whole process, so a
    // later test would otherwise start inside this test's checkout.
    explicit WorkingDirectory(const std::string& directory) : previous(fs::current_path()) {
        fs::current_path(directory);
    }
    ~WorkingDirectory() { fs::current_path(previous); }
    fs::path previous;
};

TEST(IntelAppBuild, LeavesTheQualifiedReceiptAndTheBundleInputRecord) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    TempDir temp;
    publish_upstream(std::getenv("VESK_SIMULATED_ROOT"));
    const std::string checkout = vesk_checkout(temp / "vesk");
    // Declared after temp, so it is destroyed first: the process leaves the checkout before the
    // temporary directory's own destructor runs.
    WorkingDirectory inside(checkout);
    // The stand-ins, not a developer's own toolchain.
    setenv("PATH", std::string(macos::CLEAN_PATH).c_str(), 1);
    macos::BuildSettings settings;
    settings.target = temp / "target";
    // The receipt checks below look under x86_64-apple-darwin and compare against the x86_64 ORT
    // archive, so they depend on this architecture.
    settings.architecture = macos::Architecture::x86_64;
    settings.ort_input = copy_ort_fixture(temp / "ort");
    macos::SystemHost host;
    // The build is attempted only after the crate licences have been written into the same target
    // directory.
    ASSERT_TRUE(macos::write_crate_licenses(host, checkout, settings.target));
    auto built = macos::build_application_with_inputs(host, checkout, settings);
    ASSERT_TRUE(built) << built.error().text();

    // Exactly one receipt is accepted; a second intel-build file from this build would fail the
    // count.
    const std::vector<Json> receipts = intel_receipts(settings.target);
    ASSERT_EQ(receipts.size(), 1u);
    const Json& record = receipts[0];
    EXPECT_EQ(record["scope"], "bundle-compilation-input");
    // The record covers what went into the bundle's compile, so it states that nothing was
    // executed.
    EXPECT_EQ(record["execution_verified"], false);
    // Recorded right after the compile, before the bundle's executable is changed and signed.
    const std::string raw = read_file(settings.target + "/x86_64-apple-darwin/debug/vesk");
    EXPECT_EQ(record["raw_executable_sha256"], formats::digest::sha256_hex(raw));
    const Json& input = record["native_input"];
    const std::string archive = input["private_archive"];
    // The prefix is the canonical form of the target, so the recorded archive path is expected to
    // be resolved even if settings.target reached it through a symlink.
    EXPECT_TRUE(archive.starts_with(fs::canonical(settings.target).string() + "/qualified-native-inputs/ort-intel-"));
    // The private archive must be byte-for-byte the x86_64 static library from the ORT fixture.
    EXPECT_EQ(read_file(archive), read_file(ort_fixture_directory() + "/onnxruntime-1.28.0-x86_64-coreml-v1.a"));
    const std::string output = input["link_output"]["path"];
    // Unlike the archive, the link output path is compared with settings.target as given, not its
    // canonical form.
    EXPECT_TRUE(output.starts_with(settings.target + "/x86_64-apple-darwin/debug/build/ort-sys-")) << output;
    // The trailing "\n" is part of the search, so the directive must end exactly at the archive's
    // directory and a longer path with the same prefix does not match.
    EXPECT_NE(input["link_output"]["directives"].get<std::string>().find(
                  "cargo:rustc-link-search=native=" + fs::path(archive).parent_path().string() + "\n"),
              std::string::npos);
    EXPECT_NE(input["child_output"].get<std::string>().find("Bundled app at"), std::string::npos);
}

// Runs the packager binary itself with --link-intel inside a SimulatedMac; SetUp skips every test
// when the simulated Mac is not available.
class LinkIntel : public ::testing::Test {
protected:
    void SetUp() override { VESK_REQUIRE_SIMULATED_MAC(); }

    // Adds the target directory for cargo and points VESK_ORT_INTEL_INPUT at the fixture's input
    // description, on top of the simulated Mac's own environment.
    Environment environment(const std::string& target) const {
        Environment environment = mac_.environment();
        environment.emplace_back("CARGO_TARGET_DIR", target);
        environment.emplace_back("VESK_ORT_INTEL_INPUT", ort_fixture_directory() + "/ort-intel-input.json");
        return environment;
    }

    // --link-intel always comes first, followed by any extra words, and the checkout is the
    // working directory of the run.
    RunResult link_intel(const std::string& checkout, const std::string& target,
                         const std::vector<std::string>& words = {}) const {
        std::vector<std::string> arguments = {"--link-intel"};
        arguments.insert(arguments.end(), words.begin(), words.end());
        return mac_.run_package(arguments, environment(target), checkout);
    }

    // A refusal is exit status 1, nothing on standard output, and exactly the one message line on
    // standard error.
    void expect_refused(const RunResult& result, const std::string& message) const {
        EXPECT_EQ(result.status, 1) << result.describe();
        EXPECT_EQ(result.standard_output, "");
        EXPECT_EQ(result.standard_error, message + "\n");
    }

    // Creates the sample checkout at work/vesk; a test that needs it again must remove that
    // directory first, as the usage test does.
    std::string sample() { return vesk_checkout(mac_.work() + "/vesk"); }

    SimulatedMac mac_;
    // Its initializer calls mac_.work(), so mac_ must stay declared above this member: members are
    // initialised in declaration order.
    std::string target_ = mac_.work() + "/target";
};

TEST_F(LinkIntel, ADirtyCheckoutIsRefused) {
    const std::string checkout = sample();
    // Changing a tracked file makes the tree dirty without touching HEAD or the branch.
    write_file(checkout + "/src/main.rs", "fn main() { changed(); }\n");
    expect_refused(link_intel(checkout, target_), "Intel link receipt requires a clean checkout");
}

TEST_F(LinkIntel, ACheckoutBesideLocalMainIsRefused) {
    const std::string checkout = sample();
    // A new branch with an empty commit leaves the tree clean but moves HEAD off local main. The
    // commit identity is passed with -c, so the commit works without any git configuration.
    ASSERT_EQ(std::system(("git -C '" + checkout + "' checkout -q -b topic && git -C '" + checkout +
                           "' -c user.name=V -c user.email=v@v.invalid commit -q --allow-empty -m topic")
                              .c_str()),
              0);
    expect_refused(link_intel(checkout, target_), "Intel link receipt requires the checkout at local main");
}

TEST_F(LinkIntel, APackagerFromOtherSourceIsRefused) {
    // A clean sample checkout at main is still refused, because the packager was not built from
    // it; the tool-source tests below link from the packager's own source instead.
    expect_refused(link_intel(sample(), target_),
                   "Rebuild the packager from the same exact clean source before the Intel link");
}

TEST_F(LinkIntel, AnOutputInsideOrLinkedIntoTheCheckoutIsRefused) {
    // The dispatcher refuses such a build directory before it places the package lock there.
    const std::string inside = "Mac build output and application bundles must be outside the source checkout";
    const std::string checkout = sample();
    // Both the literal path inside the checkout and the same place reached through a symlink get
    // the same refusal.
    expect_refused(link_intel(checkout, checkout + "/target"), inside);
    fs::create_directory_symlink(checkout, mac_.work() + "/through");
    expect_refused(link_intel(checkout, mac_.work() + "/through/target"), inside);
    // Neither refusal left a target directory inside the checkout.
    EXPECT_FALSE(fs::exists(checkout + "/target"));
}

TEST_F(LinkIntel, OtherWordsAreTheUsageError) {
    // Each list follows --link-intel. "--profile release", "--release" together with "--profile",
    // and a bare word are all usage errors, while "--release" alone and "--profile test" alone are
    // accepted in the tool-source test.
    for (const auto& words : std::vector<std::vector<std::string>>{
             {"--profile", "release"}, {"--release", "--profile", "test"}, {"test"}}) {
        RunResult result = link_intel(sample(), target_, words);
        EXPECT_EQ(result.status, 1);
        EXPECT_TRUE(result.standard_error.starts_with("package --build|--run")) << result.standard_error;
        // Removes the checkout so the next sample() call can create it again.
        fs::remove_all(mac_.work() + "/vesk");
    }
}

// The tool's own source at the commit it was built from, with the sample app's manifest and lock
// beside it kept out of git's view: the checkout a real release engineer links from.
class LinkIntelFromToolSource : public LinkIntel {
protected:
    // GTEST_SKIP inside the base SetUp only returns from that function, so IsSkipped is checked
    // before any work is done here. A tool built from a tree with changes would fail the
    // same-source check, so such runs are skipped rather than failed.
    void SetUp() override {
        LinkIntel::SetUp();
        if (IsSkipped()) return;
        const ToolCheckout checkout = tool_checkout(mac_, checkout_);
        provenance_ = checkout.provenance;
        ASSERT_TRUE(provenance_.is_object());
        if (!provenance_["clean"].get<bool>()) GTEST_SKIP() << "the tool was built from a tree with changes";
    }

    // mac_ belongs to the base class and is already constructed when this initializer runs.
    std::string checkout_ = mac_.work() + "/tool";
    Json provenance_;
};

// Each case maps the extra words to the cargo profile and its output directory: none gives dev in
// debug, --release gives release in release, and --profile test gives test in debug. Each case
// writes into its own target directory.
TEST_F(LinkIntelFromToolSource, PrintsTheReceiptOfTheQualifiedLink) {
    for (const auto& [words, profile, directory] :
         std::vector<std::tuple<std::vector<std::string>, std::string, std::string>>{
             {{}, "dev", "debug"}, {{"--release"}, "release", "release"}, {{"--profile", "test"}, "test", "debug"}}) {
        const std::string target = target_ + "-" + profile;
        RunResult result = link_intel(checkout_, target, words);
        ASSERT_EQ(result.status, 0) << result.describe();
        std::smatch match;
        // regex_match must cover all of standard output, so the run prints exactly one line,
        // naming a receipt inside this case's target.
        ASSERT_TRUE(std::regex_match(result.standard_output, match,
                                     std::regex("Intel compile/link receipt: (" + target + "/intel-build-[0-9]+-[0-9]+\\.json)\n")))
            << result.standard_output;
        const Json receipt = Json::parse(read_file(match[1]));
        std::vector<std::string> keys;
        // nlohmann::json objects keep their keys sorted, so the alphabetical list below checks the
        // exact set of fields: none missing and none extra.
        for (const auto& item : receipt.items()) keys.push_back(item.key());
        EXPECT_EQ(keys, (std::vector<std::string>{"app_cargo_profile", "application_build_output", "executable",
                                                  "execution_verified", "linked_native_inputs",
                                                  "native_archive_profile", "native_input", "packager_provenance",
                                                  "runtime_verified", "schema_version", "scope", "signature_verified",
                                                  "source_clean", "source_commit", "source_tree", "target"}));
        EXPECT_EQ(receipt["app_cargo_profile"], profile);
        EXPECT_EQ(receipt["scope"], "compile/link-only");
        EXPECT_EQ(receipt["source_commit"], provenance_["commit"]);
        // The receipt embeds the packager's whole provenance object, not only its commit.
        EXPECT_EQ(receipt["packager_provenance"], provenance_);
        EXPECT_EQ(receipt["executable"]["path"], target + "/x86_64-apple-darwin/" + directory + "/vesk");
        EXPECT_EQ(receipt["executable"]["minimum_macos"], Json::array({"14.0.0"}));
        ASSERT_EQ(receipt["linked_native_inputs"].size(), 1u);
        EXPECT_EQ(fs::path(receipt["linked_native_inputs"][0]["path"].get<std::string>()).filename(),
                  "libsentencepiece.0.dylib");
        // The directive carries the profile directory name, so the test profile records debug, not
        // test.
        EXPECT_NE(receipt["application_build_output"]["directives"].get<std::string>().find(
                      "cargo:rustc-env=VESK_APP_BUILD_PROFILE=" + directory + "\n"),
                  std::string::npos);
        EXPECT_EQ(receipt["native_input"]["producer"]["kind"], "onnxruntime_static_input");
    }
    // The test profile compiles into the same profile directory as dev: two provenance outputs.
    expect_refused(link_intel(checkout_, target_ + "-dev", {"--profile", "test"}),
                   "Missing, stale or ambiguous application build provenance");
}

TEST_F(LinkIntelFromToolSource, ASourceChangeDuringTheBuildIsRefused) {
    // this-> is needed because the local variable named environment hides the member function.
    Environment environment = this->environment(target_);
    // The test expects a change made to README.md during the build to be caught as a dirty
    // checkout after it.
    environment.emplace_back("VESK_SIMULATED_CARGO_EDIT", checkout_ + "/README.md");
    expect_refused(mac_.run_package({"--link-intel"}, environment, checkout_),
                   "Intel link receipt requires a clean checkout");
}

TEST_F(LinkIntelFromToolSource, DistributionSigningSettingsAreRefused) {
    Environment environment = this->environment(target_);
    // Setting this variable is enough for a refusal; a compile/link-only run takes no distribution
    // signing setting of any kind.
    environment.emplace_back("VESK_MAC_DEVELOPER_ID", std::string(40, 'A'));
    expect_refused(mac_.run_package({"--link-intel"}, environment, checkout_),
                   "Compile/link-only builds do not accept distribution signing settings");
}

}  // namespace
}  // namespace package::testing
