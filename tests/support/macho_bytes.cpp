/*
 * Serialises Mach-O load commands, thin slices and universal files into byte strings through
 * Writer, which appends 32- and 64-bit words in one chosen byte order. The command helpers return
 * bodies without cmd and cmdsize; slice prepends those words to each command and writes a header
 * whose count and size fields default to the real values unless overridden, so tests can build
 * inconsistent files. universal writes the table and overlays placements at absolute offsets;
 * universal_of computes aligned offsets and records for it.
 */
#include "tests/support/macho_bytes.hpp"

namespace package::testing::macho_bytes {

Writer& Writer::u32(std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        // Little order writes the low byte first: 0x01020304 gives 04 03 02 01, big order gives 01
        // 02 03 04.
        int shift = order_ == Order::little ? 8 * i : 8 * (3 - i);
        bytes_.push_back(static_cast<char>((value >> shift) & 0xff));
    }
    return *this;
}

Writer& Writer::u64(std::uint64_t value) {
    auto high = static_cast<std::uint32_t>(value >> 32);
    auto low = static_cast<std::uint32_t>(value);
    // The high word comes first in big order and last in little order, matching a true 64-bit
    // write.
    return order_ == Order::little ? u32(low).u32(high) : u32(high).u32(low);
}

Writer& Writer::raw(const std::string& bytes) {
    bytes_ += bytes;
    return *this;
}

Writer& Writer::pad_to(std::size_t multiple) {
    while (bytes_.size() % multiple != 0) bytes_.push_back('\0');
    return *this;
}

namespace {

Command named(std::uint32_t cmd, std::uint32_t fixed, const std::string& name, Order order, bool terminate) {
    Writer body(order);
    // The body begins 8 bytes into the command, after cmd and cmdsize, so zero words are added
    // until body size plus 8 reaches the offset; offset 24 gives the offset word and three zeros,
    // offset 12 none.
    body.u32(fixed);  // name offset, counted from the start of the command
    while (body.bytes().size() + 8 < fixed) body.u32(0);
    body.raw(name);
    if (terminate) body.raw(std::string(1, '\0'));
    // The whole command is padded to 8 bytes.
    while ((body.bytes().size() + 8) % 8 != 0) body.raw(terminate ? std::string(1, '\0') : "x");
    return {cmd, body.bytes(), std::nullopt};
}

}  // namespace

Command dylib(std::uint32_t cmd, const std::string& name, Order order, bool terminate) {
    return named(cmd, 24, name, order, terminate);
}

Command rpath(const std::string& path, Order order) { return named(0x8000001C, 12, path, order, true); }

Command build_version(std::uint32_t platform, std::uint32_t minimum, Order order, std::uint32_t tools) {
    Writer body(order);
    // The third word is a fixed 14.0 and each tool entry is two words, so the body is 16 + 8 ×
    // tools bytes.
    body.u32(platform).u32(minimum).u32(version(14, 0)).u32(tools);
    for (std::uint32_t i = 0; i < tools; ++i) body.u32(3).u32(version(1053, 12));
    return {0x32, body.bytes(), std::nullopt};
}

Command version_min(std::uint32_t cmd, std::uint32_t minimum, Order order) {
    Writer body(order);
    body.u32(minimum).u32(version(14, 0));
    return {cmd, body.bytes(), std::nullopt};
}

Command other(std::uint32_t cmd, std::size_t body_size) { return {cmd, std::string(body_size, '\0'), std::nullopt}; }

std::string slice(const Slice& s) {
    Writer commands(s.order);
    for (const Command& command : s.commands) {
        // cmdsize defaults to body size plus 8; an override is written as given without changing
        // the body.
        commands.u32(command.cmd).u32(command.cmdsize.value_or(static_cast<std::uint32_t>(command.body.size() + 8)));
        commands.raw(command.body);
    }
    Writer header(s.order);
    header.u32(s.magic).u32(s.cputype).u32(s.cpusubtype).u32(s.file_type);
    header.u32(s.command_count.value_or(static_cast<std::uint32_t>(s.commands.size())));
    header.u32(s.command_bytes.value_or(static_cast<std::uint32_t>(commands.bytes().size())));
    // Two zero words end the header, making it 32 bytes before the commands.
    header.u32(0).u32(0);
    header.raw(commands.bytes()).raw(std::string(s.code_bytes, '\0'));
    return header.bytes();
}

std::string universal(const Universal& u) {
    Writer rest(u.order);
    rest.u32(u.wide ? 0xCAFEBABF : 0xCAFEBABE);
    rest.u32(u.count.value_or(static_cast<std::uint32_t>(u.records.size())));
    for (const Record& r : u.records) {
        rest.u32(r.cputype).u32(r.cpusubtype);
        // Wide records take 32 bytes, with 64-bit offset and size plus the reserved word; narrow
        // ones take 20, with offset and size truncated to 32 bits.
        if (u.wide) rest.u64(r.offset).u64(r.size).u32(r.align).u32(r.reserved);
        else rest.u32(static_cast<std::uint32_t>(r.offset)).u32(static_cast<std::uint32_t>(r.size)).u32(r.align);
    }
    std::string bytes = rest.bytes();
    for (const auto& [offset, placed] : u.placements) {
        // Placements may overlap the table or each other; later ones overwrite earlier bytes, and
        // any gap is zero-filled.
        if (bytes.size() < offset + placed.size()) bytes.resize(offset + placed.size(), '\0');
        bytes.replace(offset, placed.size(), placed);
    }
    return bytes;
}

std::string universal_of(const std::vector<std::string>& slices, const std::vector<std::uint32_t>& cputypes,
                         std::uint32_t align, bool wide) {
    Universal u;
    u.wide = wide;
    // Starts after the 8-byte header and all records: two narrow slices give 8 + 2 × 20 = 48,
    // which the default align 12 rounds up to 4096.
    std::uint64_t position = 8 + slices.size() * (wide ? 32 : 20);
    const std::uint64_t step = std::uint64_t(1) << align;
    for (std::size_t i = 0; i < slices.size(); ++i) {
        position = (position + step - 1) / step * step;
        // cputypes is indexed without a check, so it needs at least as many entries as slices.
        std::uint32_t subtype = cputypes[i] == X86_64 ? 3 : 0;
        u.records.push_back({cputypes[i], subtype, position, slices[i].size(), align, 0});
        u.placements.emplace_back(position, slices[i]);
        position += slices[i].size();
    }
    return universal(u);
}

}  // namespace package::testing::macho_bytes
