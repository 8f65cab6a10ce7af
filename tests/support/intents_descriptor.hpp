#pragma once
#include <functional>
#include <string>

#include "formats/json.hpp"

namespace package::testing {

using IntentsJson = formats::json::Value;

// A producer descriptor for `package --inspect-app-intents`, with everything it seals: the
// fixture producer's static archive and ABI header, an extractor receipt whose command line names
// the compiler inputs it snapshots, an extractor below a toolchain directory, the bundle
// resources, and a request that pins them all.
struct IntentsDescriptor {
    std::string root;        // canonical
    std::string directory;   // the descriptor's directory
    std::string descriptor;  // descriptor.json
    std::string request;     // request.json beside the producer
    std::string extractor;   // T/usr/bin/appintentsmetadataprocessor
    IntentsJson document;    // the descriptor as written
    IntentsJson receipt;     // the extractor receipt as written
    IntentsJson pins;        // the request as written

    // Rewrites the receipt, then the descriptor, then the request, each pinned by the next.
    void write();
};

// `native_parity` selects that stage; `adjust` may change the parts before they are written.
IntentsDescriptor make_intents_descriptor(const std::string& root, bool native_parity = false,
                                          const std::function<void(IntentsDescriptor&)>& adjust = {});

}  // namespace package::testing
