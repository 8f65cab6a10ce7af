#pragma once
#include <string_view>

// The app project's files that the tool holds as fixed data, taken in from app-inputs/ when the
// tool is built (cmake/embed_inputs.cmake).
namespace package::macos::app_inputs {

// The app project's Dioxus.toml, as text.
std::string_view dioxus_toml();
// The product's app icon, the ICNS file the bundle must carry byte for byte.
std::string_view icon();
// The product's third-party notices text (UTF-8).
std::string_view notices();

}  // namespace package::macos::app_inputs
