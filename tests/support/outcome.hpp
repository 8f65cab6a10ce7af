#pragma once
#include <cctype>
#include <string>
#include <string_view>

#include "packaging/macos/error.hpp"

namespace package::testing {

// "success", or the text of the error: one column for tables of cases that expect either.
template <typename T>
std::string outcome(const macos::Result<T>& result) {
    return result ? std::string("success") : result.error().text();
}

// A parameterised test's name from a row's label: letters and digits kept, anything else "_".
inline std::string label_name(std::string_view label) {
    std::string name;
    for (char c : label) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
    return name;
}

}  // namespace package::testing
