// The pinned update-framework release in the build directory and its embedding into a bundle,
// with curl, tar, ditto and codesign scripted.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "packaging/macos/signing/sparkle.hpp"
#include "packaging/settings.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/sparkle_layout.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/upstream_fixtures.hpp"

namespace package::macos::sparkle {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::ScriptedHost;
using testing::TempDir;
using testing::write_file;

// A release folder as the pinned archive holds it.
void lay_release(const std::string& folder) {
    // Builds the framework tree with the shared layout helper, using "code" as the binary's
    // content, so an undamaged extraction passes validate_distribution. The Embed fixture and the
    // fresh-release test also use this to build a reference copy.
    testing::lay_sparkle_framework(folder + "/Sparkle.framework", "code");
    // Mode 0755 makes the tool executable. The no_sign_update case removes this file to show that
    // a release without it is refused.
    write_file(folder + "/bin/sign_update", "tool", 0755);
}

// The build directory's update-framework cache, with curl serving the fixture archive and tar
// laying the release (changed by `damage` when a test wants a bad one).
class Distribution : public ::testing::Test {
protected:
    // The host is scripted so curl serves the fixture archive and tar writes a release into its -C
    // folder. damage_ is read when tar runs, not here, so a test can set it after construction and
    // before calling distribution.
    Distribution() {
        testing::serve_upstream(host_);
        host_.on("/usr/bin/tar", std::nullopt, [this](const Invocation& invocation) -> Result<std::string> {
            // Writes where the real tar would extract: release_ + ".extracting" for distribution,
            // or the embedding folder for fresh_release.
            const std::string folder = testing::argument_after(invocation, "-C");
            lay_release(folder);
            // An empty std::function converts to false, so tests that leave damage_ unset get a
            // valid release.
            if (damage_) damage_(folder);
            return std::string();
        });
    }

    // Goes through host_, so every curl and tar call is recorded for the assertions and for
    // runs().
    Result<std::string> distribution() { return sparkle::distribution(host_, target_); }

    // Counts recorded calls to one program. Two distribution calls that record one curl and one
    // tar run prove the cache was reused.
    std::size_t runs(const std::string& program) const {
        return std::count_if(host_.recorded().begin(), host_.recorded().end(),
                             [&](const Invocation& invocation) { return invocation.program == program; });
    }

