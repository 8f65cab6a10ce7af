#pragma once
#include <string>

namespace package::testing {

// A fresh git repository at `directory` made from simulated-mac/fixtures/vesk-checkout, links
// followed, with everything committed once. Returns the directory.
std::string vesk_checkout(const std::string& directory);

// Commits every change of the checkout.
void commit_all(const std::string& checkout, const std::string& message);

}  // namespace package::testing
