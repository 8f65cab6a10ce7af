#pragma once
// The one app build: from the checkout to a complete, signed and verified Vesk.app in the build
// directory, opened and awaited for --run.
#include <cstdio>
#include <expected>
#include <optional>
#include <set>
#include <string>

#include "packaging/macos/build/build_settings.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"

namespace package::macos {

namespace app_intents_payload::probe {
struct Prepared;
}  // namespace app_intents_payload::probe

// Builds the app and prints its path; with `launch` it then opens the app and waits for it.
// A failure from the compile on removes the incomplete bundle unless it is in use.
Status build_application_with_inputs(Host& host, const std::string& root, const BuildSettings& settings,
                                     const app_intents_payload::probe::Prepared* probe = nullptr);

// Places the compiled runtime library and Metal library into the bundle, removes development
// search paths, proves the closure and the deployment, and signs the copied libraries.
Status complete_runtime(Host& host, const std::string& destination, const BuildSettings& settings,
                        const std::string& identity, bool hardened);

// The absolute paths of mlx.metallib that the open executable's bytes hold.
std::expected<std::set<std::string>, IoError> compiled_metallib(int fd);

// The canonical path of a compiled payload that must lie inside the canonical build directory.
Result<std::string> target_payload(const std::string& path, const std::string& build_directory);

// Copies a payload to a new file inside the bundle and proves the copy byte for byte.
Status copy_payload(const std::string& source, const std::string& destination, const std::string& bundle);

// Copies the Metal library to Contents/Resources and links Contents/MacOS/Resources to it.
Status install_metal_resource(Host& host, const std::string& source, const std::string& bundle);

// Deletes every development LC_RPATH entry of the file and proves none remains.
Status remove_development_rpaths(Host& host, const std::string& file);

// The command that opens the app as a new instance with a fixed environment and waits for it.
Invocation application_launch(const std::string& bundle, const Environment& environment);

// Whether a development search path: absolute, and outside the system prefixes or holding "..".
bool development_rpath(const std::string& rpath);

// The clean-up after failure `error` of the guarded build: removes the incomplete bundle unless
// it is in use.
PackageError clean_up(const std::string& destination, PackageError error);

}  // namespace package::macos
