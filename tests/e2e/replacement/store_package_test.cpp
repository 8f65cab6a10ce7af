// The store installer package with the real tools inside the simulated Mac: the keychain of the
// signing kit, the productbuild and pkgutil stand-ins over a real xar archive, real openssl.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include <fmt/format.h>

#include "packaging/macos/host.hpp"
#include "packaging/macos/replacement/store_package.hpp"
#include "packaging/settings.hpp"
#include "tests/support/signing_kit.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::store_package {
namespace {

namespace fs = std::filesystem;
using package::testing::read_file;
using package::testing::SigningKit;
using package::testing::TempDir;
using package::testing::write_file;

// The system host, with a hook that runs after each command (to change the package it made).
class HookedHost : public SystemHost {
public:
    std::function<void(const Invocation&)> after;
    // Copies the invocation before it is moved into the real run, so the hook still sees the
    // program and arguments; the hook runs after the command has finished but before its result
    // goes back to the build, so any later step of the build sees the file the hook changed.
    Result<std::string> run(Invocation invocation) override {
        const Invocation asked = invocation;
        auto result = SystemHost::run(std::move(invocation));
        if (after) after(asked);
        return result;
    }
};

// Keychain folder inside the simulated root, where each identity is a .pem and .key pair sharing
// one base name.
std::string keychain() { return std::string(std::getenv("VESK_SIMULATED_ROOT")) + "/security/keychain/"; }

// Each row builds in a fresh temporary folder and checks one outcome: a signed package, an exact
// error sentence, or a failed command.
TEST(StorePackageOnTheMac, EachKeychainCaseEndsInAPackageOrItsSentence) {
    VESK_RUN_INSIDE_SIMULATED_MAC();
    SigningKit kit;
    ASSERT_TRUE(kit.made());
    const std::string team(settings::TEAM_IDENTIFIER);
    const std::string not_store = fmt::format(
        "Installer certificate must be Mac Installer Distribution for {}; Developer ID is not a store certificate", team);
    const std::string unavailable = "Mac App Store installer identity is unavailable or ambiguous";

    // The expected field takes one of three forms: "ok" for a built package, text starting with
    // "/" naming the program whose command must fail, or otherwise the exact error text. The
    // arrange field may be null.
    struct Row {
        std::string name;
        std::string identity;
        std::function<void(HookedHost&, const std::string& output)> arrange;
        std::string expected;  // "ok" for a package
    };
    // The cast to unsigned char keeps std::tolower defined for bytes above 127, and the lower-case
    // row shows that the SHA-1 is matched without regard to case.
    auto lower = [](std::string text) {
        for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        return text;
    };
    const Row rows[] = {
        // The expired twin of the same name is in the keychain too: only the requested SHA-1 counts.
        {"store installer, lower case", lower(kit.sha1("installer")), nullptr, "ok"},
        {"Developer ID Installer", kit.sha1("developer-id-installer"), nullptr, not_store},
        {"Developer ID Application", kit.sha1("developer-id"), nullptr, not_store},
        {"expired twin", kit.sha1("expired-installer"), nullptr, unavailable},
        {"changed after signing", kit.sha1("installer"),
         [](HookedHost& host, const std::string&) {
             // After productbuild writes the package named by its last argument, this flips the
             // lowest bit of the third byte from the end (for example 0x41 becomes 0x40). The
             // expected failure is then a Command error whose subject is pkgutil.
             host.after = [](const Invocation& invocation) {
                 if (invocation.program != "/usr/bin/productbuild") return;
                 std::string bytes = read_file(invocation.arguments.back());
                 bytes[bytes.size() - 3] = static_cast<char>(bytes[bytes.size() - 3] ^ 1);
                 write_file(invocation.arguments.back(), bytes);
             };
         },
         "/usr/sbin/pkgutil"},
        {"existing output", kit.sha1("installer"),
         [](HookedHost&, const std::string& output) { write_file(output, "earlier"); }, "Store package output already exists"},
    };
    // A fresh TempDir and a fresh host for every row, so no hook or output carries over from one
    // row to the next.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        TempDir dir;
        const std::string app = dir / "Vesk.app";
        fs::create_directories(app + "/Contents/MacOS");
        write_file(app + "/Contents/Info.plist", "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict/></plist>\n");
        write_file(app + "/Contents/MacOS/Vesk", "binary", 0755);
        const std::string output = dir / "Vesk.pkg";
        HookedHost host;
        // Runs before build, so the hook is in place for every command and the existing-output
        // file is there from the start.
        if (row.arrange) row.arrange(host, output);
        const Status result = build(host, app, output, row.identity, dir.path());
        // The test expects no leftover signing folder after any row, whether the build succeeded
        // or failed.
        EXPECT_FALSE(fs::exists(dir / "store-package-signing"));
        if (row.expected == "ok") {
            ASSERT_TRUE(result) << result.error().text();
            ASSERT_TRUE(fs::is_regular_file(output));
            // A xar archive starts with the magic bytes "xar!".
            EXPECT_EQ(read_file(output).substr(0, 4), "xar!");
            SystemHost system;
            // Checked with a plain SystemHost, so no hook touches this verification.
            const auto report = run(system, "/usr/sbin/pkgutil", {"--check-signature", output});
            ASSERT_TRUE(report) << report.error().text();
            // The report must list the store installer certificate first in the chain, not a
            // Developer ID one.
            EXPECT_NE(report->find("1. 3rd Party Mac Developer Installer: "), std::string::npos) << *report;
        } else {
            ASSERT_FALSE(result);
            if (row.expected.starts_with("/")) {
                EXPECT_EQ(result.error().kind(), PackageError::Kind::Command) << result.error().text();
                EXPECT_EQ(result.error().subject(), row.expected);
            } else {
                EXPECT_EQ(result.error().text(), row.expected);
            }
            // That row wrote the output itself beforehand, so its file must still be there. Every
            // other failing row must leave no output.
            if (row.name != "existing output") {
                EXPECT_FALSE(fs::exists(output));
            }
        }
    }

    // The same identity in two keychains is ambiguous.
    fs::copy_file(keychain() + "installer.pem", keychain() + "installer-again.pem");
    // Copying the same key pair under a second name puts one identity in the keychain twice.
    fs::copy_file(keychain() + "installer.key", keychain() + "installer-again.key");
    TempDir dir;
    // Only a bare Contents folder exists, yet the identity sentence is still the expected result.
    fs::create_directories(dir / "Vesk.app/Contents");
    SystemHost host;
    const Status twice = build(host, dir / "Vesk.app", dir / "Vesk.pkg", kit.sha1("installer"), dir.path());
    ASSERT_FALSE(twice);
    EXPECT_EQ(twice.error().text(), unavailable);
    EXPECT_FALSE(fs::exists(dir / "store-package-signing"));
}

}  // namespace
}  // namespace package::macos::store_package
