#pragma once
#include <string>

#include "tests/support/release_build.hpp"

// Disk images of the simulated Mac's kind, and the notary service's word on signed code.
namespace package::testing {

// Makes IMAGE from the contents of FOLDER (volume name "Vesk") with the simulated hdiutil, as a
// release's compressed read-only image is made; false after a reported failure.
[[nodiscard]] bool make_disk_image(const Runner& run, const Environment& environment, const std::string& folder,
                                   const std::string& image);

// Notarizes signed code: stores the notary ticket for the CDHash codesign shows for PATH in the
// simulated root, so that spctl accepts it as notarized. Gives the CDHash; empty after a failure.
std::string notarize(const Runner& run, const Environment& environment, const std::string& root,
                     const std::string& path);

}  // namespace package::testing
