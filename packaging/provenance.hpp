#pragma once
#include <string_view>

namespace package {

// The provenance of this tool's own source, recorded by the build.
struct Provenance {
    std::string_view architecture;
    bool clean;
    std::string_view commit;
    bool release;
    std::string_view tree;
};

const Provenance& built_provenance();

}  // namespace package
