#pragma once
#include <expected>
#include <string>
#include <string_view>

#include "packaging/macos/error.hpp"

namespace package::formats::digest {

// Lowercase hexadecimal of raw bytes.
std::string hex(std::string_view bytes);

// Whether the text is exactly `digits` characters of 0-9 and a-f.
bool lowercase_hex(std::string_view text, std::size_t digits);

// Raw digests of bytes.
std::string sha256(std::string_view bytes);
std::string sha1(std::string_view bytes);

// Lowercase hex digests of bytes.
inline std::string sha256_hex(std::string_view bytes) { return hex(sha256(bytes)); }
inline std::string sha1_hex(std::string_view bytes) { return hex(sha1(bytes)); }

// Streams a file through SHA-256; the error is that of opening or reading it.
std::expected<std::string, macos::IoError> file_sha256_hex(const std::string& path);

// An incremental SHA-256 for callers that feed data in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void update(std::string_view bytes);
    std::string finish();  // raw digest

private:
    void* context_;
};

}  // namespace package::formats::digest
