/*
 * Reads Mach-O load commands straight from file bytes, for a thin 64-bit file or a universal file
 * of up to MAX_SLICES slices. read opens the file and hands the descriptor to a Reader, then
 * either reads one slice at offset 0 or parses the universal table. slices checks each record's
 * extent against the file and earlier records before slice reads that slice's header. slice bounds
 * the load-command area for load_commands, which steps by cmdsize and lets load_command collect
 * library paths, run paths and one macOS deployment minimum; every read goes through
 * Reader::bytes, which refuses ranges past the file size.
 */
#include "packaging/macos/macho_metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "formats/utf8.hpp"

namespace package::macos::macho_metadata {

namespace {

// Size of a 64-bit Mach-O header; load commands start right after it.
constexpr std::uint64_t HEADER_SIZE = 32;
// Caps on header counts so a corrupt header cannot make slice read a huge command area.
constexpr std::uint64_t MAX_COMMANDS = 65536;
constexpr std::uint64_t MAX_COMMAND_BYTES = 16777216;
// read refuses a universal file with more slices than this.
constexpr std::uint32_t MAX_SLICES = 2;

constexpr std::uint32_t CPU_ARM64 = 0x0100000C;
constexpr std::uint32_t CPU_X86_64 = 0x01000007;
constexpr std::uint32_t SUBTYPE_CAPABILITY = 0x80000000;
constexpr std::uint32_t FILE_EXECUTE = 2;

constexpr std::uint32_t LC_LOAD_DYLIB = 0xC;
constexpr std::uint32_t LC_LAZY_LOAD_DYLIB = 0x20;
constexpr std::uint32_t LC_LOAD_WEAK_DYLIB = 0x80000018;
constexpr std::uint32_t LC_REEXPORT_DYLIB = 0x8000001F;
constexpr std::uint32_t LC_LOAD_UPWARD_DYLIB = 0x80000023;
constexpr std::uint32_t LC_RPATH = 0x8000001C;
constexpr std::uint32_t LC_VERSION_MIN_MACOSX = 0x24;
constexpr std::uint32_t LC_BUILD_VERSION = 0x32;
constexpr std::uint32_t LC_VERSION_MIN_IPHONEOS = 0x25;
constexpr std::uint32_t LC_VERSION_MIN_TVOS = 0x2F;
constexpr std::uint32_t LC_VERSION_MIN_WATCHOS = 0x30;

// Bytes before the string in a dylib or rpath command; load_path refuses a string offset inside
// this fixed part.
constexpr std::uint32_t DYLIB_FIXED_SIZE = 24;
constexpr std::uint32_t RPATH_FIXED_SIZE = 12;
constexpr std::uint32_t PLATFORM_MACOS = 1;

// Callers check `at + 4` (or `at + 8`) against the view before reading.
std::uint32_t u32(std::string_view bytes, std::size_t at, ByteOrder order) {
    // Example: bytes 01 02 03 04 give 0x01020304 in big order and 0x04030201 in little order.
    std::uint32_t value = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        auto byte = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + i]));
        value |= order == ByteOrder::little ? byte << (8 * i) : byte << (8 * (3 - i));
    }
    return value;
}

std::uint64_t u64(std::string_view bytes, std::size_t at, ByteOrder order) {
    std::uint64_t first = u32(bytes, at, order);
    std::uint64_t second = u32(bytes, at + 4, order);
    // In little order the first word is the low half, in big order the high half.
    return order == ByteOrder::little ? (second << 32 | first) : (first << 32 | second);
}

// The magic of a universal header, if these bytes are one.
std::optional<UniversalHeader> universal_magic(std::string_view head) {
    // Read as big-endian, so a file in the other byte order shows the swapped value; each case
    // sets the order and the wide-record flag, and read fills in the count afterwards.
    const std::uint32_t magic = u32(head, 0, ByteOrder::big);
    switch (magic) {
    case 0xCAFEBABE: return UniversalHeader{ByteOrder::big, false, 0};
    case 0xCAFEBABF: return UniversalHeader{ByteOrder::big, true, 0};
    case 0xBEBAFECA: return UniversalHeader{ByteOrder::little, false, 0};
    case 0xBFBAFECA: return UniversalHeader{ByteOrder::little, true, 0};
    default: return std::nullopt;
    }
}

std::optional<ByteOrder> slice_magic(std::string_view header) {
    // Only these two magics pass, one per byte order; anything else gives nullopt and slice
    // refuses it.
    const std::uint32_t magic = u32(header, 0, ByteOrder::big);
    if (magic == 0xCFFAEDFE) return ByteOrder::little;
    if (magic == 0xFEEDFACF) return ByteOrder::big;
    return std::nullopt;
}

