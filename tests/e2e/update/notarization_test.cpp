// Notarizing a Developer ID release of the sample checkout through the simulated notary service,
// stapler and Gatekeeper, from inside the simulated Mac: one release, copied for each case.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "packaging/macos/update/update_release.hpp"
#include "tests/support/disk_image.hpp"
#include "tests/support/release_build.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::update_release {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_here;
using testing::write_file;

// The keychain profile every notarization uses; the same name appears in the history command and
// its error message below.
const Notary PROFILE{Notary::Profile{"vesk-notary"}};

// Strips trailing newlines and spaces, so a file holding "abc \n" reads as "abc".
std::string line(const std::string& path) {
    std::string text = read_file(path);
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// Each test must call build() first, since it fills root_, release_ and both identities.
class Notarization : public ::testing::Test {
protected:
    testing::TempDir work_;
    SystemHost host_;
    std::string root_;
    std::string identity_;
    std::string other_team_;
    testing::Release release_;

    // The release is built once; every case works on a ditto copy of release_.bundle, so cases
    // cannot affect one another's bundle.
    void build() {
        root_ = std::getenv("VESK_SIMULATED_ROOT");
        release_ = testing::build_release(run_here, root_, testing::environment_here(), work_.path());
        // An ASSERT in a void helper only leaves the helper, so the caller wraps build() in
        // ASSERT_NO_FATAL_FAILURE to end the test.
        ASSERT_FALSE(release_.bundle.empty());
        identity_ = line(work_ / "kit/identities/developer-id.sha1");
        other_team_ = line(work_ / "kit/identities/other-team.sha1");
        setenv("PATH", std::string(CLEAN_PATH).c_str(), 1);
    }

    // A copy of the release in its own work directory, re-signed with `signing` when given.
    std::string copy(const std::string& name, std::vector<std::string> signing = {}) {
        // Each case gets its own directory, which is also where notarization leaves
        // notarization.zip.
        const std::string app = work_ / (name + "/Vesk.app");
        EXPECT_TRUE(run(host_, "/usr/bin/ditto", {release_.bundle, app}));
        if (!signing.empty()) {
            // {"--sign", "-"} becomes codesign --force --sign - <app>; --force replaces the
            // signature the release already carries.
            signing.insert(signing.begin(), "--force");
            signing.push_back(app);
            auto signed_copy = run(host_, "/usr/bin/codesign", signing);
            EXPECT_TRUE(signed_copy) << signed_copy.error().text();
        }
        return app;
    }

    // notarize gets the app's parent directory as its working directory; on success no
    // notarization.zip stays there, on refusal it is kept.
    Status notarized(const std::string& app) { return notarize(host_, app, fs::path(app).parent_path(), PROFILE); }

    void image_and_credentials();

    // Returns the raw exit status and output, so tests can check codes such as 65 and 3 that
    // Status would hide.
    testing::RunResult tool(std::vector<std::string> command) {
        return run_here(command, testing::environment_here(), "/");
    }
};

// A signed image of the notarized app, then the credential proof the update cut runs.
void Notarization::image_and_credentials() {
    const std::string app = copy("stage");
    ASSERT_TRUE(notarized(app));
    // Removing the zip, if any, leaves the stage directory holding only the notarized app before
    // it is imaged.
    fs::remove(work_ / "stage/notarization.zip");
    const std::string image = work_ / "Vesk.dmg";
    const std::string unsigned_image = work_ / "Unsigned.dmg";
    // The same stage is imaged twice; only the first image is signed below, the second stays
    // unsigned.
    for (const std::string& made : {image, unsigned_image})
        ASSERT_TRUE(testing::make_disk_image(run_here, testing::environment_here(), work_ / "stage", made));
    ASSERT_TRUE(run(host_, "/usr/bin/codesign", {"--sign", identity_, "--timestamp", image}));

    const Status done = notarize_image(host_, image, PROFILE);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(tool({"/usr/bin/codesign", "--verify", "--strict", image}).status, 0);

    // The unsigned image is refused, and the service's reason appears in the error text.
    const Status refused = notarize_image(host_, unsigned_image, PROFILE);
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().text().find("The binary is not signed."), std::string::npos) << refused.error().text();

    const std::vector<std::string> history = {"/usr/bin/xcrun", "notarytool", "history", "--keychain-profile",
                                              "vesk-notary", "--output-format", "json"};
    const testing::RunResult listed = tool(history);
    EXPECT_EQ(listed.status, 0) << listed.describe();
    EXPECT_NE(listed.standard_output.find("\"name\": \"Vesk.dmg\""), std::string::npos) << listed.standard_output;
    // Rewriting the credentials under another profile makes the vesk-notary lookup fail, both for
    // notarytool directly and for notarize_image.
    write_file(root_ + "/notary/credentials", "another-profile\n");
    const testing::RunResult wrong = tool(history);
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.standard_error, "Error: No Keychain password item found for profile: vesk-notary\n");
    EXPECT_FALSE(notarize_image(host_, image, PROFILE));
}

