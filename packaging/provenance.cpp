#include "packaging/provenance.hpp"

#include <string>

namespace package {

nlohmann::json packager_provenance() {
    const Provenance& built = built_provenance();
    // nlohmann's object keeps its keys sorted, which is the order the record is written in.
    nlohmann::json record = nlohmann::json::object();
    record["architecture"] = std::string(built.architecture);
    record["clean"] = built.clean;
    record["commit"] = std::string(built.commit);
    record["release"] = built.release;
    record["tree"] = std::string(built.tree);
    return record;
}

}  // namespace package