// One record of the universal table.
struct Record {
    // The cputype and cpusubtype as stored in the table.
    CpuPair cpu;
    std::uint64_t offset = 0;
    std::uint64_t size = 0;
    std::uint32_t align = 0;
    // Present only in wide records, where it must be zero.
    std::uint32_t reserved = 0;
};

// Narrow records are 20 bytes of 32-bit fields; wide records are 32 bytes, with 64-bit offset and
// size plus a reserved word. at is the record's start within table, which slices sized to count
// records.
Record record_at(std::string_view table, std::size_t at, const UniversalHeader& header) {
    Record record;
    record.cpu = {u32(table, at, header.order), u32(table, at + 4, header.order)};
    if (header.wide_records) {
        record.offset = u64(table, at + 8, header.order);
        record.size = u64(table, at + 16, header.order);
        record.align = u32(table, at + 24, header.order);
        record.reserved = u32(table, at + 28, header.order);
    } else {
        record.offset = u32(table, at + 8, header.order);
        record.size = u32(table, at + 12, header.order);
        record.align = u32(table, at + 16, header.order);
    }
    return record;
}

// Half-open byte range [start, end) of an accepted slice, with its architecture.
struct Extent {
    std::uint64_t start;
    std::uint64_t end;
    Architecture architecture;
};

// Every rule a record's slice must meet before it is read.
Status check_extent(const Record& record, Architecture architecture, std::uint64_t table_end,
                    std::uint64_t file_size, const std::vector<Extent>& earlier) {
    // Keeps the sum below from wrapping, which would let a huge offset plus size pass the
    // end-of-file test.
    if (record.offset > UINT64_MAX - record.size) return invalid("Overflowing Mach-O slice extent");
    const std::uint64_t end = record.offset + record.size;
    // The slice must hold a header, end within the file, start after the universal table and sit
    // on a 2^align boundary; align below 64 keeps the shift defined. Example: offset 0x4000 with
    // align 14 passes, 0x4001 does not.
    bool valid = record.size >= HEADER_SIZE && end <= file_size && record.offset >= table_end && record.align < 64 &&
                 record.offset % (std::uint64_t(1) << record.align) == 0;
    // Ranges are half-open, so a slice may start exactly where an earlier one ends; a second slice
    // of one architecture is refused even without overlap.
    for (const Extent& other : earlier)
        valid = valid && other.architecture != architecture && (end <= other.start || record.offset >= other.end);
    if (!valid) return invalid("Invalid, duplicate or overlapping Mach-O slice");
    return {};
}

MacVersion version_word(std::uint32_t word) {
    // Packed as 16.8.8 bits: 0x000E0100 gives 14.1.0.
    return MacVersion{static_cast<std::uint16_t>(word >> 16), static_cast<std::uint8_t>((word >> 8) & 0xff),
                      static_cast<std::uint8_t>(word & 0xff)};
}

// --- one function per load-command kind -------------------------------------------------------

Status version_min_command(std::string_view command, std::uint32_t cmdsize, ByteOrder order, MacVersion& version) {
    // cmdsize is checked first, so the read at offset 8 stays inside the 16-byte command.
    if (cmdsize != 16) return invalid("Invalid Mach-O minimum version command");
    version = version_word(u32(command, 8, order));
    return {};
}

Status build_version_command(std::string_view command, std::uint32_t cmdsize, ByteOrder order,
                             MacVersion& version) {
    // The size must be 24 plus 8 bytes per entry counted at offset 20; short-circuiting reads that
    // count only when cmdsize is at least 24, and the 64-bit product cannot overflow. Example: a
    // count of 1 needs cmdsize 32.
    if (cmdsize < 24 || cmdsize != 24 + 8 * std::uint64_t(u32(command, 20, order)))
        return invalid("Invalid Mach-O build version command");
    // Platform sits at offset 8 and the minimum at 12.
    if (u32(command, 8, order) != PLATFORM_MACOS) return invalid("Mach-O deployment platform is not macOS");
    version = version_word(u32(command, 12, order));
    return {};
}

Status record_minimum(std::optional<MacVersion>& minimum, MacVersion version) {
    // A zero major is refused; a repeated equal minimum passes, a different one is refused.
    if (version.major == 0 || (minimum && *minimum != version))
        return invalid("Invalid or conflicting Mach-O deployment minimum");
    minimum = version;
    return {};
}

bool dylib_command(std::uint32_t cmd) {
    return cmd == LC_LOAD_DYLIB || cmd == LC_LAZY_LOAD_DYLIB || cmd == LC_LOAD_WEAK_DYLIB ||
           cmd == LC_REEXPORT_DYLIB || cmd == LC_LOAD_UPWARD_DYLIB;
}

bool other_platform_minimum(std::uint32_t cmd) {
    return cmd == LC_VERSION_MIN_IPHONEOS || cmd == LC_VERSION_MIN_TVOS || cmd == LC_VERSION_MIN_WATCHOS;
}

