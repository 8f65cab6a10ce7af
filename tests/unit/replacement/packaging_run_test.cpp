/*
 * Drives replacement::finish, which stamps, stages and signs a built app, against a scripted Mac.
 * The PackagingRunFinish fixture writes an arm64 executable into a debug Vesk.app and routes lipo
 * and otool to a StandInHost. It also scripts plutil, openssl and codesign, and declares one ready
 * owner in an arm64 candidate payload manifest. Tests loop over rows; after each row they delete
 * the target tree, replace the host and call SetUp again, since SetUp both registers handlers and
 * rebuilds the bundle and owner list. outcome counts a run that reached the unscripted arch -arm64
 * proof as success.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "formats/digest.hpp"
#include "packaging/macos/plist_dictionary.hpp"
#include "packaging/macos/replacement/packaging_run.hpp"
#include "packaging/macos/signing/release_signature.hpp"
#include "packaging/settings.hpp"
#include "tests/support/macho_fixtures.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/stand_in_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::replacement {
namespace {

namespace fs = std::filesystem;
using formats::plist::Dictionary;
using payload_manifest::Kind;
using payload_manifest::Owner;
using payload_manifest::Payload;
using payload_manifest::PayloadManifest;
using testing::ScriptedHost;
using testing::TempDir;

const std::string COMMIT = "0123456789abcdef0123456789abcdef01234567";
const std::string TREE = "89abcdef0123456789abcdef0123456789abcdef";
const std::string SHA1 = "A1B2C3D4E5F60718293A4B5C6D7E8F9012345678";
const std::string PROFILE = "signed provisioning profile";
// Path of a freshly built single-slice arm64 Mach-O fixture; callers read its bytes.
std::string arm64_executable() { return testing::macho_fixture({"--arch", "arm64"}); }

template <typename T>
std::string text(const Result<T>& result) {
    return result ? std::string("ok") : result.error().text();
}

// "ok" for a run that got as far as the application proof, which the scripted Mac does not answer.
std::string outcome(const Result<Finished>& finished) {
    const std::string said = text(finished);
    // The unscripted-command message appears when finish reaches the arch -arm64 launch; any other
    // error text is returned unchanged.
    return said.find("not scripted: /usr/bin/arch -arm64 ") != std::string::npos ? "ok" : said;
}

// Development channel and dev telemetry, matching the Apple Development identity that codesign
// -dvvv reports; certificate_sha1 equals what the openssl script prints.
Manifest development() {
    Manifest manifest;
    manifest.version = "1.3.0";
    manifest.build = "12";
    manifest.source_commit = COMMIT;
    manifest.certificate_sha1 = SHA1;
    manifest.channel = DistributionChannel::development;
    manifest.telemetry_channel = TelemetryChannel::dev;
    return manifest;
}

// Info.plist as the exact-source build leaves it, before the replacement metadata.
Dictionary built_info() {
    Dictionary info;
    info.insert("CFBundleExecutable", "vesk");
    // The direct identifier; a row replacing it with the store identifier is refused as not clean.
    info.insert("CFBundleIdentifier", std::string(settings::DIRECT_APP_IDENTIFIER));
    info.insert("CFBundleShortVersionString", "1.3.0");
    info.insert("LSMinimumSystemVersion", "14.0");
    info.insert("VeskSourceCommit", COMMIT);
    info.insert("VeskSourceTree", TREE);
    return info;
}

// A built arm64 bundle, the one owner of its declared payloads, and a Mac whose lipo and otool
// are the stand-ins, whose codesign signs as `sign` says and proves a development signature.
class PackagingRunFinish : public ::testing::Test {
protected:
    void SetUp() override {
        // Mode 0755 so that the main executable is executable inside the bundle.
        testing::write_file(bundle + "/Contents/MacOS/vesk", testing::read_file(arm64_executable()), 0755);
        // Both the absolute and the bare otool names go to the StandInHost, so either spelling of
        // the call is answered.
        for (const char* tool : {"/usr/bin/lipo", "/usr/bin/otool", "otool"})
            host.on(tool, std::nullopt, [this](const Invocation& i) { return tools.run(i); });
        // Always answers 14.0, the LSMinimumSystemVersion that built_info writes.
        host.on("/usr/bin/plutil", std::nullopt, [](const Invocation&) { return Result<std::string>("14.0\n"); });
        host.on("/usr/bin/openssl", std::nullopt,
                [](const Invocation&) { return Result<std::string>("SHA1 Fingerprint=" + SHA1 + "\n"); });
        host.on("/usr/bin/codesign", std::nullopt, [this](const Invocation& invocation) -> Result<std::string> {
            const auto& a = invocation.arguments;
            const std::string team(settings::TEAM_IDENTIFIER);
            // These two first arguments mark signing calls. The signed path is the last argument
            // and goes to the replaceable sign hook, which tests use to record or alter what is
            // signed.
            if (a.at(0) == "--force" || a.at(0) == "--generate-entitlement-der") {
                sign(a.back());
                return std::string();
            }
            if (a.at(0) == "--verify") return std::string();
            if (a.at(0) == "-dvvv")
                return "Identifier=" + std::string(settings::DEBUG_APP_IDENTIFIER) +
                       "\nCodeDirectory v=20500 size=300 flags=0x10000(runtime) hashes=4+7 location=embedded\n"
                       "Authority=Apple Development: Sam Simulated (" + team + ")\nTeamIdentifier=" + team + "\n";
            // Only the app bundle gets entitlements; nested code gets an empty answer.
            if (a.at(1) == "--entitlements")
                return fs::path(a.back()).filename() == "Vesk.app"
                           ? *formats::plist::write_xml(*replacement_metadata::entitlements(settings::DEBUG_APP_IDENTIFIER))
                           : std::string();
            // Writes the leaf certificate at the prefix plus 0, as certificate extraction would.
            testing::write_file(a.at(1).substr(std::string("--extract-certificates=").size()) + "0", "leaf");
            return std::string();
        });
        payload.scope = "arm64_candidate";
        // One owner, session 02, at COMMIT and TREE with no payloads; declare adds them.
        payload.owners = {Owner{"02", COMMIT, TREE, {}, true, false}};
    }

    // Declares a Mach-O file of the bundle as the owner's framework binary.
    void declare(const std::string& relative, const std::string& fixture) {
        testing::write_file(bundle + "/" + relative, testing::read_file(fixture), 0755);
        // The recorded digest is of the fixture's bytes as written, with arm64, minimum 14.0 and
        // kind framework_binary.
        payload.owners[0].payloads.push_back(
            Payload{relative, formats::digest::sha256_hex(testing::read_file(fixture)), {"arm64"}, "14.0",
                    Kind::framework_binary});
    }

    Result<Finished> finish(const Dictionary& info) {
        EXPECT_TRUE(write_plist(bundle + "/Contents/Info.plist", info));
        auto scratch = SigningScratch::create(dir / "target");
        // A scratch that cannot be created ends the run with its error.
        if (!scratch) return std::unexpected(scratch.error());
        RunInputs inputs{host,  payload, *scratch, dir.path(), settings, false, true, bundle, manifest,
                         PROFILE, source, document, admitted};
        return replacement::finish(inputs, nullptr);
    }

    // Declared before bundle, whose initialiser uses it; member order decides construction order.
    TempDir dir;
    const std::string bundle = dir / "target/macos/debug/Vesk.app";
    testing::StandInPath path;
    testing::StandInHost tools;
    ScriptedHost host;
    // A no-op until a test installs its own hook.
    std::function<void(const std::string& code)> sign = [](const std::string&) {};
    PayloadManifest payload;
    BuildSettings settings;
    Manifest manifest = development();
    SourceState source{COMMIT, ""};
    formats::json::Value document = formats::json::Value::object();
    // Left empty, so no candidate qualification is supplied.
    std::optional<verification_profile_contract::CandidateQualification> admitted;
};

// The built app is the exact-source build without the development updater's keys, or nothing is
// stamped, staged or signed.
TEST_F(PackagingRunFinish, TheBuiltAppMustBeTheCleanExactSourceBuild) {
    const std::string dirty =
        "Replacement input must be a clean, exact-source package without the Rust development updater";
    struct Row {
        std::string name;
        std::function<void(Dictionary&)> change;
        std::string expected;
    };
    // Commit and tree must match in form and value, with the direct identifier and no updater
    // keys. SU as a whole key is refused while a one-letter S passes, and an upper-case tree is
    // accepted here.
    const Row rows[] = {
        {"another commit", [](Dictionary& d) { d.set("VeskSourceCommit", std::string(40, 'a')); }, dirty},
        {"no commit", [](Dictionary& d) { d.erase("VeskSourceCommit"); }, dirty},
        {"a short tree", [](Dictionary& d) { d.set("VeskSourceTree", TREE.substr(1)); }, dirty},
        {"a tree not hex", [](Dictionary& d) { d.set("VeskSourceTree", "g" + TREE.substr(1)); }, dirty},
        {"a tree as a Boolean", [](Dictionary& d) { d.set("VeskSourceTree", true); }, dirty},
        {"the store identifier",
         [](Dictionary& d) { d.set("CFBundleIdentifier", std::string(settings::STORE_APP_IDENTIFIER)); }, dirty},
        {"an update feed", [](Dictionary& d) { d.set("SUFeedURL", "https://example.com/appcast.xml"); }, dirty},
        {"an updater key of two letters", [](Dictionary& d) { d.set("SU", true); }, dirty},
        {"a key named S", [](Dictionary& d) { d.set("S", true); }, "ok"},
        {"an upper-case tree", [](Dictionary& d) { d.set("VeskSourceTree", "89ABCDEF" + TREE.substr(8)); }, "ok"},
    };
    for (const Row& row : rows) {
        Dictionary info = built_info();
        row.change(info);
        EXPECT_EQ(outcome(finish(info)), row.expected) << row.name;
        if (row.expected == dirty) {
            // A refused input leaves the host with no recorded invocation, so nothing was run.
            EXPECT_TRUE(host.recorded().empty()) << row.name;
        }
        fs::remove_all(dir / "target");
        // Assigning a fresh host drops the previous row's handlers and recordings before SetUp
        // registers them again.
        host = ScriptedHost();
        SetUp();
    }
}

// Nested code is a library or a loadable bundle unless the Zadar input declares it.
TEST_F(PackagingRunFinish, NestedCodeMustBeALibraryOrALoadableBundle) {
    const std::string undeclared =
        "Undeclared executable helper: services must declare sandbox inheritance before packaging";
    struct Row {
        std::string name;
        std::string relative;
        std::vector<std::string> fixture;
        std::string expected;
    };
    // A dylib and a loadable bundle pass undeclared; a plain executable does not, even when its
    // file name contains the words DYLIB and BUNDLE.
    const Row rows[] = {
        {"a library", "Contents/Frameworks/libextra.dylib",
         {"--arch", "arm64", "--kind", "dylib", "--install-name", "@rpath/libextra.dylib"}, "ok"},
        {"a loadable bundle", "Contents/PlugIns/Extra.bundle/Contents/MacOS/Extra", {"--arch", "arm64", "--kind", "bundle"},
         "ok"},
        {"a command-line tool", "Contents/Resources/tool", {"--arch", "arm64"}, undeclared},
        // otool's answer begins with the path, whose words do not make a tool a library.
        {"a tool named like a library", "Contents/Resources/tool DYLIB BUNDLE", {"--arch", "arm64"}, undeclared},
    };
    for (const Row& row : rows) {
        declare(row.relative, testing::macho_fixture(row.fixture));
        std::vector<std::string> signed_code;
        // Records every signed path in order for the check below.
        sign = [&](const std::string& code) { signed_code.push_back(code); };
        EXPECT_EQ(outcome(finish(built_info())), row.expected) << row.name;
        // The signer receives canonical paths, so the expectation is built from the canonical
        // bundle.
        const std::string canonical_bundle = fs::canonical(bundle).string();
        if (row.expected == undeclared) {
            // For a refused row only the main executable had been signed, so the refusal comes
            // before any nested code or the bundle itself is signed.
            EXPECT_EQ(signed_code, std::vector<std::string>{canonical_bundle + "/Contents/MacOS/vesk"}) << row.name;
        }
        fs::remove_all(dir / "target");
        host = ScriptedHost();
        SetUp();
    }
}

// What the app's signature binds must be what the run wrote: Info.plist and the embedded profile.
TEST_F(PackagingRunFinish, SigningMustLeaveTheMetadataAndTheProfileAsWritten) {
    struct Row {
        std::string name;
        std::string file;
        std::string expected;
    };
    const Row rows[] = {
        {"Info.plist", "Contents/Info.plist", "Signed replacement metadata changed during packaging"},
        {"the profile", "Contents/embedded.provisionprofile", "Embedded profile changed during signing"},
    };
    for (const Row& row : rows) {
        // Appends a newline to the row's file only when the bundle itself is signed, as if signing
        // had altered it.
        sign = [&](const std::string& code) {
            if (fs::path(code).filename() != "Vesk.app") return;
            const std::string file = code + "/" + row.file;
            testing::write_file(file, testing::read_file(file) + "\n");
        };
        // Uses text rather than outcome, because the change must be caught before the run reaches
        // the application proof.
        EXPECT_EQ(text(finish(built_info())), row.expected) << row.name;
        fs::remove_all(dir / "target");
        host = ScriptedHost();
        SetUp();
    }
}

}  // namespace
}  // namespace package::macos::replacement
