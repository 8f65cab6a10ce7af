#pragma once
#include <string>

#include "packaging/macos/native/ort_input.hpp"

namespace package::testing {

// The pinned Intel ONNX Runtime input of the simulated settings, kept in
// simulated-mac/fixtures/ort-intel.
std::string ort_fixture_directory();

// Copies the fixture descriptor and archive into `directory` and returns the descriptor's path,
// so a test may change its copies.
std::string copy_ort_fixture(const std::string& directory);

// A prepared input from a fresh copy of the fixture, with its private directory under `target`.
macos::ort_input::Prepared prepared_ort_fixture(const std::string& inputs, const std::string& target);

}  // namespace package::testing
