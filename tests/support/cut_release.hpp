#pragma once
#include <string>

#include "formats/json.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::testing {

// A cut release directory as the smoke test and the gate see it: a disk image and an app
// executable on disk, and the release record that names them with their digests.
struct CutRelease {
    TempDir dir;
    std::string image = dir / "Vesk.dmg";
    std::string executable = dir / "Vesk.app/Contents/MacOS/Vesk";
    formats::json::Value record;

    CutRelease();
};

}  // namespace package::testing
