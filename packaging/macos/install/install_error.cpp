/*
 * Holds an installation failure as one value whose Kind decides which fields count. Package keeps
 * a PackageError, RollbackFailed a path and detail, Cleanup one issue, and WithCleanup an inner
 * error plus its cleanup issues. with_cleanup and cleanup_issues compose these layers and flatten
 * them back, and text renders each kind.
 */
#include "packaging/macos/install/install_error.hpp"

#include <fmt/format.h>

namespace package::macos::installer {

// Renders as "Cleanup could not be completed at <path>: <message>".
std::string CleanupIssue::text() const { return fmt::format("Cleanup could not be completed at {}: {}", path, message); }

InstallError::InstallError(PackageError error) : kind_(Kind::Package), package_(std::move(error)) {}

InstallError InstallError::rollback_failed(std::string path, std::string detail) {
    InstallError error(Kind::RollbackFailed);
    error.path_ = std::move(path);
    error.detail_ = std::move(detail);
    return error;
}

InstallError InstallError::cleanup(CleanupIssue issue) {
    InstallError error(Kind::Cleanup);
    error.issues_.push_back(std::move(issue));
    return error;
}

// with_cleanup appends to an existing WithCleanup layer rather than wrapping it. So for errors it
// builds, this loop takes at most one step.
const InstallError& InstallError::innermost() const {
    const InstallError* error = this;
    while (error->kind_ == Kind::WithCleanup) error = error->inner_.get();
    return *error;
}

// Cleanup shows only its first issue; cleanup() stores exactly one. WithCleanup leaves the switch
// and renders the inner text followed by each issue on its own line.
std::string InstallError::text() const {
    switch (kind_) {
    case Kind::Running: return "Vesk is running. Quit Vesk before installing.";
    case Kind::UnsafeDestination: return "The installation destination is not safe.";
    case Kind::CopyMismatch: return "The copied Vesk app does not match the verified candidate.";
    case Kind::PreviousChanged: return "The previous Vesk app changed during installation.";
    case Kind::Package: return package_.text();
    case Kind::RollbackFailed: return fmt::format("Installation could not be rolled back. Preserve {}: {}", path_, detail_);
    case Kind::Cleanup: return issues_.front().text();
    case Kind::WithCleanup: break;
    }
    std::string text = inner_->text();
    for (const CleanupIssue& issue : issues_) text += "\n" + issue.text();
    return text;
}

// Example: with_cleanup(E, [a]) gives WithCleanup{E, [a]}; applying with_cleanup to that result
// with [b] gives WithCleanup{E, [a, b]}, not a second layer.
InstallError with_cleanup(InstallError error, std::vector<CleanupIssue> issues) {
    if (issues.empty()) return error;
    if (error.kind_ == InstallError::Kind::WithCleanup) {
        error.issues_.insert(error.issues_.end(), issues.begin(), issues.end());
        return error;
    }
    InstallError composed(InstallError::Kind::WithCleanup);
    composed.inner_ = std::make_shared<const InstallError>(std::move(error));
    composed.issues_ = std::move(issues);
    return composed;
}

// Example at path p: WithCleanup{Running, [b]} becomes [{p, "Vesk is running. Quit Vesk before
// installing."}, b]. Inner issues come first, then the layer's own.
std::vector<CleanupIssue> cleanup_issues(const InstallError& error, const std::string& path) {
    if (error.kind() == InstallError::Kind::Cleanup) return error.issues();
    if (error.kind() == InstallError::Kind::WithCleanup) {
        std::vector<CleanupIssue> issues = cleanup_issues(error.inner(), path);
        issues.insert(issues.end(), error.issues().begin(), error.issues().end());
        return issues;
    }
    return {{path, error.text()}};
}

}  // namespace package::macos::installer
