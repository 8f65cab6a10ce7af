// A whole `package --build` of the sample checkout in the simulated Mac, split into the tool's
// own CPU time, the CPU time of the programs it ran (dx, codesign, otool ... and what they run),
// and the rest of the wall time (process start-up, waits, file-system work in the kernel that no
// process is charged for).
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>
#include <string>

#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/upstream_fixtures.hpp"
#include "tests/support/vesk_checkout.hpp"

namespace {

using namespace package::testing;

// One simulated Mac with the sample checkout and its crate licence list, made once.
struct World {
    SimulatedMac mac;
    std::string checkout = mac.work() + "/vesk";
    std::string target = mac.work() + "/target";
    std::string report = mac.work() + "/measure.json";

    World() {
        publish_upstream(mac.root());
        vesk_checkout(checkout);
        package({"--notices"});
    }

    package::macos::Environment environment() const {
        auto environment = mac.environment();
        environment.emplace_back("CARGO_TARGET_DIR", target);
        environment.emplace_back("MEASURE_OUTPUT", report);
        return environment;
    }

    RunResult package(const std::vector<std::string>& arguments) const {
        std::vector<std::string> command{std::string(VESK_SOURCE_DIR) + "/bench/measure-run", VESK_PACKAGE_BINARY};
        command.insert(command.end(), arguments.begin(), arguments.end());
        return mac.run(command, environment(), checkout);
    }
};

void WholeDebugBuild(benchmark::State& state) {
    if (simulated_mac_unavailable()) {
        state.SkipWithError(simulated_mac_unavailable()->c_str());
        return;
    }
    static World world;
    double tool = 0, children = 0, rest = 0;
    for (auto _ : state) {
        RunResult result = world.package({"--build"});
        if (result.status != 0) {
            state.SkipWithError(result.describe().c_str());
            return;
        }
        const auto measured = nlohmann::json::parse(read_file(world.report));
        const double wall = measured["wall_ms"];
        tool += measured["tool_cpu_ms"].get<double>();
        children += measured["children_cpu_ms"].get<double>();
        rest += wall - measured["tool_cpu_ms"].get<double>() - measured["children_cpu_ms"].get<double>();
        state.SetIterationTime(wall / 1000);
    }
    const double n = static_cast<double>(state.iterations());
    state.counters["tool_cpu_ms"] = tool / n;
    state.counters["stand_ins_cpu_ms"] = children / n;
    state.counters["rest_ms"] = rest / n;
}

BENCHMARK(WholeDebugBuild)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
