#pragma once
#include <cstddef>
#include <string>

#include "formats/json.hpp"

// An update cut as the publisher sees it, written without cutting: an archive signed with the
// simulated release key, a disk image, the app's executable, a one-item appcast, release.json and
// a fresh proof of a passed install smoke test.
namespace package::testing {

struct SyntheticCut {
    std::string directory;
    std::string version = "1.2.3";
    std::string build = "45";
    std::string channel = "stable";
    std::size_t archive_bytes = 4096;
    std::size_t image_bytes = 8192;

    formats::json::Value receipt;  // what release.json holds, once written
    std::string feed_url() const;
    std::string feed_path() const;     // the feed's pathname in the store
    std::string archive_path() const;  // the archive's pathname in the store
    std::string image_path() const;    // the disk image's pathname in the store
    std::string appcast() const;       // the appcast's bytes

    // Writes every file into `directory` (created); false after a reported failure.
    [[nodiscard]] bool write();
    // Writes release.json from `receipt` again.
    void write_receipt() const;
};

}  // namespace package::testing
