#pragma once
// Reads what a Mach-O file asks the loader for from the file itself, for Macs without otool.
// Strict: 64-bit arm64 and x86_64 only, at most two slices, every extent checked before use.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/macho_types.hpp"

namespace package::macos::macho_metadata {

// The facts of one architecture slice.
struct Slice {
    std::vector<std::string> libraries;
    std::vector<std::string> rpaths;
    MacVersion minimum;
    Architecture architecture = Architecture::arm64;
    bool executable = false;
    bool operator==(const Slice&) const = default;
};

enum class ByteOrder { little, big };

// A cputype and cpusubtype as a header or the universal table gives them.
struct CpuPair {
    std::uint32_t cputype = 0;
    std::uint32_t cpusubtype = 0;
    bool operator==(const CpuPair&) const = default;
};

// The universal header: its byte order, record width and record count.
struct UniversalHeader {
    ByteOrder order = ByteOrder::big;
    bool wide_records = false;  // 32-byte records with 64-bit offsets
    std::uint32_t count = 0;
};

// What the load commands of one slice give.
struct LoadCommands {
    std::vector<std::string> libraries;
    std::vector<std::string> rpaths;
    MacVersion minimum;
};

// One open file, read with positioned reads of exactly the requested length.
class Reader {
public:
    // Takes over the descriptor; `size` is taken once from the open file.
    Reader(int fd, std::string path, std::uint64_t size);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    Result<std::string> bytes(std::uint64_t offset, std::uint64_t length) const;
    Result<Slice> slice(std::uint64_t offset, std::uint64_t size, std::optional<CpuPair> expected) const;
    Result<std::vector<Slice>> slices(const UniversalHeader& header) const;
    std::uint64_t size() const { return size_; }

private:
    int fd_;
    std::string path_;
    std::uint64_t size_;
};

// The slices of a thin or universal file, in the order of its architecture table.
Result<std::vector<Slice>> read(const std::string& path);

// Walks `count` load commands in `commands`, the whole load-command area of one slice.
Result<LoadCommands> load_commands(std::string_view commands, ByteOrder order, std::uint32_t count);

// The name of a dylib (fixed size 24) or run-path (fixed size 12) command.
Result<std::string> load_path(std::string_view command, std::uint32_t cmdsize, ByteOrder order,
                              std::uint32_t fixed_size);

Result<Architecture> architecture(std::uint32_t cputype, std::uint32_t cpusubtype);

}  // namespace package::macos::macho_metadata
