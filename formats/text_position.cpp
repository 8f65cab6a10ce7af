/*
 * Turns a byte offset into a one-based line and column by counting the newlines that come before
 * it.
 */
#include "formats/text_position.hpp"

#include <fmt/format.h>

namespace package::formats {

std::string line_column(std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < offset && i < text.size(); ++i) {
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    // The column counts bytes from the start of the offset's line; for "ab\ncd" and offset 4 the
    // line is 2, line_start is 3 and the column is 2.
    return fmt::format("line {} column {}", line, offset - line_start + 1);
}

}  // namespace package::formats
