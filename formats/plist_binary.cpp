// The strict reader of the binary property-list form "bplist00".
#include <bit>
#include <cstring>
#include <fmt/format.h>

#include "formats/plist.hpp"
#include "formats/plist_internal.hpp"

namespace package::formats::plist {

namespace {

template <typename T>
using Read = std::expected<T, std::string>;

constexpr std::size_t HEADER_SIZE = 8;
// The trailer is the last 32 bytes; document reads its sizes and offsets from bytes 6 to 31.
constexpr std::size_t TRAILER_SIZE = 32;
// Shared references let a few hundred bytes stand for billions of values, so what a file may
// expand to is bounded. The bound is fixed rather than a multiple of the file's size: other
// writers share one string among many references, and a small file may rightly expand a
// hundredfold. The largest property lists the tool reads are a few MiB (a decoded profile of at
// most 4 MiB, a 2 MiB disk-image listing), whose text and data stay far below 64 MiB.
constexpr std::uint64_t MAX_VALUES = 1 << 20;
constexpr std::uint64_t MAX_EXPANDED_BYTES = std::uint64_t{64} << 20;

// Walks the object graph from the top object. `visiting_` marks objects on the current path;
// `values_` and `byte_budget_` run across the whole walk, so an object reached through several
// references counts each time.
class BinaryReader {
public:
    explicit BinaryReader(std::string_view input) : in_(input) {}

    Read<Value> document() {
        if (in_.size() < HEADER_SIZE + TRAILER_SIZE) return std::unexpected("binary property list is too short");
        if (!in_.starts_with("bplist00")) return fail("unsupported binary property list version", 0);
        // Offset width at trailer byte 6, reference width at 7, then big-endian 8-byte object
        // count, top object number and offset-table position.
        const std::size_t trailer = in_.size() - TRAILER_SIZE;
        offset_size_ = byte(trailer + 6);
        ref_size_ = byte(trailer + 7);
        count_ = big_endian(trailer + 8, 8);
        const std::uint64_t top = big_endian(trailer + 16, 8);
        table_ = big_endian(trailer + 24, 8);
        if (offset_size_ < 1 || offset_size_ > 8 || ref_size_ < 1 || ref_size_ > 8)
            return fail("invalid integer sizes in the trailer", trailer);
        if (table_ < HEADER_SIZE || table_ > trailer) return fail("offset table outside the file", trailer);
        // Dividing avoids overflow: 10 bytes between table and trailer with 2-byte offsets allow
        // at most 5 objects. This bound lets offset_of read the entry of any reference below
        // count_ without a further check.
        if (count_ == 0 || count_ > (trailer - table_) / offset_size_) return fail("object count does not fit the offset table", trailer);
        if (top >= count_) return fail(fmt::format("top object {} out of range", top), trailer);
        byte_budget_ = MAX_EXPANDED_BYTES;
        visiting_.assign(count_, false);
        return object(top, 0);
    }

private:
    std::unexpected<std::string> fail(std::string_view what, std::uint64_t at) const {
        return std::unexpected(fmt::format("{} at offset {}", what, at));
    }

    unsigned byte(std::uint64_t at) const { return static_cast<unsigned char>(in_[at]); }

    // The caller has checked that the bytes lie inside the file.
    std::uint64_t big_endian(std::uint64_t at, std::size_t width) const {
        std::uint64_t value = 0;
        for (std::size_t i = 0; i < width; ++i) value = value << 8 | byte(at + i);
        return value;
    }

    // Whether `length` bytes from `at` lie inside the object area (before the offset table).
    bool fits(std::uint64_t at, std::uint64_t length) const { return at <= table_ && length <= table_ - at; }

    Read<std::uint64_t> offset_of(std::uint64_t ref) const {
        const std::uint64_t entry = table_ + ref * offset_size_;
        const std::uint64_t offset = big_endian(entry, offset_size_);
        // Objects must start after the header and before the table, which also keeps the marker
        // byte read by object inside the file.
        if (offset < HEADER_SIZE || offset >= table_) return fail(fmt::format("object {} lies outside the object area", ref), entry);
        return offset;
    }

    struct Extent {
        std::uint64_t count;  // elements, bytes or UTF-16 units
        std::uint64_t start;  // where they begin
    };

    // The length of a variable-size object: the low nibble, or 0xF and an integer object after the marker.
    Read<Extent> extent(std::uint64_t at) const {
        const unsigned info = byte(at) & 0xf;
        if (info != 0xf) return Extent{info, at + 1};
        if (!fits(at + 1, 1)) return fail("truncated object length", at);
        const unsigned marker = byte(at + 1);
        if ((marker & 0xf0) != 0x10 || (marker & 0xf) > 3) return fail("invalid object length", at);
        const std::size_t width = std::size_t{1} << (marker & 0xf);
        if (!fits(at + 2, width)) return fail("truncated object length", at);
        return Extent{big_endian(at + 2, width), at + 2 + width};
    }

