/*
 * Copies the pinned fixture descriptor and archive into a caller's directory and prepares an input
 * from that copy, throwing with the preparation error text when it fails.
 */
#include "tests/support/ort_fixture.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

namespace package::testing {

namespace fs = std::filesystem;

std::string ort_fixture_directory() { return std::string(VESK_SOURCE_DIR) + "/simulated-mac/fixtures/ort-intel"; }

std::string copy_ort_fixture(const std::string& directory) {
    fs::create_directories(directory);
    // Existing copies are overwritten, so each call restores the fixture bytes a test may have
    // changed.
    for (const char* name : {"ort-intel-input.json", "onnxruntime-1.28.0-x86_64-coreml-v1.a"})
        fs::copy_file(ort_fixture_directory() + "/" + name, directory + "/" + name,
                      fs::copy_options::overwrite_existing);
    return directory + "/ort-intel-input.json";
}

macos::ort_input::Prepared prepared_ort_fixture(const std::string& inputs, const std::string& target) {
    auto prepared = macos::ort_input::prepare_with(copy_ort_fixture(inputs), target);
    if (!prepared) throw std::runtime_error("the fixture does not prepare: " + prepared.error().text());
    return std::move(*prepared);
}

}  // namespace package::testing
