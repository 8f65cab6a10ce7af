#pragma once
// The error of the whole installation: its own texts, and the cleanup that could not be done.
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "packaging/macos/error.hpp"

namespace package::macos::installer {

// A cleanup that could not be completed, and why.
struct CleanupIssue {
    std::string path;
    std::string message;

    std::string text() const;  // "Cleanup could not be completed at {}: {}"
    bool operator==(const CleanupIssue&) const = default;
};

class InstallError {
public:
    enum class Kind { Running, UnsafeDestination, CopyMismatch, PreviousChanged, Package, RollbackFailed, Cleanup, WithCleanup };

    static InstallError running() { return InstallError(Kind::Running); }
    static InstallError unsafe_destination() { return InstallError(Kind::UnsafeDestination); }
    static InstallError copy_mismatch() { return InstallError(Kind::CopyMismatch); }
    static InstallError previous_changed() { return InstallError(Kind::PreviousChanged); }
    static InstallError rollback_failed(std::string path, std::string detail);
    static InstallError cleanup(CleanupIssue issue);
    // Every package error is an installation error of the Package kind.
    InstallError(PackageError error);

    Kind kind() const { return kind_; }
    // Through WithCleanup, to the error that was composed.
    const InstallError& innermost() const;
    // Package: the error inside.
    const PackageError& package() const { return package_; }
    // Cleanup: its issue. WithCleanup: the issues, in the order they arose.
    const std::vector<CleanupIssue>& issues() const { return issues_; }
    // WithCleanup: the composed error.
    const InstallError& inner() const { return *inner_; }

    std::string text() const;
    // An invalid-input error carrying the whole text, as callers of the installation see it.
    PackageError to_package() const { return PackageError::invalid(text()); }

    // No issues leave the error as it is; a composed error gains them at the end of its list.
    friend InstallError with_cleanup(InstallError error, std::vector<CleanupIssue> issues);

private:
    explicit InstallError(Kind kind) : kind_(kind), package_(PackageError::usage()) {}
    Kind kind_;
    PackageError package_;
    std::string path_;
    std::string detail_;
    std::vector<CleanupIssue> issues_;
    std::shared_ptr<const InstallError> inner_;
};

InstallError with_cleanup(InstallError error, std::vector<CleanupIssue> issues);

// The cleanup issues an error stands for at `path`.
std::vector<CleanupIssue> cleanup_issues(const InstallError& error, const std::string& path);

template <typename T>
using Installing = std::expected<T, InstallError>;
using Step = Installing<void>;

inline std::unexpected<InstallError> fail(InstallError error) { return std::unexpected(std::move(error)); }

// A package result as an installation result.
template <typename T>
Installing<T> packaged(Result<T> result) {
    if (!result) return std::unexpected(InstallError(std::move(result.error())));
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*result);
}

// An installation result as a package result, carrying the installation's text.
template <typename T>
Result<T> unpackaged(Installing<T> result) {
    if (!result) return std::unexpected(result.error().to_package());
    if constexpr (std::is_void_v<T>) return {};
    else return std::move(*result);
}

}  // namespace package::macos::installer
