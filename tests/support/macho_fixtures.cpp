#include "tests/support/macho_fixtures.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "formats/digest.hpp"
#include "packaging/macos/host.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::testing {

namespace fs = std::filesystem;

namespace {

const std::string KIT = std::string(VESK_SOURCE_DIR) + "/simulated-mac/macho-kit";

// Next to the test executable, so every build keeps its own fixtures.
fs::path cache_directory() {
    std::error_code error;
    fs::path executable = fs::read_symlink("/proc/self/exe", error);
    fs::path directory = (error ? fs::temp_directory_path() : executable.parent_path()) / "macho-fixtures";
    fs::create_directories(directory);
    return directory;
}

// Names a fixture by the kit and the arguments, so a changed kit makes new files.
std::string fixture_key(const std::vector<std::string>& arguments) {
    std::string material = read_file(KIT + "/make-macho") + '\0' + read_file(KIT + "/libSystem.tbd");
    for (const std::string& argument : arguments) material += '\0' + argument;
    return formats::digest::sha256_hex(material).substr(0, 24);
}

}  // namespace

std::string stand_in_directory() { return std::string(VESK_SOURCE_DIR) + "/simulated-mac/bin"; }

std::string macho_fixture(const std::vector<std::string>& arguments) {
    const fs::path path = cache_directory() / fixture_key(arguments);
    if (fs::exists(path)) return path.string();
    // Parallel test processes may build the same file; each renames its own complete copy. Pids
    // repeat across the simulated Mac's pid namespaces, so the name comes from mkstemp instead.
    std::string building = path.string() + ".XXXXXX";
    const int fd = mkstemp(building.data());
    if (fd < 0) throw std::runtime_error("mkstemp failed for " + building);
    close(fd);
    std::vector<std::string> command = {"-o", building};
    command.insert(command.end(), arguments.begin(), arguments.end());
    macos::SystemHost host;
    auto made = macos::run(host, KIT + "/make-macho", command);
    if (!made) throw std::runtime_error("make-macho failed: " + made.error().text());
    fs::rename(building, path);
    return path.string();
}

}  // namespace package::testing
