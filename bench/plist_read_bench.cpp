// Reading one large property-list dictionary: 100,000 keys, in the binary form (1.8 MB, inside
// the 2 MiB bound of the profile and disk-image readers) and in XML, by our readers and by
// Python's plistlib over the same bytes. plistlib times its own loads() in its process, so interpreter start-up does not
// count against it.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "formats/plist.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using namespace package::testing;
namespace plist = package::formats::plist;

constexpr int KEYS = 100000;

// Writes both forms once with plistlib, so the bytes come from another writer.
struct Files {
    TempDir dir;
    std::string binary = dir / "keys.bplist";
    std::string xml = dir / "keys.plist";
    std::string failure;

    Files() {
        const std::string script =
            "import plistlib, sys\n"
            "d = {str(i): True for i in range(" + std::to_string(KEYS) + ")}\n"
            "open(sys.argv[1], 'wb').write(plistlib.dumps(d, fmt=plistlib.FMT_BINARY, sort_keys=False))\n"
            "open(sys.argv[2], 'wb').write(plistlib.dumps(d, fmt=plistlib.FMT_XML, sort_keys=False))\n";
        write_file(dir / "make.py", script);
        const std::string command = "python3 " + (dir / "make.py") + " " + binary + " " + xml;
        if (std::system(command.c_str()) != 0) failure = "python3 with plistlib is not available";
    }
};

Files& files() {
    static Files made;
    return made;
}

void Ours(benchmark::State& state, const std::string& path) {
    if (!files().failure.empty()) {
        state.SkipWithError(files().failure.c_str());
        return;
    }
    const std::string bytes = read_file(path);
    for (auto _ : state) {
        auto value = plist::parse(bytes);
        if (!value || value->as_dictionary()->size() != KEYS) {
            state.SkipWithError("the dictionary did not read back");
            return;
        }
        benchmark::DoNotOptimize(value);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// One plistlib.loads() per iteration, timed inside Python.
void Plistlib(benchmark::State& state, const std::string& path) {
    if (!files().failure.empty()) {
        state.SkipWithError(files().failure.c_str());
        return;
    }
    const std::string script = files().dir / "load.py";
    write_file(script,
               "import plistlib, sys, time\n"
               "data = open(sys.argv[1], 'rb').read()\n"
               "start = time.perf_counter()\n"
               "value = plistlib.loads(data)\n"
               "print(time.perf_counter() - start)\n"
               "assert len(value) == " + std::to_string(KEYS) + "\n");
    const std::string command = "python3 " + script + " " + path;
    const std::size_t size = read_file(path).size();
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        double seconds = -1;
        if (pipe && std::fscanf(pipe, "%lf", &seconds) != 1) seconds = -1;
        if (!pipe || pclose(pipe) != 0 || seconds < 0) {
            state.SkipWithError("plistlib did not read the file");
            return;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BinaryOurs(benchmark::State& state) { Ours(state, files().binary); }
void BinaryPlistlib(benchmark::State& state) { Plistlib(state, files().binary); }
void XmlOurs(benchmark::State& state) { Ours(state, files().xml); }
void XmlPlistlib(benchmark::State& state) { Plistlib(state, files().xml); }

BENCHMARK(BinaryOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BinaryPlistlib)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);
BENCHMARK(XmlOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(XmlPlistlib)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace

BENCHMARK_MAIN();
