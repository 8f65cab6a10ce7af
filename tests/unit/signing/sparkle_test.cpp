/*
 * Checks that the update feed setting is accepted only as the exact HTTPS appcast address on the
 * release host, for the stable channel or a qa- channel. A parameterized table pairs each
 * candidate text with the channel expected back, or with no channel when the parser must refuse it
 * with the shared refusal sentence. The configured_feed tests then cover an unset value, which
 * falls back to stable, and bytes that are not UTF-8, which get their own sentence.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "packaging/macos/signing/sparkle.hpp"
#include "packaging/settings.hpp"

namespace package::macos::sparkle {
namespace {

// Builds the one accepted URL shape for a channel, so each table row differs from a valid feed
// only where it means to.
std::string feed(std::string_view channel) {
    return fmt::format("https://{}/mac-rust/updates/{}/appcast.xml", settings::RELEASE_HOST, channel);
}

// The whole error is compared, so any change to this wording fails every refused row.
std::string refusal() {
    return fmt::format("VESK_MAC_UPDATE_FEED must be https://{}/mac-rust/updates/stable/appcast.xml or a qa-<name> "
                       "channel there",
                       settings::RELEASE_HOST);
}

struct FeedCase {
    std::string text;
    std::optional<std::string> channel;  // absent: refused
};

class FeedParse : public ::testing::TestWithParam<FeedCase> {};

TEST_P(FeedParse, AcceptsOnlyTheReleaseStoreChannels) {
    const FeedCase& c = GetParam();
    auto parsed = UpdateFeed::parse(c.text);
    // An accepted feed must give back the input unchanged as its URL, not a rewritten form.
    if (c.channel) {
        ASSERT_TRUE(parsed) << c.text;
        EXPECT_EQ(parsed->url(), c.text);
        EXPECT_EQ(parsed->channel(), *c.channel);
    } else {
        ASSERT_FALSE(parsed) << c.text;
        EXPECT_EQ(parsed.error(), PackageError::invalid(refusal()));
    }
}

const std::string host(settings::RELEASE_HOST);

// Traced rows: a qa- suffix of 1 to 40 lowercase letters, digits or hyphens passes (qa-7, qa---,
// 40 a's), while 41 a's, an empty suffix, uppercase or an underscore fail; any other channel
// fails, as does a change of scheme, host or path, a trailing slash, a query or a leading space.
INSTANTIATE_TEST_SUITE_P(
    Table, FeedParse,
    ::testing::Values(FeedCase{feed("stable"), "stable"}, FeedCase{feed("qa-"), std::nullopt},
                      FeedCase{feed("qa-" + std::string(40, 'a')), "qa-" + std::string(40, 'a')},
                      FeedCase{feed("qa-" + std::string(41, 'a')), std::nullopt},
                      FeedCase{feed("qa-Upper"), std::nullopt}, FeedCase{feed("qa-under_score"), std::nullopt},
                      FeedCase{feed("qa-7"), "qa-7"}, FeedCase{feed("qa---"), "qa---"},
                      FeedCase{feed("beta"), std::nullopt}, FeedCase{feed("Stable"), std::nullopt},
                      FeedCase{feed(""), std::nullopt}, FeedCase{feed("stable/x"), std::nullopt},
                      FeedCase{"http://" + host + "/mac-rust/updates/stable/appcast.xml", std::nullopt},
                      FeedCase{feed("stable") + "/", std::nullopt}, FeedCase{feed("stable") + "?x=1", std::nullopt},
                      FeedCase{" " + feed("stable"), std::nullopt},
                      FeedCase{"https://other.example/mac-rust/updates/stable/appcast.xml", std::nullopt},
                      FeedCase{"https://" + host + "/mac-rust/updates/appcast.xml", std::nullopt},
                      FeedCase{"https://" + host + "/mac-rust/updates/", std::nullopt}));

TEST(ConfiguredFeed, AbsentIsTheStableFeed) {
    auto configured = configured_feed(std::nullopt);
    ASSERT_TRUE(configured);
    EXPECT_EQ(configured->url(), feed("stable"));
    EXPECT_EQ(configured->channel(), "stable");
}

// The \xff byte makes the value invalid UTF-8, which is refused before the URL is looked at.
TEST(ConfiguredFeed, RefusesBytesThatAreNotUtf8) {
    EXPECT_EQ(configured_feed(feed("qa-\xff")).error(), PackageError::invalid("VESK_MAC_UPDATE_FEED must be UTF-8"));
}

TEST(ConfiguredFeed, ParsesAPresentValue) {
    EXPECT_EQ(configured_feed(feed("qa-night"))->channel(), "qa-night");
    // An empty but present value does not fall back to stable; it is parsed and gets the ordinary
    // refusal.
    EXPECT_EQ(configured_feed(std::string()).error(), PackageError::invalid(refusal()));
}

}  // namespace
}  // namespace package::macos::sparkle
