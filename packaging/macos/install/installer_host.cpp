/*
 * Wraps another Host so that every command passes through command_allowed with a fixed environment
 * before reaching it. Mach-O questions are answered by parsing the file with macho_metadata::read,
 * and never by running a tool. Each query reads all slices once, then filters them, lists them or
 * compares them: by architecture, by count and kind, or as an unordered set.
 */
#include "packaging/macos/install/installer_host.hpp"

#include <algorithm>

#include "packaging/macos/install/installer_origin.hpp"
#include "packaging/macos/macho_metadata.hpp"

namespace package::macos::installer {

Result<std::string> RuntimeHost::run(Invocation invocation) {
    // Both fields are set before command_allowed runs, so the check sees exactly the invocation
    // the wrapped host will receive.
    invocation.clean_environment = true;
    // Whatever the caller asked for, the environment cannot be widened.
    invocation.environment = {{"LANG", "C"}};
    TRY_VOID(command_allowed(invocation));
    return host_.run(std::move(invocation));
}

Result<LoadMetadata> RuntimeHost::load_metadata(const std::string& path, std::optional<Architecture> architecture) {
    std::vector<macho_metadata::Slice> slices = TRY(macho_metadata::read(path));
    LoadMetadata metadata;
    for (const macho_metadata::Slice& slice : slices) {
        // With no architecture given, every slice contributes. Entries that repeat across slices
        // are kept as they come.
        if (architecture && slice.architecture != *architecture) continue;
        metadata.libraries.insert(metadata.libraries.end(), slice.libraries.begin(), slice.libraries.end());
        metadata.rpaths.insert(metadata.rpaths.end(), slice.rpaths.begin(), slice.rpaths.end());
    }
    // An empty result covers two cases: slices that list no libraries, and a requested
    // architecture that matches no slice.
    if (metadata.libraries.empty()) return invalid("Mach-O dependency metadata is missing");
    return metadata;
}

Result<std::vector<MacVersion>> RuntimeHost::deployment_minima(const std::string& path) {
    std::vector<macho_metadata::Slice> slices = TRY(macho_metadata::read(path));
    std::vector<MacVersion> minima;
    for (const macho_metadata::Slice& slice : slices) minima.push_back(slice.minimum);
    return minima;
}

Status RuntimeHost::verify_executable(const std::string& path) {
    std::vector<macho_metadata::Slice> slices = TRY(macho_metadata::read(path));
    if (slices.size() != 1 || !slices.front().executable)
        return invalid("Zadar helper must be one executable Mach-O slice");
    return {};
}

Status RuntimeHost::verify_architectures(const std::string& path, const std::vector<Architecture>& expected) {
    std::vector<macho_metadata::Slice> slices = TRY(macho_metadata::read(path));
    std::vector<Architecture> found;
    for (const macho_metadata::Slice& slice : slices) found.push_back(slice.architecture);
    std::vector<Architecture> wanted = expected;
    // Sorting both sides ignores order but not multiplicity, so expecting two distinct
    // architectures fails against a file holding one of them twice.
    std::sort(found.begin(), found.end());
    std::sort(wanted.begin(), wanted.end());
    if (found != wanted) return invalid("Mach-O slices differ from the explicit architecture scope");
    return {};
}

}  // namespace package::macos::installer
