#pragma once
#include <functional>
#include <string>
#include <vector>

#include "tests/support/simulated_mac.hpp"

// A Developer ID release of the sample Vesk checkout, made by the real `package --build --release`
// inside a simulated Mac, for the tests of what comes after a build.
namespace package::testing {

// Runs a command in the simulated Mac with exactly that environment, in that directory.
using Runner = std::function<RunResult(const std::vector<std::string>&, const Environment&, const std::string&)>;

// A runner for in-process tests that are already inside the simulated Mac.
RunResult run_here(const std::vector<std::string>& command, const Environment& environment,
                   const std::string& directory);

// The plain environment of the simulated Mac this process runs in.
Environment environment_here();

// Installs the signing kit into the simulated root and gives the Developer ID identity's SHA-1.
std::string developer_id(const std::string& root, const std::string& kit);
std::string developer_id(const SimulatedMac& mac, const std::string& kit);

// The release and the values its Info.plist carries.
struct Release {
    std::string bundle;
    std::string version;
    std::string build;
    std::string commit;
    std::string tree;
};

// The release under `work` (checkout `vesk`, build directory `target`, signing kit `kit`), its kit
// installed in `root`; an empty bundle after a reported failure. A direct-distribution release
// also carries the kit's distribution profile, so the build stamps the direct channel.
// The release is built once per build of the test binary and tool (by the first test that asks,
// while the others wait) and kept in shared_fixtures(); every caller gets its own copy.
Release build_release(const Runner& run, const std::string& root, const Environment& environment,
                      const std::string& work, bool direct_distribution = false);
Release build_release(const SimulatedMac& mac);

// The same, built afresh by this test: for a test of the build itself.
Release build_fresh_release(const Runner& run, const std::string& root, const Environment& environment,
                            const std::string& work, bool direct_distribution = false);

// Where fixtures shared by the suite's processes live: beside the tool in its build directory.
std::string shared_fixtures();

// Copies the signing kit of simulated-mac/fixtures/signing/make-signing-kit into `out` and, unless
// `root` is empty, installs its keychain into that simulated root. The kit is made once a day for
// the suite's processes (a hundred openssl runs each time otherwise); each caller gets its own copy.
bool signing_kit(const std::string& out, const std::string& root);

}  // namespace package::testing
