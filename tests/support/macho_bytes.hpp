#pragma once
// Builds Mach-O files byte by byte, so tests can make the malformed ones no linker writes.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace package::testing::macho_bytes {

enum class Order { little, big };

constexpr std::uint32_t ARM64 = 0x0100000C;
constexpr std::uint32_t X86_64 = 0x01000007;

// Appends fixed-width words in one byte order.
class Writer {
public:
    explicit Writer(Order order) : order_(order) {}
    Writer& u32(std::uint32_t value);
    Writer& u64(std::uint64_t value);
    Writer& raw(const std::string& bytes);
    Writer& pad_to(std::size_t multiple);  // zero bytes up to the next multiple
    const std::string& bytes() const { return bytes_; }

private:
    Order order_;
    std::string bytes_;
};

// One load command: cmd, then cmdsize (the real size unless overridden), then the body.
struct Command {
    std::uint32_t cmd = 0;
    std::string body;  // the bytes after cmd and cmdsize
    std::optional<std::uint32_t> cmdsize;
};

// A dylib-style command (name at offset 24) or a run path (name at offset 12); the name is
// followed by one NUL and padded to 8 bytes unless `terminate` is false.
Command dylib(std::uint32_t cmd, const std::string& name, Order order = Order::little, bool terminate = true);
Command rpath(const std::string& path, Order order = Order::little);
Command build_version(std::uint32_t platform, std::uint32_t minimum, Order order = Order::little,
                      std::uint32_t tools = 0);
Command version_min(std::uint32_t cmd, std::uint32_t version, Order order = Order::little);
Command other(std::uint32_t cmd, std::size_t body_size);

constexpr std::uint32_t version(std::uint32_t major, std::uint32_t minor, std::uint32_t patch = 0) {
    return major << 16 | minor << 8 | patch;
}

struct Slice {
    Order order = Order::little;
    std::uint32_t magic = 0xFEEDFACF;  // written in the slice's order: CF FA ED FE when little
    std::uint32_t cputype = ARM64;
    std::uint32_t cpusubtype = 0;
    std::uint32_t file_type = 2;
    std::vector<Command> commands;
    std::optional<std::uint32_t> command_count;  // overrides the real count
    std::optional<std::uint32_t> command_bytes;  // overrides the real size of the area
    std::size_t code_bytes = 64;                 // zero bytes after the commands
};

std::string slice(const Slice& slice);

// A record of the universal table; `align` is the exponent.
struct Record {
    std::uint32_t cputype = ARM64;
    std::uint32_t cpusubtype = 0;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t align = 12;
    std::uint32_t reserved = 0;
};

struct Universal {
    Order order = Order::big;
    bool wide = false;
    std::vector<Record> records;
    std::optional<std::uint32_t> count;  // overrides the real count
    // Bytes placed at offsets; the file is as long as the furthest placement.
    std::vector<std::pair<std::uint64_t, std::string>> placements;
};

std::string universal(const Universal& universal);

// A universal file of the given slices, each at the next multiple of 2^align after the table.
std::string universal_of(const std::vector<std::string>& slices, const std::vector<std::uint32_t>& cputypes,
                         std::uint32_t align = 12, bool wide = false);

}  // namespace package::testing::macho_bytes
