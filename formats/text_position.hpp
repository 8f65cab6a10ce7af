#pragma once
#include <cstddef>
#include <string>
#include <string_view>

namespace package::formats {

// "line L column C" of a byte offset of a text, both counted from 1 and columns in bytes; an
// offset at or past the end names the place just after the last byte.
std::string line_column(std::string_view text, std::size_t offset);

}  // namespace package::formats
