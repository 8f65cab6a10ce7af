#pragma once
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "packaging/macos/host.hpp"

namespace package::testing {

using macos::Invocation;
using macos::PackageError;
using macos::Result;

// A host that answers invocations from a script and records every one it was asked to run.
// Rules are tried in the order they were added; the first that matches answers. An invocation
// no rule matches fails the run with a Command error naming it, so a test sees what it missed.
class ScriptedHost : public macos::Host {
public:
    using Answer = std::function<Result<std::string>(const Invocation&)>;

    // Matches on the program and, when given, the exact argument list.
    ScriptedHost& on(std::string program, std::optional<std::vector<std::string>> arguments, Answer answer);
    ScriptedHost& answer(std::string program, std::vector<std::string> arguments, std::string output);
    ScriptedHost& fail(std::string program, std::vector<std::string> arguments, PackageError error);

    Result<std::string> run(Invocation invocation) override;
    // As the system host does: binds the input to the invocation first, then answers as `run`.
    Result<std::string> run_qualified(Invocation invocation, const macos::ort_input::Prepared& input) override;

    const std::vector<Invocation>& recorded() const { return recorded_; }
    // The program and arguments of each recorded run, joined by blanks.
    std::vector<std::string> commands() const;

private:
    struct Rule {
        std::string program;
        std::optional<std::vector<std::string>> arguments;
        Answer answer;
    };
    std::vector<Rule> rules_;
    std::vector<Invocation> recorded_;
};

}  // namespace package::testing
