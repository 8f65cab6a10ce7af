/*
 * Gives each update-framework step declared in the header a body that returns an invalid-input
 * error naming the step as not available in this build.
 */
#include "packaging/macos/pending_neighbours.hpp"

#include <fmt/format.h>

namespace package::macos {

namespace {

std::unexpected<PackageError> missing(std::string_view step) {
    return invalid(fmt::format("{} is not available in this build", step));
}

}  // namespace

Result<std::string> sparkle::distribution(Host&, const std::string&) { return missing("The update framework"); }
Status sparkle::embed(Host&, const std::string&, const std::string&, const std::string&) {
    return missing("The update framework");
}

}  // namespace package::macos