TEST_F(Notarization, AcceptedCodeIsStapledAndAssessedAndEveryFaultIsRefusedWithItsLog) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    ASSERT_NO_FATAL_FAILURE(build());

    const std::string app = copy("accepted");
    const Status accepted = notarized(app);
    ASSERT_TRUE(accepted) << accepted.error().text();
    EXPECT_FALSE(fs::exists(work_ / "accepted/notarization.zip"));
    EXPECT_TRUE(fs::is_regular_file(app + "/Contents/CodeResources"));
    EXPECT_EQ(tool({"/usr/bin/xcrun", "stapler", "validate", app}).status, 0);

    // Each row re-signs a copy one way the service rejects; fault is the sentence that must appear
    // in the returned log.
    struct Refusal {
        std::string name;
        std::vector<std::string> signing;
        std::string fault;
    };
    const std::vector<Refusal> refusals = {
        {"adhoc", {"--sign", "-"}, "The binary is not signed with a valid Developer ID certificate."},
        {"untimestamped", {"--sign", identity_, "--options", "runtime", "--timestamp=none"},
         "The signature does not include a secure timestamp."},
        {"no-runtime", {"--sign", identity_, "--timestamp"}, "The executable does not have the hardened runtime enabled."},
        {"other-team", {"--sign", other_team_, "--options", "runtime", "--timestamp"},
         "The binary is signed by team OTHERTEAM1, not by the submitting team SIMTEAM001."},
    };
    for (const Refusal& refusal : refusals) {
        const Status refused = notarized(copy(refusal.name, refusal.signing));
        ASSERT_FALSE(refused) << refusal.name;
        EXPECT_TRUE(refused.error().text().starts_with("The notary service did not accept submission "))
            << refused.error().text();
        // The text holds the submission's Invalid status followed by the log, which begins with
        // "{".
        EXPECT_NE(refused.error().text().find(": Invalid\n{"), std::string::npos) << refused.error().text();
        EXPECT_NE(refused.error().text().find(refusal.fault), std::string::npos) << refused.error().text();
        // A refused case keeps its notarization.zip, while the accepted one removes it.
        EXPECT_TRUE(fs::exists(work_ / (refusal.name + "/notarization.zip"))) << refusal.name;
    }

    // A byte changed after stapling: the ticket no longer vouches for the code.
    write_file(app + "/Contents/Resources/changed", "late");
    // After the change stapler validate exits 65 and spctl exits 3; notarizing again reports an
    // invalid signature and leaves the zip in place.
    EXPECT_EQ(tool({"/usr/bin/xcrun", "stapler", "validate", app}).status, 65);
    const testing::RunResult assessed = tool({"/usr/sbin/spctl", "--assess", "--type", "execute", "--verbose=2", app});
    EXPECT_EQ(assessed.status, 3) << assessed.describe();
    const Status changed = notarized(app);
    ASSERT_FALSE(changed);
    EXPECT_NE(changed.error().text().find("The signature of the binary is invalid."), std::string::npos)
        << changed.error().text();
    EXPECT_TRUE(fs::exists(work_ / "accepted/notarization.zip"));

    // Run last because it rewrites the notary credentials, after which every notarization with
    // PROFILE fails.
    ASSERT_NO_FATAL_FAILURE(image_and_credentials());
}

}  // namespace
}  // namespace package::macos::update_release
