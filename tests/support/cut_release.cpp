/*
 * Builds the fixture by writing the image and executable files, then a record whose digests are
 * the SHA-256 of those same contents. Checks against the record therefore pass until a test
 * changes a file.
 */
#include "tests/support/cut_release.hpp"

#include "formats/digest.hpp"

namespace package::testing {

CutRelease::CutRelease() {
    write_file(image, "disk image");
    write_file(executable, "executable");
    record = {{"disk_image", image},
              {"disk_image_sha256", formats::digest::sha256_hex("disk image")},
              {"executable", executable},
              {"executable_sha256", formats::digest::sha256_hex("executable")},
              {"version", "1.2.3"},
              {"build", "45"},
              {"commit", "0123456789abcdef0123456789abcdef01234567"}};
}

}  // namespace package::testing
