#pragma once
#include <string>

#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"

namespace package::macos::replacement::notarization {

// The host of the notarization preparation: children get a clean environment with only LANG=C,
// and every `codesign -dvvv` display must show a secure timestamp.
class LocalHost : public Host {
public:
    explicit LocalHost(Host& inner) : inner_(inner) {}
    Result<std::string> run(Invocation invocation) override;

private:
    Host& inner_;
};

}  // namespace package::macos::replacement::notarization
