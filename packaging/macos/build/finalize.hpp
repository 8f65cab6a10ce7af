#pragma once
// The last step of every app build: checks the assembled bundle, stamps its Info.plist as text,
// adds licences, the icon check, the profile and the native icon stylesheet, signs in a fixed
// order and proves the signed result.
#include <optional>
#include <string>
#include <string_view>

#include "packaging/macos/build/licenses.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/signing/signing_input.hpp"
#include "packaging/macos/signing/sparkle.hpp"
#include "packaging/macos/source_state.hpp"

namespace package::macos {

// What the build reads of a prepared signature: the identity that signs code ("-" for ad hoc),
// whether with hardened runtime, the profile bytes to embed, and the distribution flag of a
// provisioned Developer ID signing.
struct SigningView {
    std::string identity = "-";
    bool hardened = false;
    const std::string* profile = nullptr;
    bool distribution = false;
    bool developer_id = false;
};

SigningView signing_view(const PreparedSignature* signing);

// Finalises the bundle. Whatever was written before a failure stays; the caller removes it.
Status verify(Host& host, const std::string& bundle, const SourceState& source, const Licenses& licences,
              const PreparedSignature* signing, const std::optional<UpdateFeed>& feed, bool release,
              Architecture architecture);

// The microphone usage text that a Dioxus.toml declares at permissions.microphone.description.
Result<std::string> microphone_text(std::string_view dioxus_toml);

// The Info.plist checks and the composition of the always-stamped entries. `tree` is the source
// tree text ("dirty" or the tree id as git printed it).
Result<std::string> stamped(std::string_view text, std::string_view dioxus_toml, std::string_view commit,
                            std::string_view tree, const std::optional<UpdateFeed>& feed);

// Adds LSArchitecturePriority for the architecture.
Result<std::string> architecture_stamp(std::string_view text, Architecture architecture);

// Refuses the three direct-distribution keys, and adds them when enabled.
Result<std::string> direct_marketing_stamp(std::string_view text, bool enabled);

// The bundle declares Vesk.icns and carries exactly the tool's icon inside itself.
Status verify_app_icon(const std::string& bundle);

// The source tree text of a recorded state: "dirty", or git's tree id of the recorded commit.
Result<std::string> source_tree(Host& host, const SourceState& source);

}  // namespace package::macos
