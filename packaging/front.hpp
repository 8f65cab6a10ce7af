#pragma once
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace package {

// The front's usage line, shown for any malformed mobile or front-level command line.
extern const std::string_view FRONT_USAGE_LINE;

// The front's decision for a command line.
namespace plan {
struct Usage {};
struct Refuse {
    std::string message;  // a Windows-only option
};
struct RunDx {
    std::vector<std::string> arguments;
};
struct Dispatch {
    std::vector<std::string> arguments;  // for the macOS dispatcher
};
}  // namespace plan
using Plan = std::variant<plan::Usage, plan::Refuse, plan::RunDx, plan::Dispatch>;

// Decides what a command line (without the program name) runs; the provenance answer and the
// verification-profile guard come before it.
Plan plan_for(std::vector<std::string> arguments);

// The sentence that refuses --run while VESK_APP_TEST_PROFILE is set, if it applies.
std::optional<std::string_view> profile_refusal(const std::vector<std::string>& arguments, bool profile_set);

// The process entry: the arguments without the program name; returns the exit status, 0 or 1.
int main(std::vector<std::string> arguments);

}  // namespace package
