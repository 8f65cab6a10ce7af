#pragma once
// Helpers of the benchmarks that set the tool's own code against other programs doing the same
// work: running a program, timing each way and the ratio of two ways.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/support/simulated_mac.hpp"

extern char** environ;

namespace bench {

// The exit status of the program, or -1 when it could not be started or did not exit.
inline int run_into(const std::vector<std::string>& command, const std::string& output) {
    std::vector<char*> argv;
    for (const auto& argument : command) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t child = 0;
    const int started = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (started != 0) return -1;
    int status = 0;
    if (waitpid(child, &status, 0) < 0 || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

// A file of `size` pseudo-random bytes (one mebibyte pattern per seed, repeated).
inline void write_noise(const std::string& path, std::uint64_t size, std::uint32_t seed) {
    std::string block(1 << 20, '\0');
    std::uint32_t state = seed * 2654435761u + 1;
    for (char& c : block) {
        state = state * 1664525u + 1013904223u;
        c = static_cast<char>(state >> 24);
    }
    std::ofstream out(path, std::ios::binary);
    for (std::uint64_t left = size; left > 0;) {
        const std::uint64_t n = std::min<std::uint64_t>(left, block.size());
        out.write(block.data(), static_cast<std::streamsize>(n));
        left -= n;
    }
}

// Runs the benchmarks named on the command line; without a simulated Mac it says why and runs none.
inline bool run_in_simulated_mac(int& argc, char** argv) {
    if (const auto& unavailable = package::testing::simulated_mac_unavailable()) {
        std::fprintf(stderr, "%s\n", unavailable->c_str());
        return false;
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    return true;
}

// Mean seconds of each measured way, by name.
inline std::map<std::string, double>& means() {
    static std::map<std::string, double> table;
    return table;
}

// Times `body` (which answers whether it worked) once per iteration, after one untimed run that
// warms caches, and records the mean under `name`.
template <typename Body>
void measure(benchmark::State& state, const std::string& name, Body body) {
    if (!body()) {
        state.SkipWithError((name + " failed").c_str());
        return;
    }
    double total = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        if (!body()) {
            state.SkipWithError((name + " failed").c_str());
            return;
        }
        total += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    }
    means()[name] = total / static_cast<double>(state.iterations());
}

// Mean of `a` over mean of `b`, or a negative number when either was not measured.
inline double ratio(const std::string& a, const std::string& b) {
    const auto& m = means();
    if (!m.count(a) || !m.count(b)) return -1;
    return m.at(a) / m.at(b);
}

}  // namespace bench
