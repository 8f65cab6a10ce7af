// `package --release-update` as the real binary in the simulated Mac on the sample checkout: the
// whole cut, its install smoke test, and the refusals that leave the previous cut in place.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <regex>

#include "formats/json.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/install/install_gate.hpp"
#include "packaging/settings.hpp"
#include "packaging/sparkle_signature.hpp"
#include "tests/support/release_build.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/upstream_fixtures.hpp"
#include "tests/support/vesk_checkout.hpp"

namespace package::macos {
namespace {

namespace fs = std::filesystem;
namespace json = formats::json;
using testing::read_file;
using testing::write_file;

// The error_code overload makes a missing directory give an empty list rather than throw. Sorting
// keeps snapshots comparable whatever order the directory is read in.
std::vector<std::string> names_in(const std::string& directory) {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(directory, error)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// One enclosure attribute of the appcast, as written.
std::string attribute(const std::string& appcast, const std::string& name) {
    // Requiring a leading space matches the attribute itself and not a longer name ending with it.
    // The first occurrence wins, and an absent attribute gives an empty string.
    std::smatch found;
    if (!std::regex_search(appcast, found, std::regex(" " + name + "=\"([^\"]*)\""))) return {};
    return found[1];
}

// The update directory's names and the bytes of its receipt: what a refused cut must not change.
struct Snapshot {
    std::vector<std::string> names;
    std::string receipt;
    // Two snapshots are equal only when both the sorted names and the receipt bytes match.
    bool operator==(const Snapshot&) const = default;
};

class ReleaseUpdate : public ::testing::Test {
protected:
    testing::TempDir work_;
    std::string root_;
    std::string checkout_;
    std::string update_;
    testing::Environment environment_;

    // Without VESK_SIMULATED_TEST, SetUp does nothing and the fields stay empty.
    void SetUp() override {
        if (!std::getenv("VESK_SIMULATED_TEST")) return;
        root_ = std::getenv("VESK_SIMULATED_ROOT");
        testing::publish_upstream(root_);
        checkout_ = testing::vesk_checkout(work_ / "vesk");
        const std::string identity = testing::developer_id(root_, work_ / "kit");
        environment_ = testing::environment_here();
        // The build's output goes under work_, and signing uses the identity and kit that
        // developer_id prepared.
        for (auto [name, value] : std::initializer_list<std::pair<std::string, std::string>>{
                 {"CARGO_TARGET_DIR", work_ / "target"},
                 {"VESK_MAC_DEVELOPER_ID", identity},
                 {"VESK_MAC_SIGNING_IDENTITY", identity},
                 {"VESK_MAC_PROVISIONING_PROFILE", work_ / "kit/profiles/distribution.provisionprofile"},
                 {"VESK_MAC_ENTITLEMENTS", work_ / "kit/entitlements/app.entitlements"},
                 {"VESK_SIMULATED_PACKAGE_BINARY", VESK_PACKAGE_BINARY},
                 {"VESK_UI_SCRIPT", work_ / "ui.json"}})
            environment_.emplace_back(name, value);
        // The scripted window server: the simulated Mac's own window records.
        write_file(work_ / "ui.json", "{}");
        // Finder's pauses and the image detaches go by at once.
        write_file(root_ + "/sleep/fast", "");
        // This lies under the CARGO_TARGET_DIR set above, which is why it is only assigned after
        // the environment is built.
        update_ = work_ / "target/macos/release/update";
        // A `--notices` run must succeed before any test starts a cut.
        const testing::RunResult notices = package({"--notices"});
        ASSERT_EQ(notices.status, 0) << notices.describe();
    }

    // The binary's path goes first. The extra variables are appended after the fixture's own, and
    // the run starts in the checkout.
    testing::RunResult package(std::vector<std::string> arguments, const testing::Environment& extra = {}) {
        arguments.insert(arguments.begin(), VESK_PACKAGE_BINARY);
        testing::Environment environment = environment_;
        environment.insert(environment.end(), extra.begin(), extra.end());
        return testing::run_here(arguments, environment, checkout_);
    }

    Snapshot snapshot() const { return {names_in(update_), read_file(update_ + "/release.json")}; }

    // A refused cut: exit status 1, the sentence on standard error, the previous cut as it was.
    void expect_refused(const testing::RunResult& result, const std::string& sentence, const Snapshot& before) {
        EXPECT_EQ(result.status, 1) << result.describe();
        EXPECT_TRUE(result.standard_error.ends_with(sentence + "\n")) << result.describe();
        EXPECT_EQ(snapshot(), before);
    }
};

TEST_F(ReleaseUpdate, CutsAnInstallationTestedUpdateAndKeepsItThroughRefusals) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    // The surrounding whitespace must be trimmed, and the & and <> must reach the appcast
    // unescaped inside CDATA.
    write_file(work_ / "notes.txt", "\n  Faster search & <better> sync\n");
    const testing::RunResult cut = package({"--release-update"}, {{"VESK_MAC_UPDATE_NOTES", work_ / "notes.txt"}});
    ASSERT_EQ(cut.status, 0) << cut.describe();

    // The version comes from the receipt, so the checks below do not need to know it in advance.
    const json::Value record = *json::parse(read_file(update_ + "/release.json"));
    const std::string version = record.at("version").get<std::string>();
    // The build's bundle, the smoke test's proof, then the cut.
    EXPECT_EQ(cut.standard_output, work_ / "target/macos/release/Vesk.app\n" + update_ +
                                       "/install-validation.json\nCut and installation-tested Vesk " + version +
                                       " into " + update_ + "\n")
        << cut.describe();
    EXPECT_EQ(record.size(), 19u);
    for (const std::string& name : {std::string("Install Vesk.app"), "Vesk-" + version + ".dmg", "Vesk-" + version + ".zip",
                                    std::string("appcast.xml"), std::string("release.json"),
                                    std::string("install-validation.json")})
        EXPECT_TRUE(fs::exists(update_ + "/" + name)) << name;
    EXPECT_TRUE(fs::is_directory(work_ / "target/macos/release/Vesk.app"));

    // Installed copies accept the archive the appcast names.
    const std::string archive = update_ + "/Vesk-" + version + ".zip";
    const std::string appcast = read_file(update_ + "/appcast.xml");
    // The appcast is checked as a fixed layout: 18 newlines and a 19-member receipt.
    EXPECT_EQ(std::count(appcast.begin(), appcast.end(), '\n'), 18);
    EXPECT_NE(appcast.find("<![CDATA[Faster search & <better> sync]]>"), std::string::npos) << appcast;
    const std::string signature = attribute(appcast, "sparkle:edSignature");
    EXPECT_EQ(signature, record.at("signature").get<std::string>());
    // The archive must verify under the public key that installed copies trust, with the signature
    // the appcast carries.
    EXPECT_TRUE(sparkle_signature::verify(*settings::UPDATE_PUBLIC_KEY, signature, read_file(archive)));
    EXPECT_EQ(attribute(appcast, "length"), std::to_string(fs::file_size(archive)));
    EXPECT_EQ(record.at("sha256").get<std::string>(), *sparkle::digest(archive));
    EXPECT_EQ(record.at("appcast_sha256").get<std::string>(), *sparkle::digest(update_ + "/appcast.xml"));
    // unzip -Z1 lists one member name per line, so the executable's full path followed by a
    // newline must appear.
    const testing::RunResult listed = testing::run_here({"unzip", "-Z1", archive}, environment_, "/");
    EXPECT_NE(listed.standard_output.find("Vesk.app/Contents/MacOS/vesk\n"), std::string::npos) << listed.describe();
    // The installer on the image runs on Apple silicon only.
    const testing::RunResult archs = testing::run_here(
        {"/usr/bin/lipo", "-archs", update_ + "/Install Vesk.app/Contents/MacOS/VeskInstaller"}, environment_, "/");
    EXPECT_EQ(white_space_words(archs.standard_output), std::vector<std::string>{"arm64"}) << archs.describe();
    EXPECT_TRUE(install_gate::verify(record, update_)) << read_file(update_ + "/install-validation.json");

    // Every refusal below is compared with this snapshot.
    const Snapshot good = snapshot();
    // A failed build keeps the previous cut whole.
    const testing::RunResult broken = package({"--release-update"}, {{"VESK_SIMULATED_DX_FAIL", "1"}});
    EXPECT_EQ(broken.status, 1) << broken.describe();
    EXPECT_EQ(snapshot(), good);

    // Notes that are not short or not text, and refused credentials, stop it before anything.
    write_file(work_ / "empty.txt", "");
    // One byte past 65536 gives the "too long" case. The empty file gives the other case with the
    // same sentence.
    write_file(work_ / "long.txt", std::string(65537, 'a'));
    write_file(work_ / "cdata.txt", "ends ]]> early");
    write_file(work_ / "control.txt", "rings \a the bell");
    // "]]>" would end the CDATA section early, and the bell character cannot appear in XML text.
    for (auto [notes, sentence] : {std::pair{work_ / "empty.txt", "Release notes must be a short text file"},
                                   {work_ / "long.txt", "Release notes must be a short text file"},
                                   {work_ / "cdata.txt", "Release notes cannot contain ]]> or be blank"},
                                   {work_ / "control.txt", "Release notes cannot contain characters that XML forbids"}})
        expect_refused(package({"--release-update"}, {{"VESK_MAC_UPDATE_NOTES", notes}}), sentence, good);
    // Naming another profile makes the notary refuse the credentials. The sentence must both start
    // with the refusal and end with the setup instructions.
    write_file(root_ + "/notary/credentials", "another-profile\n");
    const testing::RunResult refused = package({"--release-update"});
    expect_refused(refused,
                   "Save them in the login Keychain once with `xcrun notarytool store-credentials vesk-notary "
                   "--keychain ~/Library/Keychains/login.keychain-db --key <AuthKey.p8> --key-id <key id> --issuer "
                   "<issuer id>`, or set VESK_NOTARY_KEY, VESK_NOTARY_KEY_ID and VESK_NOTARY_ISSUER.",
                   good);
    EXPECT_TRUE(refused.standard_error.starts_with("The notary service did not accept the release credentials: "))
        << refused.describe();
    // Removing the file lets the next run get past the notary.
    fs::remove(root_ + "/notary/credentials");

    // sign_update with a key the app does not trust: refused after the archive is signed.
    fs::create_directories(root_ + "/sparkle/keychain");
    // A fresh Ed25519 key under the account that sign_update uses. The archive gets signed, but
    // not with the key that SUPublicEDKey names.
    const testing::RunResult key =
        testing::run_here({"openssl", "genpkey", "-algorithm", "ed25519", "-out",
                           root_ + "/sparkle/keychain/vesk-rust-mac-updates.pem"},
                          environment_, "/");
    ASSERT_EQ(key.status, 0) << key.describe();
    const testing::RunResult foreign = package({"--release-update"});
    EXPECT_EQ(foreign.status, 1) << foreign.describe();
    EXPECT_TRUE(foreign.standard_error.ends_with(
        "Installed copies would refuse this update: the trusted key does not verify the signature. sign_update "
        "signed it with the key under the account vesk-rust-mac-updates, which must be the release key SUPublicEDKey "
        "names\n"))
        << foreign.describe();
    // This refusal comes after signing and is checked against no snapshot. The test expects the
    // receipt to be gone afterwards.
    EXPECT_FALSE(fs::exists(update_ + "/release.json"));
}

}  // namespace
}  // namespace package::macos
