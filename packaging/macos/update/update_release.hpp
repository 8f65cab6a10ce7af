#pragma once
#include <string>
#include <string_view>

#include "packaging/macos/build/update_inputs.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"

namespace package::macos::update_release {

// Submits a file to the notary service and waits for its verdict; only "Accepted" passes.
Status submit(Host& host, const std::string& path, const Notary& notary);

// Notarizes the app through `notarization.zip` in `work`, staples it and has Gatekeeper assess it.
// A refused submission leaves the archive behind.
Status notarize(Host& host, const std::string& app, const std::string& work, const Notary& notary);

// Notarizes, staples and assesses a signed disk image.
Status notarize_image(Host& host, const std::string& image, const Notary& notary);

}  // namespace package::macos::update_release
