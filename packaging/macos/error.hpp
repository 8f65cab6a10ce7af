#pragma once
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace package::macos {

// An operating-system error as the platform reports it: an error number with its description,
// or a plain message for a failure that has no error number.
struct IoError {
    int code = 0;
    std::string message;

    static IoError from_errno(int code);
    static IoError custom(std::string message);
    std::string text() const;  // "No such file or directory (os error 2)"
};

bool operator==(const IoError& a, const IoError& b);

// The one error type of the tool. Its text is what the command front prints.
class PackageError {
public:
    enum class Kind { Usage, Invalid, Io, Command };

    static PackageError usage();
    static PackageError invalid(std::string message);
    static PackageError io(std::string path, IoError error);
    static PackageError command(std::string program, std::string detail);

    Kind kind() const { return kind_; }
    // Invalid: the message; Io: the path; Command: the program bytes.
    const std::string& subject() const { return subject_; }
    // Io: the error's own text; Command: the detail.
    const std::string& detail() const { return detail_; }
    const IoError& io_error() const { return io_error_; }

    std::string text() const;
    bool operator==(const PackageError&) const = default;

private:
    PackageError(Kind kind, std::string subject, std::string detail, IoError io = {})
        : kind_(kind), subject_(std::move(subject)), detail_(std::move(detail)), io_error_(std::move(io)) {}
    Kind kind_;
    std::string subject_;
    std::string detail_;
    IoError io_error_;
};

template <typename T>
using Result = std::expected<T, PackageError>;
using Status = Result<void>;

// The fixed usage line of the macOS dispatcher.
extern const std::string_view USAGE_LINE;

inline std::unexpected<PackageError> invalid(std::string message) {
    return std::unexpected(PackageError::invalid(std::move(message)));
}

inline std::unexpected<PackageError> usage() { return std::unexpected(PackageError::usage()); }

inline std::unexpected<PackageError> io_error(std::string path, int code) {
    return std::unexpected(PackageError::io(std::move(path), IoError::from_errno(code)));
}

// Passes a successful result through and turns a failed one into an Io error at `path`.
template <typename T>
Result<T> io_at(std::string_view path, std::expected<T, IoError> result) {
    if (result) {
        if constexpr (std::is_void_v<T>) return {};
        else return std::move(*result);
    }
    return std::unexpected(PackageError::io(std::string(path), std::move(result.error())));
}

// The errno of the last failed call, as an IoError.
inline std::unexpected<IoError> last_os_error() { return std::unexpected(IoError::from_errno(errno)); }

}  // namespace package::macos

// Keeps the happy path flat: evaluates a Result, returns its error from the enclosing function,
// and yields its value otherwise.
#define TRY(...)                                                         \
    ({                                                                   \
        auto&& vesk_try_result = (__VA_ARGS__);                          \
        if (!vesk_try_result) return std::unexpected(std::move(vesk_try_result.error())); \
        std::move(*vesk_try_result);                                     \
    })

// The same for results without a value.
#define TRY_VOID(...)                                                    \
    do {                                                                 \
        auto&& vesk_try_result = (__VA_ARGS__);                          \
        if (!vesk_try_result) return std::unexpected(std::move(vesk_try_result.error())); \
    } while (0)
