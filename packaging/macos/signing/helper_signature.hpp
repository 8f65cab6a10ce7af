#pragma once
#include <string>
#include <string_view>
#include <vector>

#include "formats/plist.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/signing/release_manifest.hpp"
#include "packaging/macos/signing/signing_input.hpp"

// Standalone helper executables inside a release bundle: signed with the release certificate
// under their own identifier, hardened, timestamped and entitled only to inherit the app's
// sandbox; proved by reading the signature back, and against the app that contains them.
namespace package::macos::replacement::helper_signature {

// A host whose children see only the clean environment (plus the wrapped host's own rules).
class CleanHost : public Host {
public:
    explicit CleanHost(Host& inner) : inner_(inner) {}
    Result<std::string> run(Invocation invocation) override;
    Status verify_architectures(const std::string& path, const std::vector<Architecture>& expected) override;

private:
    Host& inner_;
};

struct HelperOptions {
    std::string identifier;
    bool universal = false;
};

struct SliceExpectation {
    std::string sha1;
    DistributionChannel channel = DistributionChannel::development;
};

using AuthorityChain = std::vector<std::string>;

Status sign_and_verify(Host& host, const std::string& helper, const Manifest& manifest, const std::string& working,
                       const HelperOptions& options);
Status verify(Host& host, const std::string& helper, const Manifest& manifest, const std::string& working,
              const HelperOptions& options);
Status verify_installed(Host& host, const std::string& helper, const std::string& app, const std::string& identifier,
                        bool universal);

Status readback(CleanHost& host, const std::string& helper, const Manifest& manifest, const std::string& scratch,
                const HelperOptions& options);
Status strict(Host& host, const std::string& code, const std::string& identifier);
Result<AuthorityChain> slice(Host& host, const std::string& helper, const SliceExpectation& expectation,
                             const std::string& scratch, const std::string& identifier, Architecture architecture);
Result<std::string> details(Host& host, const std::string& code, Architecture architecture);
Result<AuthorityChain> metadata(std::string_view display, DistributionChannel channel, std::string_view identifier);
Status hardened(std::string_view display);
Result<std::string> field(std::string_view display, std::string_view prefix);
Result<SigningScratch> scratch(const std::string& parent, const std::string& identifier);
Result<DistributionChannel> parent_channel(const std::string& app);
// app-sandbox and inherit, both true, in that order.
formats::plist::Dictionary entitlements();

// At most 255 bytes, dot-separated parts of ASCII letters, digits and "-", at least two parts.
bool valid_identifier(std::string_view identifier);

}  // namespace package::macos::replacement::helper_signature
