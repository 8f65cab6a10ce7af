#pragma once
#include <string>

#include "formats/json.hpp"
#include "packaging/macos/bundle_seal.hpp"
#include "packaging/macos/error.hpp"
#include "packaging/macos/host.hpp"
#include "packaging/macos/signing/release_manifest.hpp"

// The notarization payload of a direct candidate: the signed, sealed app zipped for a later,
// authorized submission, extracted again and proved, with the record that pins it.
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

// What the packaging run knows of the built app.
struct Candidate {
    std::string source_tree;
    Scope scope = Scope::arm64;
};

// The archive's name, wherever a copy of it lies.
inline constexpr std::string_view ARCHIVE_NAME = "Vesk-notarization-payload.zip";

// The prepared archive in the scratch directory and the record that pins it.
class Prepared {
public:
    Prepared(std::string archive, formats::json::Value record)
        : archive_(std::move(archive)), record_(std::move(record)) {}
    const std::string& archive() const { return archive_; }
    const formats::json::Value& record() const { return record_; }

    // The file has the recorded archive identity.
    Status verify(const std::string& path) const;
    // Hard-links the archive into `directory`, proves both copies and returns the record.
    Result<formats::json::Value> publish(const std::string& directory) const;

private:
    std::string archive_;
    formats::json::Value record_;
};

// The precondition check of an app (the signed one and its extracted copy).
Status metadata(const std::string& app, const Manifest& manifest, const std::string& source_tree, Scope scope);

// Zips, extracts and proves the app inside `scratch`/notarization-payload.
Result<Prepared> prepare(Host& host, const std::string& app, const Manifest& manifest, const Candidate& candidate,
                         const std::string& scratch);

// {"bytes", "file", "sha256"} of the archive at `path`, read as one bounded stream.
Result<formats::json::Value> archive_identity(const std::string& path);

// The receipt's proof of a published archive: the record's seal first, then the file.
Status verify_published(const std::string& directory, const formats::json::Value& record,
                        const formats::json::Value& seal);

}  // namespace package::macos::replacement::notarization
