// What a production build does with its update public key. CI configures it once without a key,
// and once with the public half of a fresh key pair whose secret VESK_TEST_UPDATE_SECRET names
// (a PEM file); each test runs in the build it is about.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "formats/base64.hpp"
#include "packaging/macos/build/build_settings.hpp"
#include "packaging/macos/build/finalize.hpp"
#include "packaging/macos/update/publication.hpp"
#include "packaging/macos/update/update_cut.hpp"
#include "packaging/settings.hpp"
#include "tests/support/ed25519_signer.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos {
namespace {

using testing::ScriptedHost;
using testing::TempDir;

// The exact text that both the cut and publish steps must give when the build has no key; the test
// compares the whole message, so a change to its wording must be made here too.
const std::string NO_KEY =
    "This release build of package has no update public key; configure it with "
    "-DVESK_UPDATE_PUBLIC_KEY=<the release's Base64 Ed25519 public key> and build it again";

// Null in the build configured without a key. Whether it is set decides which of the two tests
// runs; the other one skips.
const char* secret_file() { return std::getenv("VESK_TEST_UPDATE_SECRET"); }

// The feed URL is built on settings::RELEASE_HOST, and its parse result is dereferenced directly,
// so that URL is expected to parse.
UpdateFeed stable_feed() {
    return *UpdateFeed::parse(fmt::format("https://{}/mac-rust/updates/stable/appcast.xml", settings::RELEASE_HOST));
}

// Every release setting except the key is filled in: target, a 40-character developer id, the
// feed, the inputs and the release flag. That leaves the missing key as the only cause for
// refusal. The empty record of the scripted host shows that no command ran before the check.
TEST(ProductionUpdateKey, WithoutAKeyTheUpdateCommandsStopBeforeAnyCommand) {
    if (secret_file()) GTEST_SKIP() << "this build was given a key";
    EXPECT_FALSE(settings::UPDATE_PUBLIC_KEY);
    EXPECT_FALSE(update_release::Inputs::default_inputs().public_key);
    TempDir dir;
    BuildSettings release;
    release.target = dir / "target";
    release.developer_id = std::string(40, 'A');
    release.update_feed = stable_feed();
    release.update_inputs = update_release::Inputs::default_inputs();
    release.release = true;
    ScriptedHost host;
    EXPECT_EQ(update_release::cut(host, dir.path(), release).error().text(), NO_KEY);
    EXPECT_EQ(update_release::publish(host, release).error().text(), NO_KEY);
    EXPECT_TRUE(host.recorded().empty());
}

// The seed feeds testing::ed25519_signature as raw bytes. The public half is compared with
// settings::UPDATE_PUBLIC_KEY and the default inputs.
struct Secret {
    std::string seed;        // raw 32 bytes
    std::string public_key;  // Base64, as the settings hold it
};

// Reads a PEM private key. Any failure (the file won't open, the key won't read, or a raw export
// fails) gives an empty Secret, which the caller catches because the seed size is not 32.
Secret read_secret(const char* path) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path, "r"), std::fclose);
    if (!file) return {};
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
        PEM_read_PrivateKey(file.get(), nullptr, nullptr, nullptr), EVP_PKEY_free);
    unsigned char seed[32], public_key[32];
    // These lengths are in/out: OpenSSL takes the buffer size and writes back the length it
    // produced, 32 for each half of an Ed25519 key.
    std::size_t seed_length = sizeof seed, public_length = sizeof public_key;
    if (!key || EVP_PKEY_get_raw_private_key(key.get(), seed, &seed_length) != 1 ||
        EVP_PKEY_get_raw_public_key(key.get(), public_key, &public_length) != 1)
        return {};
    // The seed stays raw for signing, and the public half is Base64-encoded to match the form the
    // settings hold.
    return {std::string(reinterpret_cast<const char*>(seed), seed_length),
            formats::base64::encode(std::string_view(reinterpret_cast<const char*>(public_key), public_length))};
}

// With a key built in, four things must hold. Stamping an Info.plist adds SUPublicEDKey with that
// key. The default update inputs trust it. A signature by the matching seed verifies, and one by
// another key is refused.
TEST(ProductionUpdateKey, AGivenKeyIsStampedAndTrustedAndNoPublishedOne) {
    if (!secret_file()) GTEST_SKIP() << "this build was given no key";
    const Secret secret = read_secret(secret_file());
    ASSERT_EQ(secret.seed.size(), 32u) << secret_file() << " holds no Ed25519 secret key";
    EXPECT_EQ(settings::UPDATE_PUBLIC_KEY, secret.public_key);

    // A minimal property list with only a bundle identifier; stamped adds the update keys to it.
    const std::string plist = "<plist version=\"1.0\">\n<dict>\n\t<key>CFBundleIdentifier</key>\n\t<string>" +
                              std::string(settings::DIRECT_APP_IDENTIFIER) + "</string>\n</dict>\n</plist>\n";
    const auto text = stamped(plist, "[permissions.microphone]\ndescription = \"Talk to Vesk.\"\n",
                              std::string(40, 'a'), std::string(40, 'b'), stable_feed());
    ASSERT_TRUE(text) << text.error().text();
    // The match includes the exact tab and newline layout of the written dict entry, so a change
    // to the writer's indentation fails this check.
    EXPECT_NE(text->find("\t<key>SUPublicEDKey</key>\n\t<string>" + secret.public_key + "</string>\n"),
              std::string::npos)
        << *text;

    TempDir dir;
    const std::string archive = dir / "Vesk-1.2.3.zip";
    // The file's contents are the same string that is signed below, so the signature covers
    // exactly the archive's bytes.
    testing::write_file(archive, "PK archive of Vesk.app");
    const auto key = update_release::Inputs::default_inputs().public_key;
    ASSERT_EQ(key, secret.public_key);
    const std::string trusted = *key;
    EXPECT_TRUE(update_release::verify_archive(
        trusted, testing::ed25519_signature(secret.seed, "PK archive of Vesk.app"), archive, "Context."));
    // RFC 8032's first test key, whose secret the RFC prints.
    const std::string published = testing::ed25519_signature_hex(
        "9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60", "PK archive of Vesk.app");
    // The refusal message ends with the context argument given to verify_archive.
    EXPECT_EQ(update_release::verify_archive(trusted, published, archive, "Context.").error().text(),
              "Installed copies would refuse this update: the trusted key does not verify the signature. Context.");
}

}  // namespace
}  // namespace package::macos