    // An extent whose elements of `unit` bytes all lie inside the object area.
    Read<Extent> sized_extent(std::uint64_t at, std::uint64_t unit) const {
        auto found = extent(at);
        if (!found) return found;
        // Checking `start` first keeps `table_ - start` from wrapping, and dividing by `unit`
        // avoids overflowing count * unit.
        if (!fits(found->start, 0) || found->count > (table_ - found->start) / unit) return fail("object extends past the object area", at);
        return found;
    }

    // The budget only decreases, so repeated references to one string are charged each time.
    Read<void> spend_bytes(std::uint64_t bytes, std::uint64_t at) {
        if (bytes > byte_budget_) return fail("property list expands beyond its size limit", at);
        byte_budget_ -= bytes;
        return {};
    }

    Read<Value> object(std::uint64_t ref, std::size_t depth) {
        // This must precede offset_of, which reads the table entry for `ref`.
        if (ref >= count_) return fail(fmt::format("object reference {} out of range", ref), table_);
        auto at = offset_of(ref);
        if (!at) return std::unexpected(at.error());
        if (depth > detail::MAX_DEPTH) return fail(fmt::format("nesting deeper than {} levels", detail::MAX_DEPTH), *at);
        // Only objects on the current path are marked, so an object may be shared by several
        // branches, yet one that contains itself fails.
        if (visiting_[ref]) return fail(fmt::format("object reference cycle through object {}", ref), *at);
        // Every visit counts, repeated ones included, capping what shared references can produce.
        if (++values_ > MAX_VALUES) return fail("property list expands beyond its size limit", *at);
        const unsigned marker = byte(*at);
        switch (marker >> 4) {
        case 0x0: return simple(marker, *at);
        case 0x1: return integer(marker, *at);
        case 0x2: return real(marker, *at);
        case 0x3: return date(marker, *at);
        case 0x4: return data(*at);
        case 0x5: return ascii(*at);
        case 0x6: return utf16(*at);
        case 0x8: return fail("UID objects are not supported", *at);
        case 0xa: return array(ref, *at, depth);
        case 0xc: return fail("set objects are not supported", *at);
        case 0xd: return dictionary(ref, *at, depth);
        default: return fail(fmt::format("unknown object marker 0x{:02x}", marker), *at);
        }
    }

    Read<Value> simple(unsigned marker, std::uint64_t at) const {
        if (marker == 0x08) return Value(false);
        if (marker == 0x09) return Value(true);
        if (marker == 0x00) return fail("null objects are not supported", at);
        return fail(fmt::format("unknown object marker 0x{:02x}", marker), at);
    }

    Read<Value> integer(unsigned marker, std::uint64_t at) const {
        const unsigned power = marker & 0xf;
        if (power > 4) return fail("unsupported integer width", at);
        const std::size_t width = std::size_t{1} << power;
        if (!fits(at + 1, width)) return fail("truncated integer", at);
        // Widths under 8 bytes are read as unsigned: one byte 0xFF gives 255. Eight bytes are
        // two's complement: all ones gives -1.
        if (width < 8) return Value(Integer(static_cast<std::int64_t>(big_endian(at + 1, width))));
        if (width == 8) return Value(Integer(static_cast<std::int64_t>(big_endian(at + 1, 8))));
        // 128 bits: the upper half must only extend the lower one.
        const std::uint64_t high = big_endian(at + 1, 8), low = big_endian(at + 9, 8);
        // A zero upper half keeps the lower half unsigned, so 2^63 becomes a wide Integer; an
        // all-ones upper half is accepted only when the lower half is itself negative.
        if (high == 0) return Value(Integer::from_unsigned(low));
        if (high == UINT64_MAX && static_cast<std::int64_t>(low) < 0) return Value(Integer(static_cast<std::int64_t>(low)));
        return fail("integer out of range", at);
    }

    Read<Value> real(unsigned marker, std::uint64_t at) const {
        if (marker == 0x22) {
            if (!fits(at + 1, 4)) return fail("truncated real", at);
            // The bits are assembled into an integer before bit_cast, so host byte order does not
            // matter; the float is widened to double.
            return Value(static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(big_endian(at + 1, 4)))));
        }
        if (marker == 0x23) {
            if (!fits(at + 1, 8)) return fail("truncated real", at);
            return Value(std::bit_cast<double>(big_endian(at + 1, 8)));
        }
        return fail("unsupported real width", at);
    }

    Read<Value> date(unsigned marker, std::uint64_t at) const {
        if (marker != 0x33) return fail(fmt::format("unknown object marker 0x{:02x}", marker), at);
        if (!fits(at + 1, 8)) return fail("truncated date", at);
        // The seconds are not range-checked, so the XML writer may later refuse a date it cannot
        // format.
        return Value(Date{std::bit_cast<double>(big_endian(at + 1, 8))});
    }

