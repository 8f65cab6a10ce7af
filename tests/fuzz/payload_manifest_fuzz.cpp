// libFuzzer target for the payload manifest's parser: any bytes end in a manifest or in an
// Invalid or Io error (an Io only from a Zadar or probe reference that names a file), never a
// crash; a manifest that parses keeps four owners and gives a summary of eight members.
#include <cstdint>
#include <string_view>

#include "packaging/macos/replacement/payload_manifest.hpp"

using namespace package::macos;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto manifest = replacement::payload_manifest::PayloadManifest::parse(bytes);
    if (!manifest) {
        const auto kind = manifest.error().kind();
        if (kind != PackageError::Kind::Invalid && kind != PackageError::Kind::Io) __builtin_trap();
        return 0;
    }
    if (manifest->owners.size() != 4 || manifest->summary().size() != 8) __builtin_trap();
    return 0;
}
