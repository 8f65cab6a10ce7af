// A whole `package --install` of a release of about 1 GiB (one executable of 400 MiB, 4,800
// resources in 400 nested directories, a few links) from an attached image in the simulated Mac,
// against `cp -a` of the same bundle, both entered the same way and with the page cache warm.
// For the install the tool's own CPU time and that of the tools it ran (ditto, codesign, plutil,
// ps, lsof ...) are counted apart. Prints the ratio last; run under `taskset -c 0,1` for two cores.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/compare.hpp"
#include "packaging/macos/bundle_seal.hpp"
#include "packaging/settings.hpp"
#include "tests/support/release_build.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace package::testing;
namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1 << 20;

std::string trimmed(std::string text) {
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    return text;
}

// The simulated Mac with the enlarged, re-signed release on an attached image, made once.
struct World {
    SimulatedMac mac;
    std::string volume = mac.work() + "/Volumes/Vesk";
    std::string source = volume + "/Vesk.app";
    std::string destination = mac.work() + "/Applications";
    std::string copies = mac.work() + "/Copies";
    std::string report = mac.work() + "/measure.json";
    std::vector<std::string> arguments;
    std::uint64_t bytes = 0;
    std::string error;

    World() {
        const Release release = build_release(mac);
        if (release.bundle.empty()) {
            error = "the release build failed";
            return;
        }
        fs::create_directories(volume);
        fs::create_directories(destination);
        fs::create_directories(copies);
        if (std::system(("cp -a '" + release.bundle + "' '" + source + "'").c_str()) != 0) {
            error = "could not copy the release";
            return;
        }
        enlarge();
        const std::string identity = trimmed(read_file(mac.work() + "/kit/identities/developer-id.sha1"));
        for (const std::string& code : {source + "/Contents/MacOS/vesk-index", source}) {
            RunResult signed_code = mac.run({"codesign", "--force", "--sign", identity, "--options", "runtime",
                                             "--timestamp", "--preserve-metadata=entitlements", code});
            if (signed_code.status != 0) {
                error = signed_code.describe();
                return;
            }
        }
        write_file(mac.root() + "/hdiutil/attached", mac.work() + "/Vesk.dmg\t" + volume + "\n");
        arguments = {"--install", source, destination, release.version, release.build, release.commit,
                     release.tree, "arm64", std::string(package::settings::DIRECT_APP_IDENTIFIER)};
        if (!install() || !fresh()) error = "the install failed: " + last;
    }

    // One 400 MiB executable beside the app's own, 4,800 resources of 1 to 250 KiB, eight links.
    void enlarge() {
        const std::string blob = mac.work() + "/blob";
        bench::write_noise(blob, 400 * MiB, 7);
        if (!make_macho(source + "/Contents/MacOS/vesk-index", {"--arch", "arm64", "--blob", blob})) {
            error = "make-macho failed";
            return;
        }
        fs::remove(blob);
        std::uint32_t state = 12345;
        for (int a = 0; a < 20; ++a) {
            for (int b = 0; b < 20; ++b) {
                const std::string folder =
                    source + "/Contents/Resources/library/d" + std::to_string(a) + "/d" + std::to_string(b);
                fs::create_directories(folder);
                for (int k = 0; k < 12; ++k) {
                    state = state * 1664525u + 1013904223u;
                    bench::write_noise(folder + "/r" + std::to_string(k) + ".bin", 1024 + (state >> 8) % (250 * 1024),
                                state);
                }
            }
        }
        for (int i = 0; i < 8; ++i)
            fs::create_symlink("library/d" + std::to_string(i) + "/d" + std::to_string(i) + "/r0.bin",
                               source + "/Contents/Resources/link" + std::to_string(i) + ".bin");
        for (const auto& entry : fs::recursive_directory_iterator(source))
            if (entry.is_regular_file() && !entry.is_symlink()) bytes += entry.file_size();
    }

    std::string last;
    double tool_ms = 0, tools_ms = 0;

    bool install() {
        std::vector<std::string> command{std::string(VESK_SOURCE_DIR) + "/bench/measure-run", VESK_PACKAGE_BINARY};
        command.insert(command.end(), arguments.begin(), arguments.end());
        auto environment = mac.environment();
        environment.emplace_back("MEASURE_OUTPUT", report);
        RunResult result = mac.run(command, environment, mac.work());
        last = result.describe();
        if (result.status != 0) return false;
        const auto measured = nlohmann::json::parse(read_file(report));
        tool_ms += measured["tool_cpu_ms"].get<double>();
        tools_ms += measured["children_cpu_ms"].get<double>();
        return true;
    }
    bool copy() { return mac.run({"cp", "-a", source, copies + "/Vesk.app"}).status == 0; }
    // The destinations as before a first installation.
    bool fresh() {
        std::error_code ignored;
        fs::remove_all(destination + "/Vesk.app", ignored);
        fs::remove_all(copies + "/Vesk.app", ignored);
        return fs::is_empty(destination) && fs::is_empty(copies);
    }
};

World& world() {
    static World made;
    return made;
}

// Times `body` once per iteration after one untimed run (page cache warm), from the same fresh
// destinations each time.
template <typename Body>
void timed(benchmark::State& state, const std::string& name, Body body) {
    World& w = world();
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    if (!w.fresh() || !body(w) || !w.fresh()) {
        state.SkipWithError((name + " failed: " + w.last).c_str());
        return;
    }
    w.tool_ms = w.tools_ms = 0;
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool worked = body(w);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
        if (!worked || !w.fresh()) {
            state.SkipWithError((name + " failed: " + w.last).c_str());
            return;
        }
    }
    const double n = static_cast<double>(state.iterations());
    bench::means()[name] = total / n;
    state.SetBytesProcessed(static_cast<std::int64_t>(w.bytes * state.iterations()));
    if (name == "install") {
        state.counters["tool_cpu_ms"] = w.tool_ms / n;
        state.counters["tools_cpu_ms"] = w.tools_ms / n;
    }
}

void Install(benchmark::State& state) {
    timed(state, "install", [](World& w) { return w.install(); });
}
void CpA(benchmark::State& state) {
    timed(state, "cp -a", [](World& w) { return w.copy(); });
}

// One bundle fingerprint, in this process: the installation takes six (two per candidate check).
void Fingerprint(benchmark::State& state) {
    timed(state, "fingerprint",
          [](World& w) { return package::macos::replacement::bundle_fingerprint(w.source).has_value(); });
}

BENCHMARK(Fingerprint)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(CpA)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Install)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    if (!bench::run_in_simulated_mac(argc, argv)) return 1;
    std::printf("fingerprint / cp -a: %.2f\n", bench::ratio("fingerprint", "cp -a"));
    std::printf("install / cp -a: %.2f\n", bench::ratio("install", "cp -a"));
    return 0;
}
