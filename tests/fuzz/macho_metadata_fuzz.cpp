// The in-process Mach-O reader on outside bytes, thin or universal. The reader opens a path, so
// each input is the whole contents of one in-memory file. What it accepts must hold together:
// at most two slices, each with a known architecture.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "packaging/macos/macho_metadata.hpp"

namespace {

const std::string& file() {
    static const std::string path = [] {
        const int fd = memfd_create("macho", MFD_CLOEXEC);
        if (fd < 0) std::abort();
        return "/proc/self/fd/" + std::to_string(fd);
    }();
    return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const int fd = std::stoi(file().substr(file().rfind('/') + 1));
    if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != static_cast<ssize_t>(size)) std::abort();
    auto slices = package::macos::macho_metadata::read(file());
    if (slices && (slices->empty() || slices->size() > 2)) __builtin_trap();
    return 0;
}
