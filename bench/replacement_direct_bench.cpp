// `package --replacement` of a "direct" arm64 candidate whose app is about 1 GiB (a blob in its
// executable) in the simulated Mac: the tool's own CPU time against that of the programs it ran
// (the stand-ins, the simulator and what they run) and against one `openssl dgst -sha256` over
// every file of the signed bundle. The tool seals and digests the bundle several times; the goal
// is its own work at most four times one such digest. The installer helper must be a clean
// release build, so run it from a committed tree; under `taskset -c 2-7`. Prints the ratio last.
#include <benchmark/benchmark.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "bench/compare.hpp"
#include "tests/support/replacement_release.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace package::testing;
using Json = nlohmann::json;

constexpr std::uint64_t GiB = 1ull << 30;
const std::string MEASURE = std::string(VESK_SOURCE_DIR) + "/bench/measure-run";

// One simulated Mac with the checkout, an arm64 candidate's manifests and the blob, made once.
struct World {
    ReplacementWorld world;
    std::string blob = world.mac().work() + "/blob";
    std::string report = world.mac().work() + "/measure.json";
    std::string digest_report = world.mac().work() + "/digest.json";
    std::string manifest;
    std::optional<std::string> unusable = release_package_unusable(world.mac(), world.checkout(), VESK_PACKAGE_BINARY);

    World() {
        if (unusable) return;
        bench::write_noise(blob, GiB, 7);
        world.notices();
        const ToolCheckout& checkout = world.checkout();
        ReleaseManifest release = world.release(DistributionChannel::direct);
        release.payload_manifest = world.write(
            "candidate-payloads.json",
            payload_manifest(checkout.commit, checkout.tree, true, runtime_library_sha256(world.mac(), {"arm64"})).dump());
        manifest = world.write("direct.json", release.document().dump());
        // The measured process is the tool itself; measure-run waits for it and reports.
        const std::string wrapper =
            world.write("measured-package", "#!/bin/sh\nexec '" + MEASURE + "' '" + VESK_PACKAGE_BINARY + "' \"$@\"\n");
        fs::permissions(wrapper, fs::perms(0755));
        world.use_package(wrapper);
    }

    std::string bundle_directory() const { return world.target() + "/macos/release"; }

    // Every regular file of the signed bundle, links not followed.
    std::vector<std::string> bundle_files() const {
        std::vector<std::string> files;
        for (const auto& entry : fs::recursive_directory_iterator(bundle_directory() + "/Vesk.app"))
            if (entry.is_regular_file() && !entry.is_symlink()) files.push_back(entry.path());
        return files;
    }
};

World& world() {
    static World made;
    return made;
}

double tool_cpu = 0, stand_ins_cpu = 0, digest_cpu = 0;

void DirectRelease(benchmark::State& state) {
    if (simulated_mac_unavailable()) {
        state.SkipWithError(simulated_mac_unavailable()->c_str());
        return;
    }
    World& w = world();
    if (w.unusable) {
        state.SkipWithError(w.unusable->c_str());
        return;
    }
    double tool = 0, children = 0, digest = 0, bytes = 0;
    for (auto _ : state) {
        // The image, archive and receipt of the last run are in the way of the next.
        fs::remove_all(w.bundle_directory());
        const RunResult result =
            w.world.replacement(w.manifest, {{"VESK_SIMULATED_DX_BLOB", w.blob}, {"MEASURE_OUTPUT", w.report}});
        if (result.status != 0) {
            state.SkipWithError(result.describe().c_str());
            return;
        }
        const Json measured = Json::parse(read_file(w.report));
        tool += measured["tool_cpu_ms"].get<double>();
        children += measured["children_cpu_ms"].get<double>();
        state.SetIterationTime(measured["wall_ms"].get<double>() / 1000);

        std::vector<std::string> command = {MEASURE, "/usr/bin/openssl", "dgst", "-sha256"};
        const std::vector<std::string> files = w.bundle_files();
        for (const std::string& file : files) bytes += static_cast<double>(fs::file_size(file));
        command.insert(command.end(), files.begin(), files.end());
        setenv("MEASURE_OUTPUT", w.digest_report.c_str(), 1);
        if (bench::run_into(command, "/dev/null") != 0) {
            state.SkipWithError("openssl dgst failed");
            return;
        }
        digest += Json::parse(read_file(w.digest_report))["tool_cpu_ms"].get<double>();
    }
    const double n = static_cast<double>(state.iterations());
    tool_cpu = tool / n;
    stand_ins_cpu = children / n;
    digest_cpu = digest / n;
    state.counters["tool_cpu_ms"] = tool_cpu;
    state.counters["stand_ins_cpu_ms"] = stand_ins_cpu;
    state.counters["openssl_dgst_cpu_ms"] = digest_cpu;
    state.counters["bundle_MiB"] = bytes / n / (1 << 20);
}

BENCHMARK(DirectRelease)->UseManualTime()->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    if (digest_cpu > 0)
        std::printf("tool cpu / openssl dgst cpu = %.2f (goal: at most 4), stand-ins cpu / tool cpu = %.2f\n",
                    tool_cpu / digest_cpu, stand_ins_cpu / tool_cpu);
    return 0;
}
