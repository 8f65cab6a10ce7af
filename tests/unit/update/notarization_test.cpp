// Submitting, stapling and assessing through the notary tools, all scripted.
#include <gtest/gtest.h>

#include <filesystem>

#include "packaging/macos/update/update_release.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::update_release {
namespace {

using testing::ScriptedHost;

// Two credential forms: a stored keychain profile, and an API key given as key file, key id and
// issuer. Each expands into its own notarytool flags.
const Notary PROFILE{Notary::Profile{"vesk-notary"}};
const Notary KEY{Notary::Key{"/keys/AuthKey.p8", "KEY1", "issuer-1"}};
const std::string XCRUN = "/usr/bin/xcrun";
// A JSON verdict accepting submission sub-1; the log lookups below are scripted for that id.
const std::string ACCEPTED = R"({"id":"sub-1","message":"Processing complete","status":"Accepted"})";

// The exact command line submit must build with the profile credentials: the credentials follow
// the path, and --wait with JSON output comes last, so the verdict arrives in one answer.
std::vector<std::string> submit_arguments(const std::string& path) {
    return {"notarytool", "submit", path, "--keychain-profile", "vesk-notary", "--wait", "--output-format", "json"};
}

// The log request that follows a refusal. The id is taken from the verdict, so an answer without a
// text id asks for the empty id.
std::vector<std::string> log_arguments(const std::string& id) {
    return {"notarytool", "log", id, "--keychain-profile", "vesk-notary"};
}

TEST(NotaryArguments, KeyAndProfileForms) {
    EXPECT_EQ(PROFILE.arguments(), (std::vector<std::string>{"--keychain-profile", "vesk-notary"}));
    EXPECT_EQ(KEY.arguments(),
              (std::vector<std::string>{"--key", "/keys/AuthKey.p8", "--key-id", "KEY1", "--issuer", "issuer-1"}));
}

TEST(Submit, RunsNotarytoolWithTheKeyCredentials) {
    ScriptedHost host;
    host.answer(XCRUN,
                {"notarytool", "submit", "/w/a.zip", "--key", "/keys/AuthKey.p8", "--key-id", "KEY1", "--issuer",
                 "issuer-1", "--wait", "--output-format", "json"},
                ACCEPTED);
    // Key credentials sit in the same slot the profile flags take, between the path and --wait.
    EXPECT_TRUE(submit(host, "/w/a.zip", KEY));
    ASSERT_EQ(host.recorded().size(), 1u);
    // The submit neither captures standard error nor clears or extends the environment.
    EXPECT_FALSE(host.recorded()[0].capture_stderr || host.recorded()[0].clean_environment);
    EXPECT_TRUE(host.recorded()[0].environment.empty());
}

// One scripted submit answer: name labels the case, error is the expected refusal text, and
// asks_log says whether the refusal leads to a second, log request.
struct Answer {
    std::string name;
    std::string output;
    std::string error;  // empty: accepted
    bool asks_log = false;
};

// Makes failure output and generated test names show the case name instead of raw struct bytes.
void PrintTo(const Answer& answer, std::ostream* out) { *out << answer.name; }

class SubmitAnswers : public ::testing::TestWithParam<Answer> {};

TEST_P(SubmitAnswers, TheLastCompleteValueDecides) {
    ScriptedHost host;
    host.answer(XCRUN, submit_arguments("/w/a.zip"), GetParam().output);
    host.answer(XCRUN, log_arguments("sub-1"), "{\"issues\":[]}\n");
    // The log request for the empty id fails, yet the expected refusal then just ends in a
    // newline, so a failed log lookup does not replace the refusal.
    host.fail(XCRUN, log_arguments(""), PackageError::command(XCRUN, "exit status: 1: : no such submission\n"));
    const Status submitted = submit(host, "/w/a.zip", PROFILE);
    if (GetParam().error.empty()) {
        EXPECT_TRUE(submitted) << submitted.error().text();
    } else {
        ASSERT_FALSE(submitted);
        EXPECT_EQ(submitted.error(), PackageError::invalid(GetParam().error));
    }
    // One command when the answer is accepted or unusable; two when a parsed status other than
    // Accepted triggers the log lookup.
    EXPECT_EQ(host.recorded().size(), GetParam().asks_log ? 2u : 1u);
}

// Refusal text: the status after the id, a newline, then the log output verbatim.
const std::string REFUSED_SUB_1 = "The notary service did not accept submission sub-1: Invalid\n{\"issues\":[]}\n";

// The output is read as a run of JSON values, and the last complete value decides. A trailing
// broken object or plain text is ignored, a trailing number is complete but has no status, and
// leading text means no JSON at all. Braces inside strings don't split values, and Accepted is
// matched case by case.
INSTANTIATE_TEST_SUITE_P(
    Table, SubmitAnswers,
    ::testing::Values(
        Answer{"one_object", ACCEPTED + "\n", ""},
        Answer{"two_objects_second_decides", R"({"id":"sub-1","status":"Invalid"} )" + ACCEPTED, ""},
        Answer{"two_objects_second_refuses", ACCEPTED + "\n" + R"({"id":"sub-1","status":"Invalid"})", REFUSED_SUB_1,
               true},
        Answer{"object_then_text", ACCEPTED + "\nConversion complete\n", ""},
        Answer{"object_then_broken_object", ACCEPTED + "\n{\"status\":", ""},
        Answer{"text_before_object", "Uploading\n" + ACCEPTED, "The notary service answered with no JSON"},
        Answer{"empty", "", "The notary service answered with no JSON"},
        Answer{"white_space_only", " \n\t", "The notary service answered with no JSON"},
        Answer{"braces_in_strings", R"({"id":"sub-1","message":"}{","status":"Accepted"})", ""},
        Answer{"lower_case_accepted", R"({"id":"sub-1","status":"accepted"})",
               "The notary service did not accept submission sub-1: accepted\n{\"issues\":[]}\n", true},
        Answer{"array_answer", R"([{"status":"Accepted"}])", "The notary service answered without a status"},
        Answer{"object_then_number", ACCEPTED + " 7", "The notary service answered without a status"},
        Answer{"status_not_text", R"({"id":"sub-1","status":1})", "The notary service answered without a status"},
        Answer{"no_status", R"({"id":"sub-1"})", "The notary service answered without a status"},
        Answer{"no_id_and_no_log", R"({"status":"Invalid"})",
               "The notary service did not accept submission : Invalid\n", true},
        Answer{"id_not_text", R"({"id":5,"status":"In Progress"})",
               "The notary service did not accept submission : In Progress\n", true}),
    [](const auto& info) { return info.param.name; });

// A failed submit command comes back as the same error, with no log request after it.
TEST(Submit, AFailedCommandPassesThroughUnchanged) {
    ScriptedHost host;
    const PackageError failed = PackageError::command(XCRUN, "exit status: 69: : No Keychain password item found\n");
    host.fail(XCRUN, submit_arguments("/w/a.zip"), failed);
    EXPECT_EQ(submit(host, "/w/a.zip", PROFILE).error(), failed);
    EXPECT_EQ(host.recorded().size(), 1u);
}

// An app notarized in a work directory whose archive the scripted ditto really writes.
class Notarize : public ::testing::Test {
protected:
    // Each handler records what it saw, so the order of steps can be proved through files: ditto
    // really writes the archive, the submit notes whether the archive existed, and the staple
    // notes whether it is still there.
    void SetUp() override {
        host_.on("/usr/bin/ditto", std::vector<std::string>{"-c", "-k", "--keepParent", app_, archive_},
                 [this](const Invocation&) -> Result<std::string> {
                     testing::write_file(archive_, "zip");
                     return "";
                 });
        host_.on(XCRUN, submit_arguments(archive_), [this](const Invocation&) -> Result<std::string> {
            archive_seen_ = std::filesystem::exists(archive_);
            return verdict_;
        });
        host_.answer(XCRUN, log_arguments("sub-1"), "the binary is not signed\n");
        host_.on(XCRUN, std::vector<std::string>{"stapler", "staple", app_}, [this](const Invocation&) -> Result<std::string> {
            archive_at_staple_ = std::filesystem::exists(archive_);
            return "The staple and validate action worked!\n";
        });
        host_.answer(XCRUN, {"stapler", "validate", app_}, "The validate action worked!\n");
        // spctl answers the same text for any arguments, so its exact arguments are checked
        // through the recorded command line instead.
        host_.on("/usr/sbin/spctl", std::nullopt, [this](const Invocation&) -> Result<std::string> { return gatekeeper_; });
        host_.answer("codesign", {"--verify", "--deep", "--strict", app_}, "");
    }

