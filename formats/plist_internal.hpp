#pragma once
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "formats/text_position.hpp"

// Helpers shared by the property-list readers and the writer.
namespace package::formats::plist::detail {

using formats::line_column;

// Nesting beyond this is refused by every reader, so that no input can exhaust the stack.
constexpr std::size_t MAX_DEPTH = 512;

// Seconds since 2001-01-01T00:00:00Z of a strict "YYYY-MM-DDTHH:MM:SSZ" text.
std::optional<double> parse_date(std::string_view text);

// The text of a date in whole seconds (rounded down); absent outside the years 1 to 9999.
std::optional<std::string> date_text(double seconds);

void append_utf8(std::string& out, char32_t code_point);

}  // namespace package::formats::plist::detail
