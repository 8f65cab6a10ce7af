#pragma once
#include "packaging/macos/error.hpp"

namespace package::macos::installer_app {

// What the installer asks of the app macOS opened for it.
class OpenedApplication {
public:
    virtual ~OpenedApplication() = default;
    virtual Result<bool> terminated() = 0;
};

}  // namespace package::macos::installer_app
