#pragma once
#include <map>
#include <memory>
#include <optional>
#include <vector>
#include <string>

#include "packaging/macos/environment_lookup.hpp"

namespace package::testing {

using Variables = std::map<std::string, std::string, std::less<>>;

// An environment lookup that answers from a fixed set of variables and records each name asked.
struct ScriptedLookup {
    Variables variables;
    std::shared_ptr<std::vector<std::string>> asked = std::make_shared<std::vector<std::string>>();

    macos::EnvironmentLookup lookup() const {
        return [variables = variables, asked = asked](std::string_view name) -> std::optional<std::string> {
            asked->emplace_back(name);
            auto found = variables.find(name);
            if (found == variables.end()) return std::nullopt;
            return found->second;
        };
    }
};

// The variables of `base` with those of `more` set over them.
inline Variables merged(Variables base, const Variables& more) {
    for (const auto& [name, value] : more) base[name] = value;
    return base;
}

inline macos::EnvironmentLookup lookup_of(Variables variables) { return ScriptedLookup{std::move(variables)}.lookup(); }

}  // namespace package::testing
