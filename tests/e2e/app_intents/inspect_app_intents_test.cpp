// package --inspect-app-intents in the simulated Mac: the real binary, its lipo stand-in reading
// the bridge archive's members.
#include <gtest/gtest.h>

#include "formats/json.hpp"
#include "tests/support/intents_descriptor.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::testing {
namespace {

// Runs the package binary with --inspect-app-intents inside the simulated Mac against a generated
// descriptor request. The first test checks the success path: status zero, empty stderr, and one
// compact JSON report whose stage, final gate, request path and declared inventory match the
// descriptor. The second test walks three refusals in turn: a relative request path, a request
// whose descriptor pin was rewritten, and a bridge archive changed after the files were rewritten.
// Each refusal must exit with status 1, print nothing on stdout and give only its message on
// stderr.
TEST(InspectAppIntents, PrintsTheIntegrityReportOfAGeneratedDescriptor) {
    VESK_REQUIRE_SIMULATED_MAC();
    SimulatedMac mac;
    const IntentsDescriptor d = make_intents_descriptor(mac.work(), true);
    const RunResult run = mac.run_package({"--inspect-app-intents", d.request});
    ASSERT_EQ(run.status, 0) << run.describe();
    EXPECT_EQ(run.standard_error, "");
    ASSERT_TRUE(run.standard_output.ends_with("}\n")) << run.describe();
    // The trailing newline just checked is cut off before parsing, so only the JSON text is
    // parsed.
    const auto report = formats::json::parse(run.standard_output.substr(0, run.standard_output.size() - 1));
    ASSERT_TRUE(report) << run.describe();
    // Compact re-serialization plus the newline must reproduce stdout byte for byte, so the report
    // is printed as one compact line.
    EXPECT_EQ(formats::json::compact(*report).value() + "\n", run.standard_output);
    EXPECT_EQ((*report)["stage"], "native_parity");
    EXPECT_EQ((*report)["final_ready"], false);
    EXPECT_EQ((*report)["final_gate"], "App Intents input integrity does not qualify metadata semantics, final linkage or OS discovery");
    EXPECT_EQ((*report)["request_path"], d.request);
    EXPECT_EQ((*report)["integrity"]["declared_inventory"], d.document["inventory"]);
}

TEST(InspectAppIntents, RefusesWhatDoesNotVerify) {
    VESK_REQUIRE_SIMULATED_MAC();
    SimulatedMac mac;
    IntentsDescriptor d = make_intents_descriptor(mac.work());
    const auto refused = [&](const std::string& path) {
        const RunResult run = mac.run_package({"--inspect-app-intents", path});
        EXPECT_EQ(run.status, 1) << run.describe();
        EXPECT_EQ(run.standard_output, "");
        return run.standard_error;
    };
    EXPECT_EQ(refused("request.json"), "App Intents diagnostic request must have a canonical absolute path\n");

    // Sixty-four 'e' characters form a well-formed hex digest that does not match the descriptor,
    // so only the pin comparison fails.
    d.pins["descriptor_sha256"] = std::string(64, 'e');
    write_file(d.request, d.pins.dump(2));
    EXPECT_EQ(refused(d.request), "App Intents descriptor differs from its independent pin\n");

    // Rewrites the descriptor's files so the pin check passes again and only the archive change
    // below is caught.
    d.write();
    std::string archive = read_file(d.directory + "/lib/libVeskIntentsBridge.a");
    // Flipping the low bit of the last byte keeps the archive's size but changes its bytes.
    archive.back() ^= 1;
    write_file(d.directory + "/lib/libVeskIntentsBridge.a", archive);
    EXPECT_EQ(refused(d.request), "App Intents input bytes differ from the sealed record\n");
}

}  // namespace
}  // namespace package::testing
