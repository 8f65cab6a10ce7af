#include "tests/support/synthetic_cut.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "formats/digest.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/macos/install/install_smoke.hpp"
#include "packaging/settings.hpp"
#include "tests/support/temp_dir.hpp"

namespace package::testing {

namespace {

namespace json = formats::json;

// RFC 8032's first test key: the simulated settings trust its public half.
constexpr std::string_view RELEASE_KEY = "-----BEGIN PRIVATE KEY-----\n"
                                         "MC4CAQAwBQYDK2VwBCIEIJ1hsZ3v/VpguoRK9JLsLMREScVpezJpGXA7rAMcrn9g\n"
                                         "-----END PRIVATE KEY-----\n";

std::string prefix() { return fmt::format("https://{}/", settings::RELEASE_HOST); }

// A file of `size` bytes that differ per name, so no two artifacts share a digest: a 64 KiB block
// of the seed's hashes, each copy marked with its index.
void write_pattern(const std::string& path, const std::string& seed, std::size_t size) {
    std::string block;
    while (block.size() < 65536) block += formats::digest::sha256_hex(seed + std::to_string(block.size()));
    block.resize(65536);
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    for (std::size_t written = 0, index = 0; written < size; ++index) {
        const std::string mark = std::to_string(index);
        block.replace(0, mark.size(), mark);
        const std::size_t n = std::min(block.size(), size - written);
        out.write(block.data(), static_cast<std::streamsize>(n));
        written += n;
    }
}

// The Base64 Ed25519 signature of the file by the real openssl, or empty after a failure.
std::string signature_of(const std::string& file, const std::string& key) {
    const std::string command = fmt::format("openssl pkeyutl -sign -rawin -inkey '{}' -in '{}' | base64 -w 0", key, file);
    std::FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return {};
    std::string text;
    char buffer[256];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) text.append(buffer, n);
    return pclose(pipe) == 0 ? text : std::string();
}

}  // namespace

std::string SyntheticCut::feed_path() const { return fmt::format("mac-rust/updates/{}/appcast.xml", channel); }
std::string SyntheticCut::feed_url() const { return prefix() + feed_path(); }
std::string SyntheticCut::archive_path() const {
    return receipt["archive_url"].get<std::string>().substr(prefix().size());
}
std::string SyntheticCut::image_path() const {
    return receipt["disk_image_url"].get<std::string>().substr(prefix().size());
}
std::string SyntheticCut::appcast() const { return read_file(directory + "/appcast.xml"); }

void SyntheticCut::write_receipt() const {
    write_file(directory + "/release.json", json::pretty(receipt).value() + "\n");
}

bool SyntheticCut::write() {
    std::filesystem::create_directories(directory + "/Vesk.app/Contents/MacOS");
    const std::string archive = directory + fmt::format("/Vesk-{}.zip", version);
    const std::string image = directory + "/Vesk.dmg";
    const std::string executable = directory + "/Vesk.app/Contents/MacOS/Vesk";
    write_pattern(archive, "archive " + version, archive_bytes);
    write_pattern(image, "image " + version, image_bytes);
    write_pattern(executable, "executable " + version, 1024);
    TempDir keys;
    write_file(keys / "release.pem", std::string(RELEASE_KEY), 0600);
    const std::string signature = signature_of(archive, keys / "release.pem");
    if (signature.size() != 88) {
        ADD_FAILURE() << "openssl did not sign " << archive;
        return false;
    }
    const std::string sha256 = macos::sparkle::digest(archive).value();
    const std::string image_sha256 = macos::sparkle::digest(image).value();
    const std::string archive_url = fmt::format("{}mac-rust/updates/archives/{}/Vesk-{}.zip", prefix(), version, sha256);
    const std::string appcast = fmt::format(
        "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<rss version=\"2.0\" "
        "xmlns:sparkle=\"http://www.andymatuschak.org/xml-namespaces/sparkle\">\n<channel>\n<title>Vesk</title>\n"
        "<item>\n<title>Version {0}</title>\n<sparkle:version>{1}</sparkle:version>\n"
        "<sparkle:shortVersionString>{0}</sparkle:shortVersionString>\n"
        "<enclosure url=\"{2}\" sparkle:edSignature=\"{3}\" length=\"{4}\" type=\"application/octet-stream\"/>\n"
        "</item>\n</channel>\n</rss>\n",
        version, build, archive_url, signature, archive_bytes);
    write_file(directory + "/appcast.xml", appcast);
    receipt = {{"version", version},
               {"build", build},
               {"commit", "0123456789abcdef0123456789abcdef01234567"},
               {"feed", feed_url()},
               {"archive", archive},
               {"archive_url", archive_url},
               {"sha256", sha256},
               {"size", archive_bytes},
               {"signature", signature},
               {"appcast", directory + "/appcast.xml"},
               {"appcast_sha256", formats::digest::sha256_hex(appcast)},
               {"disk_image", image},
               {"disk_image_url", fmt::format("{}mac/{}/{}/Vesk-{}.dmg", prefix(), version, build, image_sha256)},
               {"disk_image_sha256", image_sha256},
               {"disk_image_size", image_bytes},
               {"executable", executable},
               {"executable_sha256", formats::digest::sha256_hex(read_file(executable))}};
    write_receipt();
    auto proof = macos::install_smoke::proof(receipt);
    if (!proof) {
        ADD_FAILURE() << proof.error().text();
        return false;
    }
    write_file(directory + "/install-validation.json", json::pretty(*proof).value() + "\n");
    return true;
}

}  // namespace package::testing
