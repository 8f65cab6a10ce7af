/*
 * Builds the tool's error values and renders the text the command front prints. An IoError holds
 * either an errno code, which is shown through strerror_r with the number appended, or a custom
 * message when the code is zero. A PackageError pairs a kind with a subject and a detail, and text
 * picks the layout by kind. Paths and program names pass through a lossy UTF-8 conversion before
 * printing, while Invalid messages print as given.
 */
#include "packaging/macos/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "formats/utf8.hpp"

namespace package::macos {

const std::string_view USAGE_LINE =
    "package --build|--run [--release] | package --link-intel [--release | --profile test] | "
    "package --notices | package --target-directory | package --inspect-app-intents "
    "/absolute/request.json | package --replacement /absolute/release-manifest.json | package "
    "--install source.app destination-directory version build commit tree arm64|universal "
    "[bundle-identifier] | package --release-update | package --publish-update | package "
    "--published-download | package --test-install [absolute-release-directory]";

IoError IoError::from_errno(int code) { return IoError{code, {}}; }

IoError IoError::custom(std::string message) { return IoError{0, std::move(message)}; }

std::string IoError::text() const {
    // Code zero selects the stored message, so from_errno(0) renders as that message, which is
    // empty.
    if (code == 0) return message;
    char buffer[256];
    // GNU strerror_r returns the text, which may not be the buffer.
    const char* description = strerror_r(code, buffer, sizeof buffer);
    // For code 2 this gives the system's description followed by "(os error 2)".
    return fmt::format("{} (os error {})", description, code);
}

bool operator==(const IoError& a, const IoError& b) { return a.code == b.code && a.message == b.message; }

PackageError PackageError::usage() { return PackageError(Kind::Usage, {}, {}); }

PackageError PackageError::invalid(std::string message) {
    return PackageError(Kind::Invalid, std::move(message), {});
}

PackageError PackageError::io(std::string path, IoError error) {
    // The detail text is rendered here, and the IoError itself is kept for io_error() and for
    // equality.
    std::string detail = error.text();
    return PackageError(Kind::Io, std::move(path), std::move(detail), std::move(error));
}

PackageError PackageError::command(std::string program, std::string detail) {
    return PackageError(Kind::Command, std::move(program), std::move(detail));
}

std::string PackageError::text() const {
    switch (kind_) {
    case Kind::Usage: return std::string(USAGE_LINE);
    case Kind::Invalid: return subject_;
    case Kind::Io: return fmt::format("{}: {}", formats::utf8::lossy(subject_), detail_);
    case Kind::Command: return fmt::format("{}: {}", formats::utf8::lossy(subject_), detail_);
    }
    return {};
}

}  // namespace package::macos
