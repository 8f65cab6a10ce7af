/*
 * Computes SHA-1 and SHA-256 digests through OpenSSL's EVP interface, either in one call over a
 * buffer or incrementally through Sha256. Sha256 owns an EVP_MD_CTX created in its constructor and
 * freed in its destructor. file_sha256_hex streams a file through Sha256 in fixed chunks and turns
 * the raw digest into lowercase hex.
 */
#include "formats/digest.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <openssl/evp.h>

namespace package::formats::digest {

std::string hex(std::string_view bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char b : bytes) {
        // High nibble first, so the byte 0xAB becomes "ab" and the output is twice the input
        // length.
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

bool lowercase_hex(std::string_view text, std::size_t digits) {
    if (text.size() != digits) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

namespace {

std::string one_shot(const EVP_MD* md, std::string_view bytes) {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // length receives the digest size, 32 bytes for SHA-256 and 20 for SHA-1, and this sizes the
    // returned string.
    EVP_Digest(bytes.data(), bytes.size(), out, &length, md, nullptr);
    return std::string(reinterpret_cast<char*>(out), length);
}

}  // namespace

std::string sha256(std::string_view bytes) { return one_shot(EVP_sha256(), bytes); }
std::string sha1(std::string_view bytes) { return one_shot(EVP_sha1(), bytes); }

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
    EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(context_), EVP_sha256(), nullptr);
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(context_)); }

void Sha256::update(std::string_view bytes) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(context_), bytes.data(), bytes.size());
}

std::string Sha256::finish() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(context_), out, &length);
    return std::string(reinterpret_cast<char*>(out), length);
}

std::expected<std::string, macos::IoError> file_sha256_hex(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(macos::IoError::from_errno(errno));
    Sha256 hasher;
    char buffer[1 << 16];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            // errno is copied before close, since close may overwrite it.
            int error = errno;
            close(fd);
            return std::unexpected(macos::IoError::from_errno(error));
        }
        // A zero-byte read is end of file, so an empty file yields the digest of no bytes.
        if (n == 0) break;
        hasher.update(std::string_view(buffer, static_cast<std::size_t>(n)));
    }
    close(fd);
    return hex(hasher.finish());
}

}  // namespace package::formats::digest