    // temp_ is declared first because members are initialised in declaration order and every path
    // below derives from it.
    TempDir temp_;
    std::string target_ = temp_ / "build/target";
    std::string cache_ = target_ + "/sparkle";
    // The archive and release names carry the pinned version, and the tests assert against these
    // exact paths.
    std::string archive_ = cache_ + "/Sparkle-2.10.0.tar.xz";
    std::string release_ = cache_ + "/2.10.0";
    ScriptedHost host_;
    std::function<void(const std::string&)> damage_;
};

// On a cold cache, curl writes to archive_ + ".download" and tar extracts into release_ +
// ".extracting". Neither staging name remains afterwards, so both were moved to their final names.
TEST_F(Distribution, FirstCallDownloadsProvesAndExtracts) {
    auto release = distribution();
    ASSERT_TRUE(release) << release.error().text();
    EXPECT_EQ(*release, release_);
    ASSERT_EQ(host_.recorded().size(), 2u);
    const Invocation& curl = host_.recorded()[0];
    EXPECT_EQ(curl.program, "/usr/bin/curl");
    // The --max-filesize value equals the largest size verify_archive accepts, as the
    // SizeBoundsComeBeforeTheDigest test shows.
    EXPECT_EQ(curl.arguments,
              (std::vector<std::string>{"--fail", "--location", "--silent", "--show-error", "--retry", "2",
                                        "--connect-timeout", "30", "--max-time", "300", "--max-filesize", "67108864",
                                        "--output", archive_ + ".download", std::string(settings::SPARKLE_ARCHIVE.url)}));
    EXPECT_TRUE(curl.environment.empty());
    // Neither call clears the environment or captures stderr, so curl's and tar's own messages
    // reach the terminal.
    EXPECT_FALSE(curl.clean_environment || curl.capture_stderr);
    const Invocation& tar = host_.recorded()[1];
    EXPECT_EQ(tar.program, "/usr/bin/tar");
    EXPECT_EQ(tar.arguments,
              (std::vector<std::string>{"-x", "-J", "-f", archive_, "-C", release_ + ".extracting",
                                        "./Sparkle.framework", "./bin/sign_update"}));
    EXPECT_TRUE(tar.environment.empty());
    EXPECT_FALSE(tar.clean_environment || tar.capture_stderr);
    // The cached archive is byte-for-byte the fixture that serve_upstream handed to curl.
    EXPECT_EQ(read_file(archive_), read_file(testing::upstream_fixture(settings::SPARKLE_ARCHIVE.url)));
    EXPECT_FALSE(fs::exists(archive_ + ".download"));
    EXPECT_FALSE(fs::exists(release_ + ".extracting"));
    EXPECT_TRUE(validate_distribution(release_));
}

// Only the first call touches the network or tar. The second finds a matching archive and a valid
// release and returns the release at once.
TEST_F(Distribution, LaterCallsReuseArchiveAndRelease) {
    ASSERT_TRUE(distribution());
    ASSERT_TRUE(distribution());
    EXPECT_EQ(runs("/usr/bin/curl"), 1u);
    EXPECT_EQ(runs("/usr/bin/tar"), 1u);
}

// Replacing the Versions/Current link with a directory makes the cached release invalid. The next
// call extracts again from the cached archive (curl 1, tar 2) and replaces the whole folder: the
// stray file is gone and the link is restored.
TEST_F(Distribution, BrokenReleaseIsExtractedAgainFromTheCachedArchive) {
    ASSERT_TRUE(distribution());
    fs::remove(release_ + "/Sparkle.framework/Versions/Current");
    fs::create_directory(release_ + "/Sparkle.framework/Versions/Current");
    write_file(release_ + "/stale", "left from before");
    auto release = distribution();
    ASSERT_TRUE(release) << release.error().text();
    EXPECT_EQ(runs("/usr/bin/curl"), 1u);
    EXPECT_EQ(runs("/usr/bin/tar"), 2u);
    EXPECT_FALSE(fs::exists(release_ + "/stale"));
    EXPECT_TRUE(fs::is_symlink(release_ + "/Sparkle.framework/Versions/Current"));
}

// A staging folder left by an interrupted run is cleared before tar runs, so its contents never
// reach the release.
TEST_F(Distribution, LeftoverExtractionIsRemovedFirst) {
    write_file(release_ + ".extracting/junk", "half an extraction");
    ASSERT_TRUE(distribution());
    EXPECT_FALSE(fs::exists(release_ + "/junk"));
}

// A cached archive with the wrong digest is refused before any host call. It is neither deleted
// nor downloaded again, so the bad file stays for inspection.
TEST_F(Distribution, CachedArchiveWithAnotherDigestIsRefusedWithoutDownloading) {
    write_file(archive_, "another archive");
    EXPECT_EQ(distribution().error(), PackageError::invalid("Sparkle release archive does not match the pinned digest"));
    EXPECT_TRUE(host_.recorded().empty());
    EXPECT_EQ(read_file(archive_), "another archive");
}

// The archive is checked on every call, even when a valid release already exists, so a change
// after the first extraction is still reported.
TEST_F(Distribution, CachedArchiveIsProvedEvenWithAValidRelease) {
    ASSERT_TRUE(distribution());
    write_file(archive_, "changed since");
    EXPECT_EQ(distribution().error(), PackageError::invalid("Sparkle release archive does not match the pinned digest"));
}

// A separate host is used because its curl writes wrong bytes. The refused download is never moved
// to archive_ and stays under its .download name.
TEST_F(Distribution, DownloadWithAnotherDigestStaysAsTheDownload) {
    ScriptedHost host;
    host.on("/usr/bin/curl", std::nullopt, [](const Invocation& invocation) -> Result<std::string> {
        write_file(testing::argument_after(invocation, "--output"), "not the release");
        return std::string();
    });
    EXPECT_EQ(sparkle::distribution(host, target_).error(),
              PackageError::invalid("Sparkle release archive does not match the pinned digest"));
    EXPECT_FALSE(fs::exists(archive_));
    EXPECT_EQ(read_file(archive_ + ".download"), "not the release");
}

// A directory at archive_ is not taken as a cached archive, so curl runs. Moving the download onto
// that directory then fails, which is reported as an Io error about the .download path.
TEST_F(Distribution, ArchiveThatIsADirectoryIsDownloaded) {
    fs::create_directories(archive_);
    auto release = distribution();
    ASSERT_FALSE(release);
    EXPECT_EQ(release.error().kind(), PackageError::Kind::Io);  // the rename cannot replace it
    EXPECT_EQ(release.error().subject(), archive_ + ".download");
    EXPECT_EQ(runs("/usr/bin/curl"), 1u);
}

// The first host serves the archive but its tar fails. That failure is returned unchanged and
// leaves no release.
TEST_F(Distribution, FailingCurlAndTarReturnTheirErrors) {
    const PackageError failed = PackageError::command("/usr/bin/tar", "exit status: 2: tar: bad\n");
    ScriptedHost host;
    testing::serve_upstream(host);
    host.on("/usr/bin/tar", std::nullopt, [failed](const Invocation&) -> Result<std::string> {
        return std::unexpected(failed);
    });
    EXPECT_EQ(sparkle::distribution(host, target_).error(), failed);
    EXPECT_FALSE(fs::exists(release_));

    // The offline host gets a fresh TempDir with no cached archive, so curl must run and its
    // failure is returned as given.
    ScriptedHost offline;
    const PackageError unreachable = PackageError::command("/usr/bin/curl", "exit status: 6: curl: (6) host\n");
    offline.on("/usr/bin/curl", std::nullopt, [unreachable](const Invocation&) -> Result<std::string> {
        return std::unexpected(unreachable);
    });
    TempDir other;
    EXPECT_EQ(sparkle::distribution(offline, other.path()).error(), unreachable);
}

TEST_F(Distribution, TheFrameworkToEmbedComesFreshFromTheArchiveNotFromTheCache) {
    ASSERT_TRUE(distribution());
    const std::string binary = "/Sparkle.framework/Versions/B/Sparkle";
    // This reference copy, laid by the same helper, shows what the archive holds.
    lay_release(temp_ / "pinned");
    write_file(release_ + binary, "changed in the cache");
    write_file(cache_ + "/2.10.0.embedding/left-over", "from a killed build");
    {
        auto fresh = sparkle::fresh_release(host_, target_);
        ASSERT_TRUE(fresh) << fresh.error().text();
        EXPECT_EQ(fresh->path(), cache_ + "/2.10.0.embedding");
        EXPECT_EQ(read_file(fresh->path() + binary), read_file(temp_ / "pinned" + binary));
        EXPECT_FALSE(std::filesystem::exists(fresh->path() + "/left-over"));
        // Unlike distribution's extraction, this one omits ./bin/sign_update.
        EXPECT_EQ(host_.recorded().back().arguments,
                  (std::vector<std::string>{"-x", "-J", "-f", archive_, "-C", fresh->path(), "./Sparkle.framework"}));
    }
    EXPECT_FALSE(std::filesystem::exists(cache_ + "/2.10.0.embedding"));
}

// A regular file at temp_/build blocks creating the cache directory. The error is Io and names
// cache_, not the file in the way.
TEST_F(Distribution, UnusableCacheDirectoryIsAnIoErrorAtIt) {
    write_file(temp_ / "build", "a file");
    auto release = distribution();
    ASSERT_FALSE(release);
    EXPECT_EQ(release.error().kind(), PackageError::Kind::Io);
    EXPECT_EQ(release.error().subject(), cache_);
}

// Each row holds a name (used as the test's name), damage applied to the extracted folder, and the
// message expected from the refusal.
struct ExtractionCase {
    std::string name;
    std::function<void(const std::string& folder)> damage;
    std::string message;
};

// Lets gtest print a row by its name instead of dumping the std::function's bytes.
void PrintTo(const ExtractionCase& c, std::ostream* out) { *out << c.name; }

// Inherits Distribution, so each row runs with the scripted curl and with tar applying the row's
// damage.
class ExtractionRefusal : public Distribution, public ::testing::WithParamInterface<ExtractionCase> {};

// Each refused extraction leaves nothing at release_. The staging folder stays, to be cleared by
// the next call as LeftoverExtractionIsRemovedFirst shows.
TEST_P(ExtractionRefusal, LeavesNoReleaseInPlace) {
    damage_ = GetParam().damage;
    EXPECT_EQ(distribution().error(), PackageError::invalid(GetParam().message));
    EXPECT_FALSE(fs::exists(release_));
    EXPECT_TRUE(fs::exists(release_ + ".extracting"));
}

INSTANTIATE_TEST_SUITE_P(
    Table, ExtractionRefusal,
    ::testing::Values(
        ExtractionCase{"other_build",
                       [](const std::string& folder) {
                           // Writes the identity plist with one value changed, so it no longer
                           // matches the pinned release.
                           std::string plist = testing::SPARKLE_IDENTITY_PLIST;
                           plist.replace(plist.find("2064"), 4, "2063");
                           write_file(folder + "/Sparkle.framework/Versions/B/Resources/Info.plist", plist);
                       },
                       "Sparkle framework is not the pinned release"},
        ExtractionCase{"other_identifier",
                       [](const std::string& folder) {
                           std::string plist = testing::SPARKLE_IDENTITY_PLIST;
                           // "sparkle-project" is exactly 15 characters, so the replacement swaps
                           // the whole identifier and nothing more.
                           plist.replace(plist.find("sparkle-project"), 15, "another-project");
                           write_file(folder + "/Sparkle.framework/Versions/B/Resources/Info.plist", plist);
                       },
                       "Sparkle framework is not the pinned release"},
        ExtractionCase{"no_downloader",
                       [](const std::string& folder) {
                           // remove_all removes the entry whether the layout helper made it a file
                           // or a tree.
                           fs::remove_all(folder + "/Sparkle.framework/Versions/B/XPCServices/Downloader.xpc");
                       },
                       "Sparkle framework has no Versions/B/XPCServices/Downloader.xpc"},
        ExtractionCase{"binary_is_a_directory",
                       [](const std::string& folder) {
                           // A directory at the binary's path is refused, so the check needs a
                           // regular file, not merely an existing path.
                           fs::remove(folder + "/Sparkle.framework/Versions/B/Sparkle");
                           fs::create_directory(folder + "/Sparkle.framework/Versions/B/Sparkle");
                       },
                       "Sparkle framework has no binary"},
        ExtractionCase{"no_sign_update",
                       [](const std::string& folder) { fs::remove(folder + "/bin/sign_update"); },
                       "Sparkle release has no sign_update tool"}),
    [](const auto& info) { return info.param.name; });

// A wrong size is reported before any hashing. An empty file and a file one byte over the bound
// both get the size message. A file exactly at the bound passes the size check and then fails the
// digest.
TEST(VerifyArchive, SizeBoundsComeBeforeTheDigest) {
    TempDir temp;
    const std::string archive = temp / "Sparkle-2.10.0.tar.xz";
    write_file(archive, "");
    EXPECT_EQ(verify_archive(archive).error(), PackageError::invalid("Sparkle release archive has an unexpected size"));
    write_file(archive, "");
    // truncate grows the empty file to 67108865 bytes without writing data, one byte past the
    // largest accepted size.
    ASSERT_EQ(::truncate(archive.c_str(), 67108865), 0);
    EXPECT_EQ(verify_archive(archive).error(), PackageError::invalid("Sparkle release archive has an unexpected size"));
    ASSERT_EQ(::truncate(archive.c_str(), 67108864), 0);
    EXPECT_EQ(verify_archive(archive).error(),
              PackageError::invalid("Sparkle release archive does not match the pinned digest"));
    // For a missing file, the error text is the path followed by the OS error description.
    EXPECT_EQ(verify_archive(temp / "missing").error().text(), temp / "missing" + ": No such file or directory (os error 2)");
}

TEST(VerifyArchive, TheFixtureIsThePinnedArchive) {
    // Only the simulated flavour's fixture is meant to be the pinned archive, so other flavours
    // skip this check.
    if (settings::FLAVOUR != "simulated") GTEST_SKIP() << "production pins the upstream archive";
    EXPECT_TRUE(verify_archive(testing::upstream_fixture(settings::SPARKLE_ARCHIVE.url)));
}

// A bundle into which the release's framework is embedded, with ditto copying for real.
class Embed : public ::testing::Test {
protected:
    // Lays a release, makes ditto a real recursive copy that keeps symlinks (so Versions/Current
    // stays a link), and makes codesign always succeed.
    Embed() {
        lay_release(release_);
        host_.on("/usr/bin/ditto", std::nullopt, [](const Invocation& invocation) -> Result<std::string> {
            fs::copy(invocation.arguments[0], invocation.arguments[1],
                     fs::copy_options::recursive | fs::copy_options::copy_symlinks);
            return std::string();
        });
        // codesign is registered by bare name because embed invokes it that way, unlike ditto's
        // absolute path.
        host_.on("codesign", std::nullopt, [](const Invocation&) -> Result<std::string> { return std::string(); });
    }

