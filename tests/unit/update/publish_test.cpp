/*
 * Tests publish and its helpers up to the point where the release host would be asked to change
 * anything. That covers refuse_older's build comparison against the live feed, refusals that must
 * come before any request, and the public-key, signature and token checks. It also covers
 * publish_image's reading of disk-image members. Cut builds release settings over a synthetic cut
 * placed in the directory those settings name, and breach cases edit the cut's receipt, feed or
 * files and expect one sentence. The scripted host records every command it runs, so an empty
 * record shows that a refusal needed no request.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "formats/digest.hpp"
#include "packaging/macos/update/publication.hpp"
#include "packaging/macos/update/update_formats.hpp"
#include "packaging/settings.hpp"
#include "tests/support/outcome.hpp"
#include "tests/support/scripted_host.hpp"
#include "tests/support/synthetic_cut.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::macos::update_release {
namespace {

namespace fs = std::filesystem;
namespace json = formats::json;
using testing::outcome;
using testing::read_file;
using testing::ScriptedHost;
using testing::TempDir;
using testing::write_file;

// Builds compare as dotted numbers, not text: 2.1 equals 2.1.0 and is refused, and 2.10 is newer
// than 2.9. No live feed, or a feed that announces nothing, passes; an empty or undecodable
// announced version is an error.
TEST(RefuseOlder, OnlyANewerBuildPasses) {
    struct Row {
        std::string build;
        std::optional<std::string> live;
        std::string result;
    };
    const auto feed = [](std::string_view builds) { return std::string(builds); };
    // Any announced build that is not older than the candidate refuses it: with 41 and 44 live,
    // build 43 is refused and 44 is the one named.
    for (const Row& row :
         {Row{"42", std::nullopt, "success"},
          Row{"42", feed("<sparkle:version>42</sparkle:version>"), "Build 42 is not newer than the published build 42"},
          Row{"2.1", feed("<sparkle:version>2.1.0</sparkle:version>"),
              "Build 2.1 is not newer than the published build 2.1.0"},
          Row{"2.10", feed("<sparkle:version>2.9</sparkle:version>"), "success"},
          Row{"43", feed("<sparkle:version>41</sparkle:version><sparkle:version>44</sparkle:version>"),
              "Build 43 is not newer than the published build 44"},
          Row{"43", feed("<rss>nothing announced</rss>"), "success"},
          Row{"43", feed("<sparkle:version></sparkle:version>"), "Version  is not a dotted number Sparkle can compare"},
          Row{"43", feed("<sparkle:version>4\xff</sparkle:version>"),
              "Version 4\xef\xbf\xbd is not a dotted number Sparkle can compare"}}) {
        // The message does not repeat the raw invalid byte; it carries the bytes the code writes
        // in its place.
        EXPECT_EQ(outcome(refuse_older(row.build, row.live)), row.result) << row.build << " " << row.live.value_or("-");
    }
}

// A synthetic cut in a build directory, and the release settings that name it.
struct Cut {
    TempDir target;
    testing::SyntheticCut cut;
    BuildSettings settings;
    // Release mode, default update inputs and a token carrying the release-store prefix. The cut
    // is placed at output_directory of these settings, which is where publish finds it.
    Cut() {
        settings.target = target.path();
        settings.release = true;
        settings.update_inputs = Inputs::default_inputs();
        settings.update_inputs.token = std::string(settings::RELEASE_STORE_TOKEN_PREFIX) + "unitTestToken";
        cut.directory = output_directory(settings);
    }
};

struct Breach {
    std::string name;
    std::function<void(testing::SyntheticCut&)> change;
    std::string error;
};

void PrintTo(const Breach& c, std::ostream* out) { *out << c.name; }

class PublishRefusals : public ::testing::TestWithParam<Breach> {};

// Every refusal comes before the first request: the host knows no command but the date.
TEST_P(PublishRefusals, BeforeAnyRequest) {
    Cut cut;
    ASSERT_TRUE(cut.cut.write());
    GetParam().change(cut.cut);
    ScriptedHost host;
    EXPECT_EQ(outcome(publish(host, cut.settings)), GetParam().error);
    // The streamed message is evaluated only when the expectation fails, so front() only runs on a
    // record that is not empty.
    EXPECT_TRUE(host.recorded().empty()) << host.commands().front();
}

// The receipt without `key`, which is the first member missing.
Breach without(const std::string& key) {
    return Breach{"no_" + key,
                  [key](testing::SyntheticCut& c) {
                      c.receipt.erase(key);
                      c.write_receipt();
                  },
                  "The release receipt has no " + key};
}

// Replaces the first occurrence of from, which must be present or replace throws out_of_range. It
// then refreshes appcast_sha256, so the digest check still passes and only the feed-entry check
// can refuse.
void rewrite_appcast(testing::SyntheticCut& cut, const std::string& from, const std::string& to) {
    std::string text = cut.appcast();
    text.replace(text.find(from), from.size(), to);
    write_file(cut.directory + "/appcast.xml", text);
    cut.receipt["appcast_sha256"] = formats::digest::sha256_hex(text);
    cut.write_receipt();
}

const std::string CHANGED = "The cut update changed since its receipt was written";
const std::string FEED_ENTRY = "The feed entry does not describe the cut archive";

// An existing publication.json refuses first, even with version missing, and a dangling link
// counts as existing. Rewriting the archive as 4096 bytes keeps the feed's length="4096" but fails
// its digest.
INSTANTIATE_TEST_SUITE_P(
    Table, PublishRefusals,
    ::testing::Values(
        Breach{"published_before_members_are_read",
               [](testing::SyntheticCut& c) {
                   c.receipt.erase("version");
                   c.write_receipt();
                   write_file(c.directory + "/publication.json", "{}");
               },
               "This update was already published; inspect publication.json and cut a new one"},
        Breach{"dangling_link_counts_as_published",
               [](testing::SyntheticCut& c) { fs::create_symlink("/nonexistent/target", c.directory + "/publication.json"); },
               "This update was already published; inspect publication.json and cut a new one"},
        Breach{"receipt_not_json", [](testing::SyntheticCut& c) { write_file(c.directory + "/release.json", "{"); },
               "The release receipt is unreadable: " + json::parse("{").error().text},
        Breach{"no_version",
               [](testing::SyntheticCut& c) {
                   c.receipt.erase("version");
                   c.write_receipt();
               },
               "The release receipt has no version"},
        without("build"), without("feed"), without("archive"), without("archive_url"), without("sha256"),
        without("appcast"),
        Breach{"version_not_dotted",
               [](testing::SyntheticCut& c) {
                   c.receipt["version"] = "1.x";
                   c.write_receipt();
               },
               "Version 1.x is not a dotted number Sparkle can compare"},
        Breach{"build_not_dotted",
               [](testing::SyntheticCut& c) {
                   // Five components are more than the comparison accepts, and the build is
                   // reported through the same version sentence.
                   c.receipt["build"] = "4.5.6.7.8";
                   c.write_receipt();
               },
               "Version 4.5.6.7.8 is not a dotted number Sparkle can compare"},
        Breach{"signature_a_number",
               [](testing::SyntheticCut& c) {
                   // A signature that is not text reads as absent.
                   c.receipt["signature"] = 5;
                   c.write_receipt();
               },
               "The release receipt has no signature"},
        Breach{"size_zero",
               [](testing::SyntheticCut& c) {
                   // Zero passes as a size member but no longer matches the archive length, while
                   // the negative size below reads as absent.
                   c.receipt["size"] = 0;
                   c.write_receipt();
               },
               CHANGED},
        Breach{"size_negative",
               [](testing::SyntheticCut& c) {
                   c.receipt["size"] = -1;
                   c.write_receipt();
               },
               "The release receipt has no size"},
        Breach{"archive_host_in_other_case",
               [](testing::SyntheticCut& c) {
                   std::string url = c.receipt["archive_url"];
                   url.replace(8, 3, "SIM");
                   c.receipt["archive_url"] = url;
                   c.write_receipt();
               },
               CHANGED},
        Breach{"archive_changed",
               [](testing::SyntheticCut& c) { write_file(c.receipt["archive"].get<std::string>(), std::string(4096, 'x')); },
               CHANGED},
        Breach{"appcast_changed", [](testing::SyntheticCut& c) { write_file(c.directory + "/appcast.xml", "<rss/>"); },
               CHANGED},
        Breach{"no_appcast_digest",
               [](testing::SyntheticCut& c) {
                   // Without appcast_sha256 the feed cannot be checked, so the missing member is
                   // named instead.
                   c.receipt.erase("appcast_sha256");
                   c.write_receipt();
               },
               "The release receipt has no appcast_sha256"},
        Breach{"build_announced_twice",
               [](testing::SyntheticCut& c) {
                   // A second entry for the same build is refused as not describing the archive,
                   // even though the digest was refreshed.
                   rewrite_appcast(c, "<sparkle:version>45</sparkle:version>",
                                   "<sparkle:version>45</sparkle:version><sparkle:version>45</sparkle:version>");
               },
               FEED_ENTRY},
        Breach{"other_url",
               [](testing::SyntheticCut& c) {
                   const std::string url = c.receipt["archive_url"];
                   rewrite_appcast(c, "url=\"" + url + "\"", "url=\"" + url + "x\"");
               },
               FEED_ENTRY},
        Breach{"other_signature",
               [](testing::SyntheticCut& c) {
                   std::string signature = c.receipt["signature"];
                   const std::string cut_signature = signature;
                   // Flipping the first character between A and B guarantees the signature
                   // differs, whatever it was.
                   signature[0] = signature[0] == 'A' ? 'B' : 'A';
                   rewrite_appcast(c, "sparkle:edSignature=\"" + cut_signature, "sparkle:edSignature=\"" + signature);
               },
               FEED_ENTRY},
        Breach{"other_length",
               [](testing::SyntheticCut& c) { rewrite_appcast(c, "length=\"4096\"", "length=\"4095\""); }, FEED_ENTRY},
        Breach{"stale_proof",
               [](testing::SyntheticCut& c) {
                   auto proof = *json::parse(read_file(c.directory + "/install-validation.json"));
                   // Only the completion time moves back; the proof is otherwise the one the cut
                   // wrote.
                   proof["completed_at_unix_seconds"] = 1700000000;
                   write_file(c.directory + "/install-validation.json", proof.dump());
               },
               "Installation validation is stale"}));

// No key reaches the signature check: the command stops before it reads the cut.
TEST(Publish, WithoutAnUpdatePublicKeyNothingIsReadOrAsked) {
    Cut cut;
    // With the public key removed, publish refuses before it reads the cut or asks the host
    // anything.
    cut.settings.update_inputs.public_key.reset();
    ScriptedHost host;
    EXPECT_EQ(outcome(publish(host, cut.settings)),
              "This release build of package has no update public key; configure it with "
              "-DVESK_UPDATE_PUBLIC_KEY=<the release's Base64 Ed25519 public key> and build it again");
    EXPECT_TRUE(host.recorded().empty());
}

TEST(Publish, ASignatureInstalledCopiesRefuseEndsIt) {
    Cut cut;
    ASSERT_TRUE(cut.cut.write());
    std::string signature = cut.cut.receipt["signature"];
    signature[0] = signature[0] == 'A' ? 'B' : 'A';
    // The feed is rewritten while the receipt still holds the old signature, and the receipt takes
    // the new one afterwards. Every consistency check then agrees, so only verification against
    // the public key can refuse.
    rewrite_appcast(cut.cut, cut.cut.receipt["signature"], signature);
    cut.cut.receipt["signature"] = signature;
    cut.cut.write_receipt();
    ScriptedHost host;
    const std::string text = outcome(publish(host, cut.settings));
    EXPECT_TRUE(text.starts_with("Installed copies would refuse this update: ")) << text;
    EXPECT_TRUE(text.ends_with(". Cut the release again, signed with the release key SUPublicEDKey names")) << text;
}

TEST(Publish, TheDiskImageIsCheckedAfterTheLiveFeedIsRead) {
    for (const auto& [key, value] : {std::pair<std::string, json::Value>{"disk_image_size", 1},
                                     {"disk_image_url", "https://elsewhere.example/Vesk.dmg"}}) {
        Cut cut;
        ASSERT_TRUE(cut.cut.write());
        cut.cut.receipt[key] = value;
        cut.cut.write_receipt();
        ScriptedHost host;
        // Every curl request answers 404, so nothing is live and the build check passes. The
        // single recorded request is the feed read, which shows the disk image is checked only
        // after it.
        host.on("/usr/bin/curl", std::nullopt, [](const Invocation&) -> Result<std::string> { return std::string("404"); });
        EXPECT_EQ(outcome(publish(host, cut.settings)), "The cut disk image changed since its receipt was written");
        EXPECT_EQ(host.recorded().size(), 1u);
    }
}

TEST(PublishImage, EachMemberOfTheDiskImageIsNamedBeforeAnyRequest) {
    Cut cut;
    ASSERT_TRUE(cut.cut.write());
    // Each row removes or mistypes one member. A numeric build, a negative size and a size given
    // as text are all reported as missing, and none of them makes a request.
    const std::pair<std::string, std::optional<json::Value>> rows[] = {
        {"version", std::nullopt},          {"build", 45},
        {"commit", std::nullopt},           {"disk_image_url", std::nullopt},
        {"disk_image_sha256", std::nullopt}, {"disk_image_size", -1},
        {"disk_image_size", "8192"},
    };
    for (const auto& [key, value] : rows) {
        json::Value receipt = cut.cut.receipt;
        if (value) receipt[key] = *value;
        else receipt.erase(key);
        ScriptedHost host;
        EXPECT_EQ(outcome(publish_image(host, receipt, "token", cut.cut.directory)), "The release receipt has no " + key)
            << key;
        EXPECT_TRUE(host.recorded().empty()) << key;
    }
    json::Value receipt = cut.cut.receipt;
    // Without disk_image there is nothing to publish: the call succeeds and yields false.
    receipt.erase("disk_image");
    ScriptedHost host;
    auto none = publish_image(host, receipt, "token", cut.cut.directory);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST(Publish, ADiskImageTheHostServesOtherwiseLeavesTheFeedAlone) {
    Cut cut;
    ASSERT_TRUE(cut.cut.write());
    const std::string image_url = cut.cut.receipt["disk_image_url"];
    ScriptedHost host;
    // Nothing is live; the release host already holds other bytes of the image's size at its URL.
    host.on("/usr/bin/curl", std::nullopt, [&](const Invocation& invocation) -> Result<std::string> {
        const auto& arguments = invocation.arguments;
        if (arguments.back() != image_url) return std::string("404");
        // The fourth argument from the end is the download destination, as the check on
        // published-image.dmg below shows. The 8192 bytes match the image's size but not its
        // content.
        write_file(arguments[arguments.size() - 4], std::string(8192, 'y'));
        return std::string("200");
    });
    EXPECT_EQ(outcome(publish(host, cut.settings)),
              "The disk image on the release host differs from the cut disk image; the feed was left alone");
    // Two requests, the live feed and then the image; the mismatch stops publish before the feed
    // is changed.
    ASSERT_EQ(host.recorded().size(), 2u);
    EXPECT_EQ(host.recorded()[0].arguments.back(), cut.cut.feed_url());
    EXPECT_EQ(host.recorded()[1].arguments.back(), image_url);
    EXPECT_EQ(read_file(cut.cut.directory + "/published-image.dmg"), std::string(8192, 'y'));
}

TEST(Publish, WithoutATokenOrAHomeNothingIsAsked) {
    Cut cut;
    ASSERT_TRUE(cut.cut.write());
    // With the token removed, publish refuses before any request is made.
    cut.settings.update_inputs.token.reset();
    ScriptedHost host;
    EXPECT_EQ(outcome(publish(host, cut.settings)), "Set BLOB_READ_WRITE_TOKEN, or sign in with the Vercel CLI");
    EXPECT_TRUE(host.recorded().empty());
}

}  // namespace
}  // namespace package::macos::update_release
