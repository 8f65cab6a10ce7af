/*
 * Checks plan_for, which maps command-line words to one Plan alternative: run dx with derived
 * arguments for an iOS or Android build or run, print usage, refuse with a message for
 * Windows-only options, or dispatch the words unchanged. It also checks profile_refusal, which
 * decides whether a verification profile forbids a plain run. Plans are compared with `same`,
 * which looks only at the fields each alternative carries.
 */
#include <gtest/gtest.h>

#include "packaging/front.hpp"

namespace package {
namespace {

using Words = std::vector<std::string>;

// Refusal texts shared by several table rows.
const std::string WINDOWS_KEY = "The Windows update key and feed require a Windows host.";
const std::string WINDOWS_PROTOCOL = "Windows protocol installation requires Windows.";

struct Case {
    Words arguments;
    Plan plan;
};

// Plan is a variant. The active alternatives must match first, then only their payloads are
// compared; Usage and any other alternative without a compared field are equal once their indexes
// agree.
bool same(const Plan& a, const Plan& b) {
    if (a.index() != b.index()) return false;
    if (auto* x = std::get_if<plan::Refuse>(&a)) return x->message == std::get<plan::Refuse>(b).message;
    if (auto* x = std::get_if<plan::RunDx>(&a)) return x->arguments == std::get<plan::RunDx>(b).arguments;
    if (auto* x = std::get_if<plan::Dispatch>(&a)) return x->arguments == std::get<plan::Dispatch>(b).arguments;
    return true;
}

class FrontPlan : public ::testing::TestWithParam<Case> {};

TEST_P(FrontPlan, Decides) { EXPECT_TRUE(same(plan_for(GetParam().arguments), GetParam().plan)); }

// Accepted mobile shapes are "--platform P --run|--build [--release]", "--build --platform P
// [--release]" and "--build --release --platform P". "--run" becomes "serve", builds add
// "--locked", and Android adds a fixed target before "--release". Any other order, repeat, extra
// word, upper-case or non-UTF-8 value gives Usage. The key options are always refused, the
// protocol option only with exactly one argument, and everything else, including "--platform=ios",
// passes through unchanged.
INSTANTIATE_TEST_SUITE_P(
    Table, FrontPlan,
    ::testing::Values(
        Case{{"--platform", "ios", "--run"}, plan::RunDx{{"serve", "--ios"}}},
        Case{{"--platform", "ios", "--build"}, plan::RunDx{{"build", "--ios", "--locked"}}},
        Case{{"--platform", "ios", "--run", "--release"}, plan::RunDx{{"serve", "--ios", "--release"}}},
        Case{{"--platform", "android", "--build", "--release"},
             plan::RunDx{{"build", "--android", "--locked", "--target", "aarch64-linux-android", "--release"}}},
        Case{{"--platform", "android", "--run"},
             plan::RunDx{{"serve", "--android", "--target", "aarch64-linux-android"}}},
        Case{{"--build", "--platform", "ios"}, plan::RunDx{{"build", "--ios", "--locked"}}},
        Case{{"--build", "--platform", "android", "--release"},
             plan::RunDx{{"build", "--android", "--locked", "--target", "aarch64-linux-android", "--release"}}},
        Case{{"--build", "--release", "--platform", "ios"}, plan::RunDx{{"build", "--ios", "--locked", "--release"}}},
        Case{{"--platform", "ios"}, plan::Usage{}}, Case{{"--platform", "mac", "--build"}, plan::Usage{}},
        Case{{"--platform", "ios", "--build", "--debug"}, plan::Usage{}},
        Case{{"--platform", "ios", "--release", "--build"}, plan::Usage{}},
        Case{{"--platform", "ios", "--build", "--release", "--x"}, plan::Usage{}},
        Case{{"--platform"}, plan::Usage{}}, Case{{"--build", "--platform"}, plan::Usage{}},
        Case{{"--platform", "IOS", "--build"}, plan::Usage{}},
        Case{{"--platform", "ios", "--platform", "ios", "--build"}, plan::Usage{}},
        Case{{"--platform", "ios", "--update-key"}, plan::Usage{}},
        Case{{"--platform", "\xff", "--build"}, plan::Usage{}},
        Case{{"--platform", "ios", "--bu\xffild"}, plan::Usage{}},
        Case{{"--update-key", "show"}, plan::Refuse{WINDOWS_KEY}},
        Case{{"--sign-update", "arm64"}, plan::Refuse{WINDOWS_KEY}},
        Case{{"--sign-update"}, plan::Refuse{WINDOWS_KEY}},
        Case{{"--install-windows-protocol", "C:\\vesk.exe"}, plan::Refuse{WINDOWS_PROTOCOL}},
        Case{{"--install-windows-protocol"}, plan::Dispatch{{"--install-windows-protocol"}}},
        Case{{"--install-windows-protocol", "a", "b"}, plan::Dispatch{{"--install-windows-protocol", "a", "b"}}},
        Case{{}, plan::Dispatch{{}}}, Case{{"--build", "--update-key"}, plan::Dispatch{{"--build", "--update-key"}}},
        Case{{"--packager-provenance", "x"}, plan::Dispatch{{"--packager-provenance", "x"}}},
        Case{{"--build", "--release"}, plan::Dispatch{{"--build", "--release"}}},
        Case{{"--platform=ios", "--build"}, plan::Dispatch{{"--platform=ios", "--build"}}}));

TEST(ProfileRefusal, OnlyWithRunWhileTheProfileIsSet) {
    // Nothing is refused unless the profile flag is set and some word is exactly "--run";
    // "--run=1" does not count.
    EXPECT_FALSE(profile_refusal({"--run"}, false));
    EXPECT_FALSE(profile_refusal({"--build"}, true));
    EXPECT_FALSE(profile_refusal({"--run=1"}, true));
    EXPECT_EQ(*profile_refusal({"--run"}, true),
              "Verification profiles require launching the verified app bundle through LaunchServices with its "
              "explicit profile environment.");
    // Any "--platform" word switches to the executable message, even with no value after it.
    EXPECT_EQ(*profile_refusal({"--platform", "ios", "--run"}, true),
              "Verification profiles require launching the verified executable with its explicit profile "
              "environment.");
    EXPECT_EQ(*profile_refusal({"--run", "--platform"}, true),
              "Verification profiles require launching the verified executable with its explicit profile "
              "environment.");
}

}  // namespace
}  // namespace package