    // The default "-" is the ad hoc identity.
    Status embed(const std::string& identity = "-") { return sparkle::embed(host_, release_, bundle_, identity); }

    TempDir temp_;
    std::string release_ = temp_ / "sparkle/2.10.0";
    std::string bundle_ = temp_ / "Vesk.app";
    std::string framework_ = bundle_ + "/Contents/Frameworks/Sparkle.framework";
    ScriptedHost host_;
};

// Every component is signed with the same arguments: forced re-signing, hardened runtime, a
// timestamp and preserved entitlements.
std::vector<std::string> signing(const std::string& path, const std::string& identity) {
    return {"--force", "--sign", identity, "--options", "runtime", "--timestamp", "--preserve-metadata=entitlements",
            path};
}

// One ditto copy is followed by five signings, from the nested XPC services, Updater.app and
// Autoupdate out to the framework itself. Signing a container seals its already-signed contents,
// so the framework must come last.
TEST_F(Embed, CopiesThenSignsTheComponentsAndLastTheFramework) {
    // Any 40-character string works as the identity, because the scripted codesign accepts
    // whatever it is given.
    const std::string identity = std::string(40, 'A');
    auto status = embed(identity);
    ASSERT_TRUE(status) << status.error().text();
    ASSERT_EQ(host_.recorded().size(), 6u);
    const Invocation& ditto = host_.recorded()[0];
    EXPECT_EQ(ditto.program, "/usr/bin/ditto");
    EXPECT_EQ(ditto.arguments, (std::vector<std::string>{release_ + "/Sparkle.framework", framework_}));
    EXPECT_TRUE(ditto.environment.empty());
    EXPECT_FALSE(ditto.clean_environment || ditto.capture_stderr);
    const std::vector<std::string> order{framework_ + "/Versions/B/XPCServices/Installer.xpc",
                                         framework_ + "/Versions/B/XPCServices/Downloader.xpc",
                                         framework_ + "/Versions/B/Updater.app", framework_ + "/Versions/B/Autoupdate",
                                         framework_};
    // The index is offset by one because recorded()[0] is the ditto call.
    for (std::size_t i = 0; i < order.size(); ++i) {
        const Invocation& codesign = host_.recorded()[i + 1];
        EXPECT_EQ(codesign.program, "codesign");
        EXPECT_EQ(codesign.arguments, signing(order[i], identity));
        EXPECT_TRUE(codesign.environment.empty());
        EXPECT_FALSE(codesign.clean_environment || codesign.capture_stderr);
    }
    EXPECT_TRUE(validate_framework(framework_));
}

TEST_F(Embed, AdHocIdentityHasTheSameArguments) {
    ASSERT_TRUE(embed("-"));
    EXPECT_EQ(host_.recorded().back().arguments, signing(framework_, "-"));
}

// fs::exists follows links and would report false for a dangling link. The refusal therefore has
// to look at the link itself, and it fires before ditto runs.
TEST_F(Embed, ExistingFrameworkIsRefusedBeforeAnythingIsCopied) {
    fs::create_directories(bundle_ + "/Contents/Frameworks");
    fs::create_symlink("nowhere", framework_);  // even a dangling link counts
    EXPECT_EQ(embed().error(), PackageError::invalid("Bundle already carries a Sparkle framework"));
    EXPECT_TRUE(host_.recorded().empty());
}

// A copy with a plist that fails validation is refused after ditto and before any codesign call,
// so exactly one call is recorded.
TEST_F(Embed, CopyThatIsNotThePinnedFrameworkIsNotSigned) {
    write_file(release_ + "/Sparkle.framework/Versions/B/Resources/Info.plist", "<dict/>");
    auto status = embed();
    ASSERT_FALSE(status);
    EXPECT_EQ(host_.recorded().size(), 1u);
}

TEST_F(Embed, FirstSigningFailureEndsTheStep) {
    ScriptedHost host;
    host.on("/usr/bin/ditto", std::nullopt, [](const Invocation& invocation) -> Result<std::string> {
        fs::copy(invocation.arguments[0], invocation.arguments[1],
                 fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        return std::string();
    });
    const PackageError failed = PackageError::command("codesign", "exit status: 1: : no identity\n");
    int signed_before = 0;
    // The counter is captured by reference and post-incremented, so the first codesign call sees 0
    // and succeeds and the second sees 1 and fails.
    host.on("codesign", std::nullopt, [&](const Invocation&) -> Result<std::string> {
        if (signed_before++ == 1) return std::unexpected(failed);
        return std::string();
    });
    EXPECT_EQ(sparkle::embed(host, release_, bundle_, "-").error(), failed);
    // Three calls (ditto plus two codesign) show that nothing is signed after the first failure.
    EXPECT_EQ(host.recorded().size(), 3u);
}

TEST_F(Embed, FailingCopyReturnsDittosError) {
    ScriptedHost host;
    const PackageError failed = PackageError::command("/usr/bin/ditto", "exit status: 1: : full\n");
    // host.fail makes ditto fail only when called with these exact arguments, which also pins the
    // source and destination that embed passes.
    host.fail("/usr/bin/ditto", {release_ + "/Sparkle.framework", framework_}, failed);
    EXPECT_EQ(sparkle::embed(host, release_, bundle_, "-").error(), failed);
}

}  // namespace
}  // namespace package::macos::sparkle