// Acts on one command whose cmdsize is already checked against the area.
Status load_command(std::string_view command, std::uint32_t cmd, std::uint32_t cmdsize, ByteOrder order,
                    LoadCommands& found, std::optional<MacVersion>& minimum) {
    // Commands not listed here pass untouched; both minimum-carrying kinds share the
    // record_minimum check.
    MacVersion version;
    if (dylib_command(cmd)) {
        found.libraries.push_back(TRY(load_path(command, cmdsize, order, DYLIB_FIXED_SIZE)));
    } else if (cmd == LC_RPATH) {
        found.rpaths.push_back(TRY(load_path(command, cmdsize, order, RPATH_FIXED_SIZE)));
    } else if (cmd == LC_VERSION_MIN_MACOSX) {
        TRY_VOID(version_min_command(command, cmdsize, order, version));
        TRY_VOID(record_minimum(minimum, version));
    } else if (cmd == LC_BUILD_VERSION) {
        TRY_VOID(build_version_command(command, cmdsize, order, version));
        TRY_VOID(record_minimum(minimum, version));
    } else if (other_platform_minimum(cmd)) {
        return invalid("Mach-O deployment platform is not macOS");
    }
    return {};
}

}  // namespace

// Takes ownership of fd; size is the fstat file size and bounds every read.
Reader::Reader(int fd, std::string path, std::uint64_t size) : fd_(fd), path_(std::move(path)), size_(size) {}

Reader::~Reader() {
    if (fd_ >= 0) close(fd_);
}

Result<std::string> Reader::bytes(std::uint64_t offset, std::uint64_t length) const {
    // Written as length > size_ - offset so the check cannot overflow; offset equal to size_ with
    // length 0 gives an empty string.
    if (offset > size_ || length > size_ - offset) return invalid("Truncated Mach-O metadata");
    std::string buffer(length, '\0');
    std::uint64_t done = 0;
    while (done < length) {
        // pread leaves the file position alone, so each read depends only on its own offset.
        ssize_t n = pread(fd_, buffer.data() + done, length - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return io_error(path_, errno);
        // Zero bytes before length is reached means the file ended earlier than its fstat size.
        if (n == 0)
            return std::unexpected(PackageError::io(path_, IoError::custom("failed to fill whole buffer")));
        done += static_cast<std::uint64_t>(n);
    }
    return buffer;
}

// expected is the table's cpu pair for a universal slice and empty for a thin file.
Result<Slice> Reader::slice(std::uint64_t offset, std::uint64_t size, std::optional<CpuPair> expected) const {
    if (size < HEADER_SIZE) return invalid("Truncated Mach-O header");
    const std::string header = TRY(bytes(offset, HEADER_SIZE));
    const std::optional<ByteOrder> order = slice_magic(header);
    if (!order) return invalid("Expected a 64-bit Mach-O slice");
    const CpuPair cpu{u32(header, 4, *order), u32(header, 8, *order)};
    // The slice's own cpu must map to a supported architecture before it is compared with the
    // table.
    const Architecture found_architecture = TRY(architecture(cpu.cputype, cpu.cpusubtype));
    if (expected && *expected != cpu) return invalid("Mach-O slice disagrees with its architecture table");
    const std::uint32_t file_type = u32(header, 12, *order);
    const std::uint64_t count = u32(header, 16, *order);
    const std::uint64_t area = u32(header, 20, *order);
    // The area must fit after the header within the slice, stay under MAX_COMMAND_BYTES and give
    // at least 8 bytes per command; count is 64-bit, so 8 * count cannot overflow.
    if (area > size - HEADER_SIZE || area > MAX_COMMAND_BYTES || area < 8 * count || count > MAX_COMMANDS)
        return invalid("Invalid Mach-O load command extent");
    const std::string commands = TRY(bytes(offset + HEADER_SIZE, area));
    LoadCommands found = TRY(load_commands(commands, *order, static_cast<std::uint32_t>(count)));
    // The file type only sets the executable flag; other types are still read.
    return Slice{std::move(found.libraries), std::move(found.rpaths), found.minimum, found_architecture,
                 file_type == FILE_EXECUTE};
}

Result<std::vector<Slice>> Reader::slices(const UniversalHeader& header) const {
    const std::uint64_t record_size = header.wide_records ? 32 : 20;
    // The table starts at byte 8, after magic and count. Example: two narrow records give
    // table_end 8 + 2 * 20 = 48, so no slice may start before byte 48.
    const std::uint64_t table_end = 8 + header.count * record_size;
    const std::string table = TRY(bytes(8, header.count * record_size));
    std::vector<Extent> extents;
    std::vector<Slice> slices;
    for (std::uint32_t i = 0; i < header.count; ++i) {
        const Record record = record_at(table, i * record_size, header);
        // Each record's architecture, reserved field and extent are checked before its slice is
        // read, and its extent joins the list later records must not overlap.
        const Architecture record_architecture = TRY(architecture(record.cpu.cputype, record.cpu.cpusubtype));
        if (header.wide_records && record.reserved != 0) return invalid("Invalid Mach-O architecture reserved field");
        TRY_VOID(check_extent(record, record_architecture, table_end, size_, extents));
        extents.push_back({record.offset, record.offset + record.size, record_architecture});
        slices.push_back(TRY(slice(record.offset, record.size, record.cpu)));
    }
    return slices;
}

Result<std::vector<Slice>> read(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return io_error(path, errno);
    struct stat info {};
    // Until the Reader exists nothing owns the descriptor, so a failed fstat closes it here,
    // saving errno before close can change it.
    if (fstat(fd, &info) != 0) {
        int error = errno;
        close(fd);
        return io_error(path, error);
    }
    const Reader reader(fd, path, static_cast<std::uint64_t>(info.st_size));
    // A file under 8 bytes fails here as truncated, thin or universal.
    const std::string head = TRY(reader.bytes(0, 8));
    if (std::optional<UniversalHeader> header = universal_magic(head)) {
        // The count is read in the header's byte order before the MAX_SLICES check.
        header->count = u32(head, 4, header->order);
        if (header->count < 1 || header->count > MAX_SLICES) return invalid("Invalid Mach-O architecture count");
        return reader.slices(*header);
    }
    std::vector<Slice> slices;
    // A thin file is one slice spanning the whole file, with no table entry to match.
    slices.push_back(TRY(reader.slice(0, reader.size(), std::nullopt)));
    return slices;
}

Result<LoadCommands> load_commands(std::string_view commands, ByteOrder order, std::uint32_t count) {
    // Zero commands get one of two messages: an empty area means no deployment command exists,
    // while a non-empty area contradicts the count.
    if (count == 0) {
        if (commands.empty()) return invalid("Mach-O deployment minimum is missing");
        return invalid("Mach-O load command count disagrees with its size");
    }
    LoadCommands found;
    std::optional<MacVersion> minimum;
    std::size_t position = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        const std::size_t left = commands.size() - position;
        if (left < 8) return invalid("Truncated Mach-O load command");
        const std::uint32_t cmd = u32(commands, position, order);
        const std::uint32_t cmdsize = u32(commands, position + 4, order);
        // Each command is at least 8 bytes, a multiple of 8 and within what is left, so position
        // never passes the area and helpers read only within cmdsize.
        if (cmdsize < 8 || cmdsize % 8 != 0 || cmdsize > left) return invalid("Invalid Mach-O load command size");
        TRY_VOID(load_command(commands.substr(position, cmdsize), cmd, cmdsize, order, found, minimum));
        position += cmdsize;
    }
    // Bytes left after the counted commands are refused.
    if (position != commands.size()) return invalid("Mach-O load command count disagrees with its size");
    if (!minimum) return invalid("Mach-O deployment minimum is missing");
    found.minimum = *minimum;
    return found;
}

