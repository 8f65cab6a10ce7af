// The facts of one universal Mach-O fixture read in process by the tool's own reader, against one
// `llvm-objdump-14 --macho --private-headers` process over the same file. Prints the ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench/compare.hpp"
#include "packaging/macos/macho_metadata.hpp"
#include "tests/support/macho_fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using package::testing::macho_fixture;

// Builds the fixture once and keeps its path in a static, so both benchmarks read the same
// universal file with two slices (x86_64 and arm64), one dylib, one weak dylib and two rpaths. The
// build happens in the untimed first run of measure.
const std::string& fixture() {
    static const std::string path = macho_fixture(
        {"--arch", "x86_64", "--arch", "arm64", "--dylib", "@rpath/libbar.dylib", "--weak-dylib",
         "/usr/lib/libw.dylib", "--rpath", "@loader_path/../lib", "--rpath", "/opt/second"});
    return path;
}

void Reader(benchmark::State& state) {
    // A run counts as working only when the reader returns exactly two slices, one per --arch of
    // the fixture. DoNotOptimize keeps the parse from being dropped.
    bench::measure(state, "reader", [] {
        auto slices = package::macos::macho_metadata::read(fixture());
        benchmark::DoNotOptimize(slices);
        return slices.has_value() && slices->size() == 2;
    });
}

void Objdump(benchmark::State& state) {
    // Static, so the directory outlives every run; each run truncates headers.txt and overwrites
    // it.
    static package::testing::TempDir dir;
    bench::measure(state, "llvm-objdump", [] {
        return bench::run_into({"llvm-objdump-14", "--macho", "--private-headers", fixture()}, dir / "headers.txt") == 0;
    });
}

}  // namespace

BENCHMARK(Reader)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(Objdump)->Unit(benchmark::kMicrosecond)->UseRealTime();

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // ratio is -1 when either benchmark was skipped, and then nothing is printed. Example: 20 µs
    // against 2 ms gives 0.01, printed as "takes 100 times as long".
    const double r = bench::ratio("reader", "llvm-objdump");
    if (r > 0) std::printf("reader / llvm-objdump = %.5f (the process takes %.0f times as long)\n", r, 1 / r);
    return 0;
}
