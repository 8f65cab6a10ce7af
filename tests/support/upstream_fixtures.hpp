#pragma once
#include <string>
#include <string_view>

#include "tests/support/scripted_host.hpp"

// The simulated Mac's fixtures (simulated-mac/fixtures): the sample checkout, and the upstream
// files that the simulated settings pin, served from ROOT/upstream through file:// addresses.
namespace package::testing {

// The argument after `option` in an invocation, or an empty text.
std::string argument_after(const Invocation& invocation, std::string_view option);

// simulated-mac/fixtures/{relative} in the source tree.
std::string fixture_path(const std::string& relative);

// Copies a fixture file or directory (links kept) to `destination`, which must not exist.
void copy_fixture(const std::string& relative, const std::string& destination);

// The fixture file that a simulated pinned address names, or an empty text for another address.
std::string upstream_fixture(std::string_view url);

// Where publish_upstream put the file of a simulated pinned address, under state root `root`.
std::string published_upstream(const std::string& root, std::string_view url);

// Makes every pinned upstream file reachable inside the simulated Mac with state root `root`.
void publish_upstream(const std::string& root);

// Answers /usr/bin/curl as a download of the fixture its address names into its --output file.
void serve_upstream(ScriptedHost& host);

}  // namespace package::testing
