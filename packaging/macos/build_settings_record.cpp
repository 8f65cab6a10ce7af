/*
 * Derives the bundle paths from the settings: destination nests Vesk.app under bundle_directory,
 * which joins target with the release or debug folder.
 */
#include "packaging/macos/build_settings_record.hpp"

#include <filesystem>

namespace package::macos {

std::string BuildSettings::bundle_directory() const { return (std::filesystem::path(target) / bundle_folder()).string(); }

std::string BuildSettings::bundle_folder() const { return release ? "macos/release" : "macos/debug"; }

std::string BuildSettings::destination() const {
    return (std::filesystem::path(bundle_directory()) / "Vesk.app").string();
}

}  // namespace package::macos
