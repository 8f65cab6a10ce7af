#pragma once
#include <string_view>

#include <nlohmann/json.hpp>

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

// The provenance as the JSON object of --packager-provenance: exactly the keys architecture,
// clean, commit, release and tree, in sorted order.
nlohmann::json packager_provenance();

}  // namespace package
