/*
 * Builds the signing fixtures in a temporary directory owned by the kit and turns identity,
 * profile and entitlement names into fingerprints or paths inside it; also counts scratch
 * directories left in a build directory.
 */
#include "tests/support/signing_kit.hpp"

#include "tests/support/release_build.hpp"

#include <gtest/gtest.h>

#include <dirent.h>

#include <cstdlib>

namespace package::testing {

// When VESK_SIMULATED_ROOT is unset, an empty root is passed on.
SigningKit::SigningKit() : SigningKit(std::getenv("VESK_SIMULATED_ROOT") ? std::getenv("VESK_SIMULATED_ROOT") : "") {}

SigningKit::SigningKit(const std::string& root) {
    made_ = signing_kit(directory_.path(), root);
    // A failed build is recorded as a test failure rather than thrown, so the test continues and
    // `made()` reports false.
    if (!made_) ADD_FAILURE() << "make-signing-kit failed";
}

std::string SigningKit::sha1(const std::string& identity) const {
    std::string text = read_file(directory_ / ("identities/" + identity + ".sha1"));
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

std::string SigningKit::profile(const std::string& name) const {
    return directory_ / ("profiles/" + name + ".provisionprofile");
}

std::string SigningKit::entitlements(const std::string& name) const {
    return directory_ / ("entitlements/" + name + ".entitlements");
}

int signing_scratch_directories(const std::string& target) {
    int count = 0;
    DIR* d = opendir(target.c_str());
    // A directory that cannot be opened counts as zero.
    while (dirent* e = d ? readdir(d) : nullptr)
        if (std::string(e->d_name).starts_with("signing-input-")) ++count;
    if (d) closedir(d);
    return count;
}

}  // namespace package::testing
