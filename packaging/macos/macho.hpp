#pragma once
// Mach-O facts from the text that otool and lipo print, plus a look at the file's magic.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "packaging/macos/error.hpp"
#include "packaging/macos/macho_types.hpp"

namespace package::macos {

// Whether the file begins with a thin or universal Mach-O magic; a file under four bytes is not.
Result<bool> macho(const std::string& path);

// The number of architecture slices, 1 to 32.
Result<std::size_t> macho_slices(const std::string& path);

// The libraries and run paths of `otool -l` output for one file or one slice.
Result<LoadMetadata> load_metadata(std::string_view output);

// One minimum per slice, in output order, from `otool -arch all -l` output for `path`.
Result<std::vector<MacVersion>> deployment_minima(std::string_view output, std::string_view path,
                                                  std::size_t slice_count);

// The deployment command a load command holds while its lines are read.
struct DeploymentCommand {
    enum class Kind { build_version, version_min };
    Kind kind = Kind::build_version;
    std::optional<std::string> platform;  // build versions only
    std::optional<MacVersion> minimum;
};

// The minimum of one slice's section of `otool -l` output.
Result<MacVersion> slice_minimum(const std::vector<std::string_view>& lines);

// Folds the finished load command's deployment command into the slice's minimum so far.
Result<std::optional<MacVersion>> finish_deployment(const std::optional<DeploymentCommand>& command,
                                                    std::optional<MacVersion> minimum);

// "14.0" -> 14.0.0; two or three parts of decimal digits.
Result<MacVersion> mac_version(std::string_view text);

// Expands @executable_path and @loader_path names; run-path and relative names give nothing.
std::optional<std::filesystem::path> expand_load_path(std::string_view name,
                                                      const std::filesystem::path& executable_directory,
                                                      const std::filesystem::path& loader_directory);

// Canonical paths of every Mach-O file in an app bundle, ordered by path components.
Result<std::set<std::filesystem::path>> bundled_machos(const std::string& bundle);

}  // namespace package::macos