Result<std::string> load_path(std::string_view command, std::uint32_t cmdsize, ByteOrder order,
                              std::uint32_t fixed_size) {
    if (cmdsize < fixed_size || command.size() < cmdsize) return invalid("Truncated Mach-O load path command");
    // The word at byte 8 is the string's offset within the command; it must lie past the fixed
    // part and before cmdsize.
    const std::uint32_t offset = u32(command, 8, order);
    if (offset < fixed_size || offset >= cmdsize) return invalid("Malformed Mach-O load path");
    const std::string_view rest = command.substr(offset, cmdsize - offset);
    // Example: cmdsize 56 and offset 24 leave 32 bytes to search; the path is what precedes the
    // first NUL, which must exist, must not be first and must be valid UTF-8.
    const std::size_t end = rest.find('\0');
    if (end == std::string_view::npos || end == 0 || !formats::utf8::valid(rest.substr(0, end)))
        return invalid("Malformed Mach-O load path");
    return std::string(rest.substr(0, end));
}

Result<Architecture> architecture(std::uint32_t cputype, std::uint32_t cpusubtype) {
    // Only arm64 with subtype 0, and x86_64 with subtype 3 with or without SUBTYPE_CAPABILITY, are
    // accepted; anything else refuses the file.
    if (cputype == CPU_ARM64 && cpusubtype == 0) return Architecture::arm64;
    if (cputype == CPU_X86_64 && (cpusubtype == 3 || cpusubtype == (3 | SUBTYPE_CAPABILITY)))
        return Architecture::x86_64;
    return invalid("Unsupported Mach-O architecture or CPU subtype");
}

}  // namespace package::macos::macho_metadata
