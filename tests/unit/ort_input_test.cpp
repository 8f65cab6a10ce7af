/*
 * Checks `configured`, which takes an optional ONNX input path. An absent setting gives a
 * successful result holding no path. Each accepted path comes back byte for byte. Each refused
 * path fails with the single invalid-input sentence in REFUSAL.
 */
#include <gtest/gtest.h>

#include "packaging/macos/ort_input.hpp"

namespace package::macos::ort_input {
namespace {

const std::string REFUSAL = "Qualified Intel ONNX input requires an absolute normal UTF-8 path";

TEST(Configured, AbsentGivesNoInput) {
    auto configured_input = configured(std::nullopt);
    ASSERT_TRUE(configured_input);
    EXPECT_FALSE(*configured_input);
}

class ConfiguredAccepts : public ::testing::TestWithParam<std::string> {};

TEST_P(ConfiguredAccepts, ReturnsThePathUnchanged) {
    auto configured_input = configured(GetParam());
    ASSERT_TRUE(configured_input) << configured_input.error().text();
    EXPECT_EQ(**configured_input, GetParam());
}

// Redundant slashes, single-dot components, names that only contain dots, a non-ASCII UTF-8
// component and the bare root are all accepted and returned unchanged.
INSTANTIATE_TEST_SUITE_P(Table, ConfiguredAccepts,
                         ::testing::Values("/inputs/ort.json", "/inputs/./ort.json", "//inputs//ort.json",
                                           "/inputs/..ort/x...json", "/caf\xc3\xa9/ort.json", "/"));

class ConfiguredRefuses : public ::testing::TestWithParam<std::string> {};

TEST_P(ConfiguredRefuses, WithTheOneSentence) {
    EXPECT_EQ(configured(GetParam()).error(), PackageError::invalid(REFUSAL));
}

// Refused: empty and relative paths, any '..' component, non-UTF-8 bytes, and control bytes such
// as newline, DEL and tab. The NUL case uses the length constructor so the embedded NUL is not cut
// off.
INSTANTIATE_TEST_SUITE_P(Table, ConfiguredRefuses,
                         ::testing::Values("", "inputs/ort.json", "./ort.json", "/inputs/../ort.json", "/inputs/..",
                                           "/\xff/ort.json", "/inputs/o\nrt.json", "/inputs/\x7fort.json",
                                           "/inputs/\xc2\x85ort.json", std::string("/inputs/\0ort.json", 16),
                                           "/inputs/\tort.json"));

}  // namespace
}  // namespace package::macos::ort_input