    Read<Value> data(std::uint64_t at) {
        auto found = sized_extent(at, 1);
        if (!found) return std::unexpected(found.error());
        // Charging before the copy makes an oversized shared blob fail before any allocation.
        if (auto spent = spend_bytes(found->count, at); !spent) return std::unexpected(spent.error());
        return Value(Data{std::string(in_.substr(found->start, found->count))});
    }

    Read<Value> ascii(std::uint64_t at) {
        auto found = sized_extent(at, 1);
        if (!found) return std::unexpected(found.error());
        if (auto spent = spend_bytes(found->count, at); !spent) return std::unexpected(spent.error());
        std::string_view text = in_.substr(found->start, found->count);
        for (char c : text)
            if (static_cast<unsigned char>(c) >= 0x80) return fail("non-ASCII byte in an ASCII string", at);
        return Value(std::string(text));
    }

    Read<Value> utf16(std::uint64_t at) {
        auto found = sized_extent(at, 2);
        if (!found) return std::unexpected(found.error());
        // Each UTF-16 unit yields at most three UTF-8 bytes (a pair yields four for two units), so
        // count * 3 bounds the output.
        if (auto spent = spend_bytes(found->count * 3, at); !spent) return std::unexpected(spent.error());
        std::string text;
        for (std::uint64_t i = 0; i < found->count; ++i) {
            char32_t unit = static_cast<char32_t>(big_endian(found->start + 2 * i, 2));
            // A low surrogate is valid only right after a high one, which the branch below
            // consumes.
            if (unit >= 0xdc00 && unit <= 0xdfff) return fail("invalid UTF-16 string", at);
            if (unit >= 0xd800 && unit <= 0xdbff) {
                const char32_t next = i + 1 < found->count ? static_cast<char32_t>(big_endian(found->start + 2 * (i + 1), 2)) : 0;
                if (next < 0xdc00 || next > 0xdfff) return fail("invalid UTF-16 string", at);
                // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600; a high surrogate as
                // the last unit sees 0 as its partner and fails.
                unit = 0x10000 + ((unit - 0xd800) << 10) + (next - 0xdc00);
                ++i;
            }
            detail::append_utf8(text, unit);
        }
        return Value(std::move(text));
    }

    std::uint64_t reference(std::uint64_t at) const { return big_endian(at, ref_size_); }

    Read<Value> array(std::uint64_t ref, std::uint64_t at, std::size_t depth) {
        auto found = sized_extent(at, ref_size_);
        if (!found) return std::unexpected(found.error());
        // Set once the extent is valid and cleared after all items; on failure it stays set, which
        // does not matter because the error ends the whole read.
        visiting_[ref] = true;
        Array items;
        for (std::uint64_t i = 0; i < found->count; ++i) {
            auto item = object(reference(found->start + i * ref_size_), depth + 1);
            if (!item) return item;
            items.push_back(std::move(*item));
        }
        visiting_[ref] = false;
        return Value(std::move(items));
    }

    Read<Value> dictionary(std::uint64_t ref, std::uint64_t at, std::size_t depth) {
        // All key references come first, then all value references: with 3 entries and 2-byte
        // references, values begin 6 bytes after the start.
        auto found = sized_extent(at, 2 * std::uint64_t{ref_size_});
        if (!found) return std::unexpected(found.error());
        visiting_[ref] = true;
        Dictionary entries;
        const std::uint64_t values = found->start + found->count * ref_size_;
        for (std::uint64_t i = 0; i < found->count; ++i) {
            auto key = object(reference(found->start + i * ref_size_), depth + 1);
            if (!key) return key;
            // Only ASCII and UTF-16 objects become strings, so any other key kind fails here.
            if (!key->as_string()) return fail("dictionary key is not a string", at);
            auto item = object(reference(values + i * ref_size_), depth + 1);
            if (!item) return item;
            // insert refuses a repeated key, so a duplicate fails instead of overwriting the
            // first.
            if (!entries.insert(*key->as_string(), std::move(*item)))
                return fail(fmt::format("duplicate key \"{}\"", *key->as_string()), at);
        }
        visiting_[ref] = false;
        return Value(std::move(entries));
    }

    std::string_view in_;
    std::size_t offset_size_ = 0;
    std::size_t ref_size_ = 0;
    std::uint64_t count_ = 0;
    std::uint64_t table_ = 0;
    std::vector<bool> visiting_;
    std::uint64_t values_ = 0;
    std::uint64_t byte_budget_ = 0;
};

}  // namespace

// A fresh reader per call, so no counts or marks carry between parses.
std::expected<Value, std::string> parse_binary(std::string_view bytes) { return BinaryReader(bytes).document(); }

}  // namespace package::formats::plist
