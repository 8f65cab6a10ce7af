#pragma once
#include <string>

#include "packaging/macos/error.hpp"

namespace package::testing {

// "success", or the text of the error: one column for tables of cases that expect either.
template <typename T>
std::string outcome(const macos::Result<T>& result) {
    return result ? std::string("success") : result.error().text();
}

}  // namespace package::testing
