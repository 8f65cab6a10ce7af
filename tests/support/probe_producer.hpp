#pragma once
#include <functional>
#include <string>

#include "packaging/macos/app_intents/probe.hpp"
#include "tests/support/scripted_host.hpp"

namespace package::testing {

using macos::app_intents_payload::Value;
using macos::app_intents_payload::probe::Inventory;

// A simulated App Intents probe producer: the pinned files of simulated-mac/fixtures/app-intents
// for one stage, its evidence documents, a toolchain directory with the extractor's stand-in and a
// fake clang, and an SDK whose settings say Version "27.0", all below one canonical root.
struct ProbeProducer {
    std::string root;        // canonical
    std::string directory;   // the producer's own files, beside descriptor.json
    std::string descriptor;  // descriptor.json
    std::string extractor;   // .../usr/bin/appintentsmetadataprocessor
    std::string linker;      // .../usr/bin/clang
    std::string sdk;         // .../MacOSX27.0.sdk
    Value document;          // the descriptor as written
    Value reference;         // descriptor_path, descriptor_sha256 and, after the first stage, inventory

    // Writes a changed descriptor and pins the reference to its bytes.
    void rewrite(const Value& changed);
};

// Makes the producer of `inventory` below `root`; `adjust` may change the descriptor first.
ProbeProducer make_probe_producer(const std::string& root, Inventory inventory,
                                  const std::function<void(Value&)>& adjust = {});

// A sealed record (path relative to the producer directory, SHA-256, byte count) of a file.
Value sealed_record(const std::string& directory, const std::string& relative);

// The producer of `inventory` below `root`, qualified through `host` into `root`/probe-work.
macos::Result<macos::app_intents_payload::probe::Prepared> prepared_probe(const std::string& root, Inventory inventory,
                                                                          macos::Host& host);

// The Info.plist of an app with this identifier built from this source.
std::string probe_app_info_plist(std::string_view identifier, const std::string& commit, const std::string& tree);

// The release receipt members that bind the signed extraction to the executable and its source.
Value probe_release_receipt(const Value& final_extraction, const std::string& executable, const std::string& commit,
                            const std::string& tree);

// A scripted host whose lipo answers every -archs question with `architectures`.
ScriptedHost archive_lipo(const std::string& architectures = "arm64");

}  // namespace package::testing
