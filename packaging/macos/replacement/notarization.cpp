#include "packaging/macos/replacement/notarization.hpp"

#include <algorithm>

#include "packaging/macos/disk_image.hpp"
#include "packaging/macos/signing_input.hpp"

namespace package::macos::replacement::notarization {

namespace {

bool secure_timestamp(std::string_view display) {
    return std::ranges::any_of(output_lines(display), disk_image::secure_timestamp);
}

}  // namespace

Result<std::string> LocalHost::run(Invocation invocation) {
    invocation.clean_environment = true;
    invocation.environment = {{"LANG", "C"}};
    const bool display = invocation.program == "/usr/bin/codesign" &&
                         std::ranges::find(invocation.arguments, "-dvvv") != invocation.arguments.end();
    std::string output = TRY(inner_.run(std::move(invocation)));
    if (display && !secure_timestamp(output)) return invalid("Notarization payload needs a secure signature timestamp");
    return output;
}

}  // namespace package::macos::replacement::notarization
