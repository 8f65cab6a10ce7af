#pragma once
#include <chrono>
#include <functional>
#include <string>

namespace package::testing {

// How long a wait for something that must happen may take at most: generous, since a loaded
// machine is slow, and only a fault of the tool or the test ever reaches it.
inline constexpr std::chrono::seconds WAIT_BOUND{600};

// Polls `happened` until it holds. Past `bound` it reports "<what> never happened" to the test
// and answers false; a test never relies on how long anything takes.
bool eventually(const std::string& what, const std::function<bool()>& happened,
                std::chrono::steady_clock::duration bound = WAIT_BOUND);

}  // namespace package::testing
