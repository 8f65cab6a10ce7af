/*
 * Drives the simulated hdiutil and codesign through the given runner. Each step reports a failing
 * run to the current test with its description and also returns a failure value. notarize takes
 * the CDHash from codesign's standard error and leaves an empty ticket file named after it under
 * the root.
 */
#include "tests/support/disk_image.hpp"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/support/temp_dir.hpp"

namespace package::testing {

bool make_disk_image(const Runner& run, const Environment& environment, const std::string& folder,
                     const std::string& image) {
    RunResult made = run({"/usr/bin/hdiutil", "create", "-quiet", "-fs", "HFS+", "-format", "UDZO", "-volname", "Vesk",
                          "-srcfolder", folder, image},
                         environment, "/");
    EXPECT_EQ(made.status, 0) << made.describe();
    return made.status == 0;
}

std::string notarize(const Runner& run, const Environment& environment, const std::string& root,
                     const std::string& path) {
    RunResult shown = run({"/usr/bin/codesign", "-d", "-vvv", path}, environment, "/");
    EXPECT_EQ(shown.status, 0) << shown.describe();
    const std::string key = "\nCDHash=";
    // Prefixing a newline lets the key match on the first line too. Offsets in the prefixed text
    // are one past those in standard_error, so start subtracts one. For example, with
    // "CDHash=ab\n", at is 0, start is 0 + 8 - 1 = 7, and the substring is "ab".
    const std::size_t at = ("\n" + shown.standard_error).find(key);
    if (shown.status != 0 || at == std::string::npos) return {};
    const std::size_t start = at + key.size() - 1;
    const std::string cdhash = shown.standard_error.substr(start, shown.standard_error.find('\n', start) - start);
    std::filesystem::create_directories(root + "/notary/tickets");
    write_file(root + "/notary/tickets/" + cdhash, "");
    return cdhash;
}

}  // namespace package::testing
