#pragma once
#include <string>
#include <vector>

namespace package::macos {

// Runs exactly one macOS command for the arguments the front handed on and prints its error;
// returns the exit status, 0 or 1.
int main(std::vector<std::string> arguments);

}  // namespace package::macos
