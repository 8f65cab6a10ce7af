#include "packaging/macos/replacement/release_gates.hpp"

#include <algorithm>

namespace package::macos::replacement {

Status helper_provenance(const formats::json::Value& provenance, std::string_view source_commit,
                         std::string_view tree) {
    namespace json = formats::json;
    const bool tree_form =
        tree.size() == 40 && std::ranges::all_of(tree, [](unsigned char c) { return std::isxdigit(c) != 0; });
    const auto recorded_tree = json::string_member(provenance, "tree");
    if (json::bool_member(provenance, "clean") != true || json::bool_member(provenance, "release") != true ||
        json::string_member(provenance, "commit") != source_commit || !tree_form || !recorded_tree ||
        recorded_tree->size() != 40 || *recorded_tree != tree)
        return invalid(
            "Installer helper must be rebuilt with cargo build --locked --release -p vesk-package from the exact clean "
            "replacement commit");
    return {};
}

}  // namespace package::macos::replacement
