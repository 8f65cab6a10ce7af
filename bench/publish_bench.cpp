// `package --publish-update` of a cut of about 1 GiB (a 480 MiB archive and a 480 MiB disk image)
// to the test store on 127.0.0.1, against plain curl uploading and reading back the same three
// files the same way, both in the simulated Mac, from an empty store each time. Prints the ratio
// and the tool's peak memory (its own or its largest child's) last; run under `taskset -c 0,1`.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "bench/compare.hpp"
#include "packaging/settings.hpp"
#include "tests/support/release_store.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/synthetic_cut.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace package::testing;
namespace fs = std::filesystem;

constexpr std::uint64_t MiB = 1 << 20;
// Both the archive and the disk image are this size. Each iteration is credited with 2 × 480 MiB;
// the small feed is not counted. The peak-memory goal in main is 480 + 64 = 544 MiB.
constexpr std::uint64_t ARTIFACT = 480 * MiB;

struct World {
    SimulatedMac mac;
    ReleaseStore store;
    Environment environment;
    SyntheticCut cut;
    std::string report = mac.work() + "/measure.json";
    std::string script = mac.work() + "/plain-curl";
    std::string error;
    std::string last;
    // Highest max_rss_kib reported by any measured run since timed last reset it.
    std::uint64_t peak_kib = 0;

    World() {
        // The store must be running before its curl home and token go into the environment that
        // every later run uses.
        if (!store.ready()) {
            error = "the release store did not start";
            return;
        }
        environment = mac.environment();
        environment.emplace_back("CURL_HOME", store.curl_home());
        environment.emplace_back("BLOB_READ_WRITE_TOKEN", std::string(ReleaseStore::STORE_TOKEN));
        const RunResult target = mac.run_package({"--target-directory"}, environment, mac.work());
        if (target.status != 0) {
            error = target.describe();
            return;
        }
        // --target-directory prints the path followed by a newline, which the substr drops. For
        // example "/w/target\n" becomes "/w/target/macos/release/update".
        cut.directory = target.standard_output.substr(0, target.standard_output.size() - 1) + "/macos/release/update";
        cut.archive_bytes = ARTIFACT;
        cut.image_bytes = ARTIFACT;
        if (!cut.write()) {
            error = "the cut could not be written";
            return;
        }
        write_file(mac.root() + "/sleep/fast", "");
        write_plain_curl();
    }

    // The same uploads and read-backs as plain curl commands: PUT and GET of each file.
    void write_plain_curl() {
        const std::string upload = std::string(package::settings::BLOB_UPLOAD_ENDPOINT);
        // The script takes $1, a header file it writes with the bearer token and limits to mode
        // 600, and $2, a directory for scratch bodies. Under set -e any failing curl or cmp ends
        // the script with a nonzero status, and measured then reports a failure.
        std::string body = "set -e\nh=\"$1\"\nd=\"$2\"\n";
        body += fmt::format("printf 'authorization: Bearer %s\\n' '{}' >\"$h\"\nchmod 600 \"$h\"\n", ReleaseStore::STORE_TOKEN);
        // Encodes each '/' as %2F for the pathname query. For example "a/b.dmg" becomes
        // "a%2Fb.dmg". Other characters pass through unchanged.
        const auto url_of = [](const std::string& path) {
            std::string encoded;
            for (char c : path) encoded += c == '/' ? std::string("%2F") : std::string(1, c);
            return encoded;
        };
        // Pairs of a local file and its store path, for the disk image, the archive and the feed,
        // in that order.
        for (const auto& [file, path] : {std::pair{cut.receipt["disk_image"].get<std::string>(), cut.image_path()},
                                         std::pair{cut.receipt["archive"].get<std::string>(), cut.archive_path()},
                                         std::pair{cut.directory + "/appcast.xml", cut.feed_path()}}) {
            // The doubled braces make fmt emit curl's literal %{http_code}.
            body += fmt::format(
                "curl --silent --show-error --max-redirs 0 -X PUT --data-binary @'{}' -H @\"$h\" -o \"$d/put\" "
                "-w '%{{http_code}}\\n' '{}/?pathname={}'\n",
                file, upload, url_of(path));
            // Reads the object back from the release host with no-cache and compares it byte for
            // byte with the local file.
            body += fmt::format(
                "curl --silent --show-error --max-redirs 0 -H 'Cache-Control: no-cache' -o \"$d/get\" "
                "-w '%{{http_code}}\\n' 'https://{}/{}'\ncmp -s \"$d/get\" '{}'\n",
                package::settings::RELEASE_HOST, path, file);
        }
        body += "rm -f \"$h\" \"$d/put\" \"$d/get\"\n";
        write_script(script, body);
    }

