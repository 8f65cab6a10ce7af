/*
 * Answers host invocations from an ordered list of rules and keeps every invocation it was asked
 * to run, in order. The builder methods append rules and return the host for chaining. `run`
 * records first, then gives the answer of the first rule whose program matches and whose argument
 * list, when set, is equal. `run_qualified` checks the prepared input before handing over to
 * `run`, and `commands` flattens the record for assertions.
 */
#include "tests/support/scripted_host.hpp"

#include "packaging/macos/native/ort_input.hpp"

namespace package::testing {

ScriptedHost& ScriptedHost::on(std::string program, std::optional<std::vector<std::string>> arguments,
                               Answer answer) {
    rules_.push_back({std::move(program), std::move(arguments), std::move(answer)});
    return *this;
}

ScriptedHost& ScriptedHost::answer(std::string program, std::vector<std::string> arguments, std::string output) {
    return on(std::move(program), std::move(arguments),
              [output](const Invocation&) -> Result<std::string> { return output; });
}

ScriptedHost& ScriptedHost::fail(std::string program, std::vector<std::string> arguments, PackageError error) {
    return on(std::move(program), std::move(arguments),
              [error](const Invocation&) -> Result<std::string> { return std::unexpected(error); });
}

Result<std::string> ScriptedHost::run(Invocation invocation) {
    recorded_.push_back(invocation);
    for (const Rule& rule : rules_) {
        if (rule.program != invocation.program) continue;
        // A rule without arguments matches any argument list of its program, so adding it before a
        // more specific rule hides that rule.
        if (rule.arguments && *rule.arguments != invocation.arguments) continue;
        return rule.answer(invocation);
    }
    std::string line = invocation.program;
    for (const auto& a : invocation.arguments) line += " " + a;
    // The message spells out the whole command line, so a failing test shows exactly which call
    // had no rule.
    return std::unexpected(PackageError::command(invocation.program, "not scripted: " + line));
}

Result<std::string> ScriptedHost::run_qualified(Invocation invocation, const macos::ort_input::Prepared& input) {
    // A rejected binding is still recorded so the attempt is visible, but no rule is consulted and
    // the binding's error is returned.
    if (auto bound = input.validate_invocation(invocation); !bound) {
        recorded_.push_back(std::move(invocation));
        return std::unexpected(std::move(bound.error()));
    }
    return run(std::move(invocation));
}

std::vector<std::string> ScriptedHost::commands() const {
    std::vector<std::string> lines;
    for (const auto& invocation : recorded_) {
        std::string line = invocation.program;
        for (const auto& a : invocation.arguments) line += " " + a;
        lines.push_back(line);
    }
    return lines;
}

}  // namespace package::testing
