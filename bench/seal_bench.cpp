// The bundle seal against the usual ways of hashing the same files: one `openssl dgst -sha256`
// process and one `sha256sum` process over every file of a tree of about 1 GiB in about 10,000
// files (a few large ones, many small ones, nested directories, links), page cache warm for all.
// Prints the ratios at the end; run under `taskset -c 0,1` for two cores.
#include <benchmark/benchmark.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sched.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/compare.hpp"
#include "packaging/macos/bundle_seal.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using package::macos::replacement::payload_manifest::seal;
using package::testing::TempDir;

constexpr std::uint64_t MiB = 1 << 20;

// Four 64 MiB libraries, 9,900 files of 1 to 143 KiB in 100 directories two levels deep and
// 50 links between them: 960 MiB in 10,060 entries.
struct Tree {
    TempDir dir;
    std::string bundle = dir / "Vesk.app";
    std::vector<std::string> files;
    std::uint64_t bytes = 0;

    Tree() {
        namespace fs = std::filesystem;
        const std::string contents = bundle + "/Contents";
        fs::create_directories(contents + "/Frameworks");
        for (int i = 0; i < 4; ++i) add(contents + "/Frameworks/lib" + std::to_string(i) + ".dylib", 64 * MiB);
        std::uint32_t state = 12345;
        for (int a = 0; a < 10; ++a) {
            for (int b = 0; b < 10; ++b) {
                const std::string folder = contents + "/Resources/d" + std::to_string(a) + "/d" + std::to_string(b);
                fs::create_directories(folder);
                for (int k = 0; k < 99; ++k) {
                    state = state * 1664525u + 1013904223u;
                    add(folder + "/f" + std::to_string(k), 1024 + (state >> 8) % (142 * 1024));
                }
            }
        }
        for (int i = 0; i < 50; ++i) {
            const std::string target = "d" + std::to_string(i % 10) + "/d" + std::to_string(i / 10) + "/f" + std::to_string(i);
            fs::create_symlink(target, contents + "/Resources/link" + std::to_string(i));
        }
    }

    void add(const std::string& path, std::uint64_t size) {
        bench::write_noise(path, size, static_cast<std::uint32_t>(files.size()));
        files.push_back(path);
        bytes += size;
    }

    std::vector<std::string> command(std::vector<std::string> program) const {
        program.insert(program.end(), files.begin(), files.end());
        return program;
    }
};

Tree& tree() {
    static Tree made;
    return made;
}

// Each way runs once untimed before it is measured, so the page cache is warm for all.
template <typename Body>
void over_tree(benchmark::State& state, const std::string& name, Body body) {
    Tree& t = tree();
    bench::measure(state, name, [&] { return body(t); });
    state.SetBytesProcessed(static_cast<std::int64_t>(t.bytes * state.iterations()));
    state.counters["files"] = static_cast<double>(t.files.size());
}

bool tool_seal(Tree& t) { return seal(t.bundle).has_value(); }

bool program(Tree& t, const std::vector<std::string>& name) {
    return bench::run_into(t.command(name), t.dir / "digests.txt") == 0;
}

void Seal(benchmark::State& state) { over_tree(state, "seal", tool_seal); }
void OpensslDgst(benchmark::State& state) {
    over_tree(state, "openssl dgst", [](Tree& t) { return program(t, {"openssl", "dgst", "-sha256"}); });
}
void Sha256sum(benchmark::State& state) {
    over_tree(state, "sha256sum", [](Tree& t) { return program(t, {"sha256sum"}); });
}

// The seal's digest of every file is the one `sha256sum` prints.
bool same_digests() {
    Tree& t = tree();
    if (!program(t, {"sha256sum"})) return false;
    std::map<std::string, std::string> expected;
    std::ifstream in(t.dir / "digests.txt");
    for (std::string digest, path; in >> digest >> path;) expected[path] = digest;
    const auto sealed = seal(t.bundle);
    if (!sealed) return false;
    std::size_t checked = 0;
    for (const auto& entry : sealed->value()["entries"]) {
        if (entry["kind"] != "file") continue;
        if (expected[t.bundle + "/" + entry["path"].get<std::string>()] != entry["sha256"]) return false;
        ++checked;
    }
    return checked == t.files.size();
}

}  // namespace

BENCHMARK(Seal)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(OpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);
BENCHMARK(Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    std::printf("tree: %zu files, %.0f MiB; same digests: %s\n", tree().files.size(),
                static_cast<double>(tree().bytes) / MiB, same_digests() ? "yes" : "NO");
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    cpu_set_t set;
    CPU_ZERO(&set);
    sched_getaffinity(0, sizeof set, &set);
    std::printf("seal / openssl dgst = %.3f, seal / sha256sum = %.3f on %d usable cores\n",
                bench::ratio("seal", "openssl dgst"), bench::ratio("seal", "sha256sum"), CPU_COUNT(&set));
    return 0;
}
