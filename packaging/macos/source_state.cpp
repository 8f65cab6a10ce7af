/*
 * Reads a checkout's git status and its HEAD commit through the host, running git with -C at the
 * root for each call, and returns both trimmed as a SourceState.
 */
#include "packaging/macos/source_state.hpp"

#include <algorithm>

#include "packaging/macos/plist_text.hpp"

namespace package::macos {

namespace {

Result<std::string> git(Host& host, const std::string& root, std::vector<std::string> arguments) {
    // git's -C option must come before the subcommand, so it goes at the front of the argument
    // list.
    arguments.insert(arguments.begin(), {"-C", root});
    return run(host, "git", std::move(arguments));
}

bool object_id(std::string_view text) {
    return text.size() == 40 && std::all_of(text.begin(), text.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
           });
}

}  // namespace

Result<SourceState> source_state(Host& host, const std::string& root) {
    // Status first: a root that is no checkout fails there with git's own failure.
    const std::string status = TRY(git(host, root, {"status", "--porcelain", "--untracked-files=normal"}));
    const std::string head = TRY(git(host, root, {"rev-parse", "--verify", "HEAD"}));
    const std::string_view commit = trim(head);
    // HEAD must resolve to exactly 40 hex digits; any other output is refused.
    if (!object_id(commit)) return invalid("Git did not return a source commit");
    return SourceState{std::string(commit), std::string(trim(status))};
}

}  // namespace package::macos
