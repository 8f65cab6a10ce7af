#pragma once
#include <optional>
#include <string>
#include <vector>

#include "formats/json.hpp"
#include "formats/plist.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/signing/release_manifest.hpp"

// The distribution artifact beside a replacement bundle: the store package, or for "direct" the
// installer app in a signed disk image with the notarization payload published beside it.
namespace package::macos::replacement {

// What the installer build needs besides the bundle.
struct InstallerInputs {
    std::string project_root;
    std::string build_directory;
    std::string source_tree;
    bool universal = false;
};

struct Artifact {
    std::string output;
    std::optional<formats::json::Value> installer_helper;
    std::optional<formats::json::Value> notarization;
};

Result<Artifact> artifact(Host& host, const std::string& bundle, const Manifest& manifest,
                          const InstallerInputs& inputs);

// The scratch directory "replacement-image-{pid}" beside the bundle; removed when idle, else kept
// and named on standard error.
class InstallerScratch {
public:
    explicit InstallerScratch(std::string path) : path_(std::move(path)) {}
    ~InstallerScratch();
    InstallerScratch(const InstallerScratch&) = delete;
    InstallerScratch& operator=(const InstallerScratch&) = delete;
    const std::string& path() const { return path_; }
    static Status cleanup(const std::string& path);

private:
    std::string path_;
};

// Builds, signs and proves "Install Vesk.app" in scratch/installer-image; returns that folder.
Result<std::string> installer_bundle(Host& host, const std::string& bundle, const Manifest& manifest,
                                     const std::string& executable, const formats::json::Value& helper_provenance,
                                     const std::string& scratch, bool universal);

// The installer's Info.plist.
formats::plist::Dictionary installer_metadata(const Manifest& manifest, const std::string& source_tree, bool universal);

// The installer's signature, identifier and secure timestamp, per architecture of the scope.
Status verify_installer(Host& host, const std::string& installer, const Manifest& manifest, const std::string& scratch,
                        bool universal);

// The compressed image of the source folder, signed with the Developer ID and proved.
Status disk_image(Host& host, const std::string& source, const Manifest& manifest, const std::string& image,
                  const std::string& scratch);

// The digests of the four packager-owned files of an app.
Result<std::vector<std::string>> payload_seal(const std::string& bundle);

}  // namespace package::macos::replacement
