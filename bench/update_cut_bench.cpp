// The archive half of an update cut (the update archive made with ditto, signed by sign_update,
// verified in process, the appcast and the receipt) for an app of about 1 GiB in the simulated
// Mac, against `ditto -c -k` and `zip` of the same app alone. A whole cut of that app cannot pass:
// its disk image would carry the app twice over the image's 500,000,000-byte limit.
// The cut runs in a process of its own inside the simulated Mac, which reports its own CPU time,
// that of the programs it ran and its peak memory. Prints the figures last; run under
// `taskset -c 0,1` for two cores.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/compare.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/update/update_cut.hpp"
#include "packaging/settings.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace package::testing;
namespace fs = std::filesystem;
namespace update_release = package::macos::update_release;

constexpr std::uint64_t MiB = 1 << 20;

double cpu_ms(const rusage& usage) {
    return (static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) * 1000.0) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1000.0;
}

// Inside the simulated Mac: one `finish` over the prepared app, measured by this process itself.
int inside(const std::string& work) {
    package::macos::SystemHost host;
    const std::string update = work + "/update";
    fs::remove_all(update);
    fs::create_directories(update);
    const auto feed = package::macos::UpdateFeed::parse(
        "https://" + std::string(package::settings::RELEASE_HOST) + "/mac-rust/updates/stable/appcast.xml");
    update_release::CutValues values{*feed, work + "/sparkle/bin/sign_update", "vesk-rust-mac-updates",
                                     std::string(*package::settings::UPDATE_PUBLIC_KEY), std::nullopt,
                                     work + "/Vesk-1.0.dmg"};
    const auto start = std::chrono::steady_clock::now();
    auto release = update_release::finish(host, work + "/Vesk.app", update, values);
    const double wall = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!release) {
        std::fprintf(stderr, "%s\n", release.error().text().c_str());
        return 1;
    }
    rusage self{}, children{};
    getrusage(RUSAGE_SELF, &self);
    getrusage(RUSAGE_CHILDREN, &children);
    const nlohmann::json report = {{"wall_ms", wall},
                                   {"tool_cpu_ms", cpu_ms(self)},
                                   {"children_cpu_ms", cpu_ms(children)},
                                   {"peak_kib", self.ru_maxrss},
                                   {"archive_bytes", release->receipt["size"]}};
    std::printf("%s\n", report.dump().c_str());
    return 0;
}

std::string self_path;

// The simulated Mac with a notarized-looking app of about 1 GiB: 380 MiB of noise that does not
// compress, the rest compressible, so the archive stays under its 500 MiB limit.
struct World {
    SimulatedMac mac;
    std::string app = mac.work() + "/Vesk.app";
    std::string error;
    std::uint64_t bytes = 0;
    nlohmann::json last;
    std::vector<nlohmann::json> cuts;

    World() {
        fs::create_directories(app + "/Contents/MacOS");
        fs::create_directories(app + "/Contents/Resources/data");
        bench::write_noise(app + "/Contents/MacOS/vesk", 380 * MiB, 3);
        for (int i = 0; i < 64; ++i) {
            std::string text;
            while (text.size() < 10 * MiB) text += "Vesk resource line " + std::to_string(text.size()) + "\n";
            write_file(app + "/Contents/Resources/data/r" + std::to_string(i) + ".txt", text);
        }
        const std::string feed =
            "https://" + std::string(package::settings::RELEASE_HOST) + "/mac-rust/updates/stable/appcast.xml";
        write_file(app + "/Contents/Info.plist",
                   "<plist><dict><key>CFBundleShortVersionString</key><string>1.0</string>"
                   "<key>CFBundleVersion</key><string>1</string><key>LSMinimumSystemVersion</key><string>14.0</string>"
                   "<key>VeskSourceCommit</key><string>" + std::string(40, '0') + "</string>"
                   "<key>SUFeedURL</key><string>" + feed + "</string><key>SUPublicEDKey</key><string>" +
                   std::string(*package::settings::UPDATE_PUBLIC_KEY) + "</string></dict></plist>");
        write_file(mac.work() + "/Vesk-1.0.dmg", "image");
        fs::create_directories(mac.work() + "/sparkle");
        const RunResult unpacked =
            mac.run({"tar", "-xJf",
                     std::string(VESK_SOURCE_DIR) + "/simulated-mac/fixtures/upstream/sparkle/2.10.0/Sparkle-2.10.0.tar.xz",
                     "-C", mac.work() + "/sparkle", "./bin/sign_update"});
        if (unpacked.status != 0) error = unpacked.describe();
        for (const auto& entry : fs::recursive_directory_iterator(app))
            if (entry.is_regular_file()) bytes += entry.file_size();
    }