    testing::TempDir work_;
    std::string app_ = work_ / "Vesk.app";
    std::string archive_ = work_ / "notarization.zip";
    std::string verdict_ = ACCEPTED;
    // Padded with spaces and blank lines, and still accepted in the main test, so surrounding
    // whitespace does not affect the verdict.
    std::string gatekeeper_ = "  " + app_ + ": accepted\nsource=Notarized Developer ID\norigin=Developer ID\n\n";
    // archive_seen_ starts false and archive_at_staple_ starts true, so each expectation passes
    // only if its handler actually ran.
    bool archive_seen_ = false;
    bool archive_at_staple_ = true;
    ScriptedHost host_;
};

TEST_F(Notarize, ZipsSubmitsRemovesStaplesAssessesAndVerifiesInOrder) {
    const Status done = notarize(host_, app_, work_.path(), PROFILE);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(host_.commands(),
              (std::vector<std::string>{
                  "/usr/bin/ditto -c -k --keepParent " + app_ + " " + archive_,
                  XCRUN + " notarytool submit " + archive_ + " --keychain-profile vesk-notary --wait --output-format json",
                  XCRUN + " stapler staple " + app_, XCRUN + " stapler validate " + app_,
                  "/usr/sbin/spctl --assess --type execute --verbose=2 " + app_,
                  "codesign --verify --deep --strict " + app_}));
    EXPECT_TRUE(archive_seen_);
    // The archive existed at submission but was gone by the staple, so it is removed between those
    // two steps.
    EXPECT_FALSE(archive_at_staple_);
    // Index 4 is the spctl assessment, which captures standard error; index 5, codesign, runs
    // without it.
    EXPECT_TRUE(host_.recorded()[4].capture_stderr);
    EXPECT_FALSE(host_.recorded()[5].capture_stderr);
}

TEST_F(Notarize, ARefusedSubmissionLeavesTheArchiveAndStaplesNothing) {
    verdict_ = R"({"id":"sub-1","status":"Invalid"})";
    EXPECT_EQ(notarize(host_, app_, work_.path(), PROFILE).error(),
              PackageError::invalid("The notary service did not accept submission sub-1: Invalid\n"
                                    "the binary is not signed\n"));
    EXPECT_TRUE(std::filesystem::exists(archive_));
    // Three commands, ditto, submit and log; nothing is stapled and the archive stays on disk.
    EXPECT_EQ(host_.recorded().size(), 3u);
}

TEST_F(Notarize, GatekeeperNeedsBothWords) {
    for (const std::string& answer : {app_ + ": accepted\nsource=Unnotarized Developer ID",
                                      app_ + ": rejected\nsource=Notarized Developer ID", std::string()}) {
        // Each answer is wrapped in a newline and a trailing space, and the error quotes it
        // without them, so the output is trimmed before it is judged and quoted.
        gatekeeper_ = "\n" + answer + " \n";
        EXPECT_EQ(notarize(host_, app_, work_.path(), PROFILE).error(),
                  PackageError::invalid("Gatekeeper did not accept the notarized app: " + answer))
            << answer;
    }
}

TEST_F(Notarize, AFailedStapleStopsBeforeGatekeeper) {
    ScriptedHost host;
    const PackageError failed = PackageError::command(XCRUN, "exit status: 65: : could not staple\n");
    // Here ditto writes no archive and nothing is scripted after the staple, so the result is the
    // staple's own error and exactly three commands run.
    host.answer("/usr/bin/ditto", {"-c", "-k", "--keepParent", app_, archive_}, "");
    host.answer(XCRUN, submit_arguments(archive_), ACCEPTED);
    host.fail(XCRUN, {"stapler", "staple", app_}, failed);
    EXPECT_EQ(notarize(host, app_, work_.path(), PROFILE).error(), failed);
    EXPECT_EQ(host.recorded().size(), 3u);
}

// A disk image is submitted as it is, without ditto, and assessed with the open type in the
// primary-signature context.
TEST(NotarizeImage, SubmitsTheImageItselfAndAssessesItForOpening) {
    ScriptedHost host;
    const std::string image = "/w/Vesk-1.0.dmg";
    host.answer(XCRUN, submit_arguments(image), ACCEPTED);
    host.answer(XCRUN, {"stapler", "staple", image}, "");
    host.answer(XCRUN, {"stapler", "validate", image}, "");
    std::string gatekeeper = image + ": accepted\nsource=Notarized Developer ID\n";
    host.on("/usr/sbin/spctl",
            std::vector<std::string>{"--assess", "--type", "open", "--context", "context:primary-signature",
                                     "--verbose=2", image},
            [&gatekeeper](const Invocation& invocation) -> Result<std::string> {
                // Without captured standard error this handler answers nothing, so an accepted
                // result also proves the assessment captures it.
                if (!invocation.capture_stderr) return "";
                return gatekeeper;
            });
    const Status done = notarize_image(host, image, PROFILE);
    ASSERT_TRUE(done) << done.error().text();
    // Four commands: submit, staple, validate and assess.
    EXPECT_EQ(host.recorded().size(), 4u);

    gatekeeper = image + ": rejected\nsource=Insufficient Context\n";
    // The quoted verdict has lost its trailing newline, consistent with the trimming seen for
    // apps.
    EXPECT_EQ(notarize_image(host, image, PROFILE).error(),
              PackageError::invalid("Gatekeeper did not accept the notarized disk image: " + image +
                                    ": rejected\nsource=Insufficient Context"));
}

}  // namespace
}  // namespace package::macos::update_release