    // An empty store and a directory that was never published.
    bool fresh() {
        std::error_code ignored;
        // Errors are ignored and the function always returns true, so a failed cleanup shows up
        // only in the run that follows.
        fs::remove_all(store.state() + "/objects", ignored);
        fs::create_directories(store.state() + "/objects");
        for (const char* name : {"publication.json", "previous-feed.xml", "published-feed.xml"})
            fs::remove(cut.directory + "/" + name, ignored);
        return true;
    }

    bool measured(const std::vector<std::string>& command) {
        std::vector<std::string> full{std::string(VESK_SOURCE_DIR) + "/bench/measure-run"};
        full.insert(full.end(), command.begin(), command.end());
        auto with_report = environment;
        with_report.emplace_back("MEASURE_OUTPUT", report);
        const RunResult result = mac.run(full, with_report, mac.work());
        last = result.describe();
        if (result.status != 0) return false;
        const auto document = nlohmann::json::parse(read_file(report));
        // The peak keeps the largest value across runs rather than the last one.
        peak_kib = std::max<std::uint64_t>(peak_kib, document["max_rss_kib"].get<std::uint64_t>());
        return true;
    }
    // The store is reset inside the body, so that cleanup falls within each timed iteration for
    // both ways.
    bool publish() { return fresh() && measured({VESK_PACKAGE_BINARY, "--publish-update"}); }
    bool plain() { return fresh() && measured({script, mac.work() + "/.headers", mac.work()}); }
};

World& world() {
    static World made;
    return made;
}

template <typename Body>
void timed(benchmark::State& state, const std::string& name, std::uint64_t* peak, Body body) {
    World& w = world();
    if (!w.error.empty()) {
        state.SkipWithError(w.error.c_str());
        return;
    }
    // One untimed warm-up run. If it fails, the benchmark is skipped and *peak stays 0.
    if (!body(w)) {
        state.SkipWithError((name + " failed: " + w.last).c_str());
        return;
    }
    // Reset after the warm-up, so peak_MiB and *peak reflect only the timed iterations.
    w.peak_kib = 0;
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        const bool worked = body(w);
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(seconds);
        total += seconds;
        if (!worked) {
            state.SkipWithError((name + " failed: " + w.last).c_str());
            return;
        }
    }
    bench::means()[name] = total / static_cast<double>(state.iterations());
    state.SetBytesProcessed(static_cast<std::int64_t>(2 * ARTIFACT * state.iterations()));
    state.counters["peak_MiB"] = static_cast<double>(w.peak_kib) / 1024.0;
    *peak = w.peak_kib;
}

// main reads these after all benchmarks have run. They hold KiB.
std::uint64_t publish_peak = 0;
std::uint64_t curl_peak = 0;

void PlainCurl(benchmark::State& state) {
    timed(state, "curl", &curl_peak, [](World& w) { return w.plain(); });
}
void Publish(benchmark::State& state) {
    timed(state, "publish", &publish_peak, [](World& w) { return w.publish(); });
}

BENCHMARK(PlainCurl)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(Publish)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char** argv) {
    if (!bench::run_in_simulated_mac(argc, argv)) return 1;
    // The peaks are KiB divided by 1024, which gives MiB.
    std::printf("publish peak memory: %.0f MiB (goal: at most %.0f MiB, the largest file plus 64 MiB); "
                "plain curl: %.0f MiB\n",
                static_cast<double>(publish_peak) / 1024.0, static_cast<double>(ARTIFACT / MiB + 64),
                static_cast<double>(curl_peak) / 1024.0);
    // Prints -1 when either way was skipped.
    std::printf("publish / curl: %.2f\n", bench::ratio("publish", "curl"));
}