    bool cut() {
        const RunResult result = mac.run({self_path, "--inside", mac.work()});
        if (result.status != 0) {
            error = result.describe();
            return false;
        }
        last = nlohmann::json::parse(result.standard_output);
        cuts.push_back(last);
        return true;
    }
    bool ditto() {
        fs::remove(mac.work() + "/alone.zip");
        return mac.run({"/usr/bin/ditto", "-c", "-k", "--sequesterRsrc", "--keepParent", app, mac.work() + "/alone.zip"})
                   .status == 0;
    }
    bool zip() {
        fs::remove(mac.work() + "/plain.zip");
        return mac.run({"zip", "-q", "-r", "-y", mac.work() + "/plain.zip", "Vesk.app"}).status == 0;
    }
};

World& world() {
    static World made;
    return made;
}

template <typename Body>
void timed(benchmark::State& state, const std::string& name, Body body) {
    World& w = world();
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    bench::measure(state, name, [&] { return body(w); });
    if (!w.error.empty()) std::fprintf(stderr, "%s: %s\n", name.c_str(), w.error.c_str());
    state.SetBytesProcessed(static_cast<std::int64_t>(w.bytes * state.iterations()));
}

void Cut(benchmark::State& state) { timed(state, "cut", [](World& w) { return w.cut(); }); }
void Ditto(benchmark::State& state) { timed(state, "ditto", [](World& w) { return w.ditto(); }); }
void Zip(benchmark::State& state) { timed(state, "zip", [](World& w) { return w.zip(); }); }

BENCHMARK(Cut)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Zip)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(Ditto)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

int main(int argc, char** argv) {
    self_path = fs::canonical("/proc/self/exe").string();
    if (argc == 3 && std::strcmp(argv[1], "--inside") == 0) return inside(argv[2]);
    if (!bench::run_in_simulated_mac(argc, argv)) return 1;
    const World& w = world();
    if (w.cuts.empty()) return 1;
    double wall = 0, tool = 0, children = 0, peak = 0;
    for (const auto& cut : w.cuts) {
        wall += cut["wall_ms"].get<double>();
        tool += cut["tool_cpu_ms"].get<double>();
        children += cut["children_cpu_ms"].get<double>();
        peak = std::max(peak, cut["peak_kib"].get<double>() * 1024);
    }
    const double n = static_cast<double>(w.cuts.size());
    const double archive = w.last["archive_bytes"].get<double>();
    std::printf("app: %.0f MiB, archive: %.0f MiB\n", static_cast<double>(w.bytes) / MiB, archive / MiB);
    std::printf("cut: wall %.0f ms, tool cpu %.0f ms, stand-ins cpu %.0f ms\n", wall / n, tool / n, children / n);
    std::printf("tool cpu / cut wall: %.3f (goal <= 0.10)\n", tool / wall);
    std::printf("peak memory: %.0f MiB, archive + 64 MiB: %.0f MiB\n", peak / MiB, (archive + 64 * MiB) / MiB);
    std::printf("cut / ditto: %.2f\n", bench::ratio("cut", "ditto"));
    std::printf("cut / zip: %.2f\n", bench::ratio("cut", "zip"));
}
