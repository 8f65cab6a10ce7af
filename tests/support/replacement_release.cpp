/*
 * Builds the inputs for tests of the tool's --replacement mode on a simulated Mac. It makes
 * CMS-signed provisioning profiles from a signing kit, a git checkout of the tool's own commit
 * with the sample app copied in, runtime library slices joined by lipo, payload and release
 * manifests, and bundle seals. ReplacementWorld ties these together: its constructor publishes
 * upstream fixtures, marks Rosetta installed, checks out the tool and writes payloads.json. After
 * that, release() assembles a manifest for each channel with its profile written into files_.
 * notices and replacement run the tool with the Mac's environment plus the target directory and
 * the ORT input.
 */
#include "tests/support/replacement_release.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "formats/digest.hpp"
#include "packaging/macos/plist_dictionary.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/settings.hpp"
#include "tests/support/ort_fixture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/upstream_fixtures.hpp"

namespace package::testing {

namespace {

namespace fs = std::filesystem;
using formats::plist::Array;
using formats::plist::Data;
using formats::plist::Date;
using formats::plist::Dictionary;
using Json = nlohmann::json;

const std::string TEAM(settings::TEAM_IDENTIFIER);
// Seconds from the Unix epoch to the property-list reference date.
constexpr std::int64_t REFERENCE_DATE = 978'307'200;

// Single quotes make a path with spaces reach the shell as one word.
std::string quoted(const std::string& text) { return "'" + text + "'"; }

// The command's standard output, trailing newlines removed; a failure is reported to the test.
std::string shell(const std::string& command) {
    std::string output;
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) {
        ADD_FAILURE() << "could not run " << command;
        return output;
    }
    char buffer[4096];
    while (std::size_t n = fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
    // pclose gives the wait status, so any nonzero exit fails the test while the output is still
    // returned.
    EXPECT_EQ(pclose(pipe), 0) << command;
    while (!output.empty() && output.back() == '\n') output.pop_back();
    return output;
}

}  // namespace

std::string replacement_profile(const SigningKit& kit, DistributionChannel channel, const ProfileChange& change,
                                const std::string& path, const std::vector<std::string>& certificates) {
    Dictionary entitlements;
    // The application identifier comes from the channel, so each channel's profile names its own
    // app.
    entitlements.insert("com.apple.application-identifier", macos::replacement::application_identifier(channel));
    entitlements.insert("keychain-access-groups", Array{TEAM + ".*"});
    // get-task-allow is true only for the development channel.
    entitlements.insert("get-task-allow", channel == DistributionChannel::development);
    entitlements.insert("com.apple.developer.team-identifier", TEAM);
    Array der;
    for (const auto& name : certificates)
        der.push_back(Data{read_file(kit.directory() + "/identities/" + name + ".der")});
    Dictionary plist;
    plist.insert("ApplicationIdentifierPrefix", Array{TEAM});
    plist.insert("Platform", Array{"OSX"});
    plist.insert("DeveloperCertificates", std::move(der));
    plist.insert("Entitlements", std::move(entitlements));
    // Property-list dates count seconds from the reference date, so the Unix time now minus
    // 978307200, plus 365 days (31,536,000 s), is a date one year ahead.
    plist.insert("ExpirationDate", Date{static_cast<double>(std::time(nullptr) - REFERENCE_DATE + 365 * 86'400)});
    // A development profile lists one device and a direct profile provisions all devices; the
    // store channel gets neither key.
    if (channel == DistributionChannel::development) plist.insert("ProvisionedDevices", Array{"00008103-000A1C2E3C38001E"});
    if (channel == DistributionChannel::direct) plist.insert("ProvisionsAllDevices", true);
    plist.insert("TeamIdentifier", Array{TEAM});
    // `change` runs after every default is set, so a test can overwrite or remove any key, the
    // expiry included.
    change(plist);
    // The unsigned XML stays beside the output, at path + ".plist".
    const std::string xml = path + ".plist";
    EXPECT_TRUE(macos::replacement::write_plist(xml, plist));
    // -nodetach embeds the plist in a DER signed message made with the kit's profile-signer key; a
    // failure is recorded through shell, yet the path is still returned.
    shell("openssl cms -sign -binary -nodetach -md sha256 -outform DER -in " + quoted(xml) + " -signer " +
          quoted(kit.directory() + "/ca/profile-signer.pem") + " -inkey " +
          quoted(kit.directory() + "/ca/profile-signer.key") + " -out " + quoted(path));
    return path;
}

ToolCheckout tool_checkout(const SimulatedMac& mac, const std::string& directory) {
    // The commit, tree and provenance stay empty unless --packager-provenance succeeds.
    ToolCheckout checkout{directory, "", "", Json()};
    const RunResult provenance = mac.run_package({"--packager-provenance"}, mac.environment(), mac.work());
    EXPECT_EQ(provenance.status, 0) << provenance.describe();
    if (provenance.status != 0) return checkout;
    // This parse throws on malformed output, unlike the non-throwing parse in
    // release_package_unusable.
    checkout.provenance = Json::parse(provenance.standard_output);
    checkout.commit = checkout.provenance["commit"];
    // Every file of the sample app, links followed, each kept out of git's view.
    shell("git clone -q --no-checkout " + quoted(VESK_SOURCE_DIR) + " " + quoted(directory) + " && git -C " +
          quoted(directory) + " checkout -q -B main " + checkout.commit + " && cd " +
          quoted(fixture_path("vesk-checkout")) + " && for name in *; do cp -RL \"$name\" " + quoted(directory + "/") +
          " && printf '/%s\\n' \"$name\" >> " + quoted(directory + "/.git/info/exclude") + "; done");
    // Reads the tree of the checked-out commit, which the copied and excluded app files cannot
    // change.
    checkout.tree = shell("git -C " + quoted(directory) + " rev-parse 'HEAD^{tree}'");
    return checkout;
}

std::string runtime_library_sha256(const SimulatedMac& mac, const std::vector<std::string>& architectures) {
    std::vector<std::string> slices;
    for (const auto& architecture : architectures) {
        // Each architecture gets its own folder, because every slice carries the same file name.
        const std::string slice = mac.work() + "/runtime-" + architecture + "/libsentencepiece.0.dylib";
        fs::create_directories(fs::path(slice).parent_path());
        // If any slice cannot be made, the function returns "" at once, which payload_manifest
        // takes as no library payload.
        if (!make_macho(slice, {"--arch", architecture, "--kind", "dylib", "--install-name",
                                "@rpath/libsentencepiece.0.dylib"}))
            return "";
        // Each slice is signed ad hoc (identity "-") before joining; a failure is recorded and the
        // loop goes on.
        const RunResult signed_slice = mac.run({"codesign", "--force", "--sign", "-", slice});
        EXPECT_EQ(signed_slice.status, 0) << signed_slice.describe();
        slices.push_back(slice);
    }
    // With one architecture the slice itself is the library; with more, lipo joins them into one
    // universal file.
    std::string library = slices.front();
    if (slices.size() > 1) {
        library = mac.work() + "/runtime-universal.dylib";
        std::vector<std::string> lipo = {"lipo", "-create"};
        lipo.insert(lipo.end(), slices.begin(), slices.end());
        lipo.insert(lipo.end(), {"-output", library});
        const RunResult joined = mac.run(lipo);
        EXPECT_EQ(joined.status, 0) << joined.describe();
    }
    // Gives an empty string when the digest cannot be computed.
    return macos::sparkle::digest(library).value_or("");
}

Json payload_manifest(const std::string& commit, const std::string& tree, bool arm64_candidate,
                      const std::string& library_sha256) {
    Json owners = Json::array();
    // Four owner sessions; only "02" carries the library payload, and only when a digest was
    // given.
    for (const char* session : {"02", "03", "08", "09"}) {
        Json payloads = Json::array();
        if (!library_sha256.empty() && std::string_view(session) == "02")
            payloads.push_back({{"path", "Contents/Frameworks/libsentencepiece.0.dylib"},
                                {"kind", "framework_binary"},
                                {"sha256", library_sha256},
                                {"architectures", arm64_candidate ? Json{"arm64"} : Json{"arm64", "x86_64"}},
                                {"minimum_macos", "14.0"},
                                {"bundle_identifier", nullptr},
                                {"sandbox_inherit", false}});
        // Every owner starts ready with no blockers and is bound to the given commit and tree.
        owners.push_back({{"session", session},
                          {"state", "ready"},
                          {"blockers", Json::array()},
                          {"source_commit", commit},
                          {"source_tree", tree},
                          {"payloads", std::move(payloads)}});
    }
    // arm64_candidate chooses the scope and the main architectures: true gives ["arm64"], false
    // gives ["arm64","x86_64"].
    return {{"schema_version", 1},
            {"scope", arm64_candidate ? "arm64_candidate" : "universal_replacement"},
            {"main_architectures", arm64_candidate ? Json{"arm64"} : Json{"arm64", "x86_64"}},
            {"minimum_macos", "14.0"},
            {"owners", owners}};
}

Json candidate_payload_manifest(const std::string& commit, const std::string& tree, const std::string& library_sha256,
                                const Json& probe) {
    Json document = payload_manifest(commit, tree, true, library_sha256);
    document["schema_version"] = 3;
    // owners[2] is session "08" because the sessions are listed in the order 02, 03, 08, 09;
    // marking it blocked matches blocked_owner "08" in probe_qualification.
    document["owners"][2]["state"] = "blocked";
    document["owners"][2]["blockers"] = {"incomplete"};
    document["turbo_payload"] = nullptr;
    document["app_intents_probe"] = probe;
    return document;
}

Json verification_profile(const Json& qualification) {
    const std::string name = "parity-1";
    Json profile = {{"schema_version", 1},
                    {"name", name},
                    {"session_title", "Parity candidate"},
                    {"root", "/Users/tester/Library/Containers/" + std::string(settings::STORE_APP_IDENTIFIER) +
                                 "/Data/Library/Application Support/VeskParityVerification/" + name},
                    {"telemetry_receiver", "http://127.0.0.1:8080"}};
    // A null qualification leaves the key out of the profile entirely.
    if (!qualification.is_null()) profile["candidate_qualification"] = qualification;
    return profile;
}

Json probe_qualification(const std::string& purpose, const std::string& descriptor_sha256) {
    return {{"purpose", purpose},
            {"unavailable_capability", "app_intents_full_parity"},
            {"blocked_owner", "08"},
            {"blocker", "incomplete"},
            {"final_parity", "Open and continue remain."},
            {"app_intents_payload_sha256", descriptor_sha256}};
}

Json ReleaseManifest::document() const {
    // Maps the channel to telemetry: development to "dev", direct to "beta", and any other channel
    // to "release".
    const char* telemetry = channel == DistributionChannel::development ? "dev"
                            : channel == DistributionChannel::direct    ? "beta"
                                                                        : "release";
    Json document = {{"channel", std::string(macos::replacement::name(channel))},
                     {"telemetry_channel", telemetry},
                     {"version", "1.3.0"},
                     {"build", "12"},
                     {"baseline",
                      {{"observed_at_unix", static_cast<std::int64_t>(std::time(nullptr)) - baseline_age},
                       {"app_id", std::string(settings::STORE_APP_ID)},
                       {"bundle_id", std::string(settings::STORE_APP_IDENTIFIER)},
                       {"version", "1.2.9"},
                       {"highest_build", "11"}}},
                     {"source_commit", source_commit},
                     {"certificate_sha1", certificate_sha1},
                     {"profile", profile},
                     {"payload_manifest", payload_manifest}};
    // The installer certificate appears only when it is set, which release() does just for the
    // store channel.
    if (!installer_certificate_sha1.empty()) document["installer_certificate_sha1"] = installer_certificate_sha1;
    return document;
}

ReplacementWorld::ReplacementWorld() {
    fs::create_directories(files_);
    publish_upstream(mac_.root());
    // Rosetta is installed, so a universal build's Intel code runs.
    fs::create_directories(mac_.root() + "/Library/Apple/usr/libexec/oah");
    // An empty file stands at the Rosetta runtime's path so the simulated Mac counts Rosetta as
    // installed.
    write_file(mac_.root() + "/Library/Apple/usr/libexec/oah/libRosettaRuntime", "");
    // The checkout comes first, because the payload manifest needs its commit and tree.
    checkout_ = tool_checkout(mac_, mac_.work() + "/vesk");
    // The world's manifest is universal, bound to a two-slice library built from arm64 and x86_64.
    payload_manifest_ = write("payloads.json", payload_manifest(checkout_.commit, checkout_.tree, false,
                                                                runtime_library_sha256(mac_, {"arm64", "x86_64"}))
                                                   .dump());
}

bool ReplacementWorld::helper_provenance() const {
    // Both flags must be true; a missing key counts as false.
    return checkout_.provenance.value("clean", false) && checkout_.provenance.value("release", false);
}

ReleaseManifest ReplacementWorld::release(DistributionChannel channel) const {
    // The array is indexed by the channel's integer value, so its three entries must follow the
    // enumeration's order.
    static const char* const identities[] = {"development", "developer-id", "distribution"};
    ReleaseManifest release;
    release.channel = channel;
    release.source_commit = checkout_.commit;
    release.certificate_sha1 = kit_.sha1(identities[static_cast<int>(channel)]);
    // The profile is named after the channel, so each call of release() rewrites the same file for
    // that channel.
    release.profile = profile(channel, [](formats::plist::Dictionary&) {}, std::string(macos::replacement::name(channel)));
    release.payload_manifest = payload_manifest_;
    if (channel == DistributionChannel::store) release.installer_certificate_sha1 = kit_.sha1("installer");
    return release;
}

std::string ReplacementWorld::profile(DistributionChannel channel, const ProfileChange& change,
                                      const std::string& name) const {
    return replacement_profile(kit_, channel, change, files_ + "/" + name + ".provisionprofile");
}

std::string ReplacementWorld::write(const std::string& name, const std::string& bytes) const {
    const std::string path = files_ + "/" + name;
    write_file(path, bytes);
    return path;
}

Environment ReplacementWorld::environment(const Environment& extra) const {
    Environment environment = mac_.environment();
    // The target directory and the ORT input come after the Mac's own entries, and `extra` is
    // appended last.
    environment.emplace_back("CARGO_TARGET_DIR", target_);
    environment.emplace_back("VESK_ORT_INTEL_INPUT", ort_fixture_directory() + "/ort-intel-input.json");
    environment.insert(environment.end(), extra.begin(), extra.end());
    return environment;
}

RunResult ReplacementWorld::notices(const Environment& extra) const {
    // Runs the world's own tool binary inside the checkout, with the combined environment.
    return mac_.run_package_binary(package_, {"--notices"}, environment(extra), checkout_.directory);
}

RunResult ReplacementWorld::replacement(const std::string& manifest, const Environment& extra) const {
    return mac_.run_package_binary(package_, {"--replacement", manifest}, environment(extra), checkout_.directory);
}

Json bundle_seal_of(const std::string& bundle) {
    std::vector<Json> entries;
    std::uint64_t total = 0;
    // symlink_status records links as links; the iterator does not descend through directory
    // symlinks by default.
    for (const auto& entry : fs::recursive_directory_iterator(bundle)) {
        const fs::file_status status = entry.symlink_status();
        const std::string path = entry.path().lexically_relative(bundle).string();
        // The mask keeps the permission bits plus setuid, setgid and sticky, e.g. 0755 for a plain
        // executable.
        const auto mode = static_cast<unsigned>(status.permissions()) & 07777;
        if (fs::is_symlink(status)) {
            entries.push_back({{"path", path}, {"kind", "symlink"}, {"target", fs::read_symlink(entry.path()).string()}});
        } else if (fs::is_directory(status)) {
            entries.push_back({{"path", path}, {"kind", "directory"}, {"mode", mode}});
        } else {
            const std::uint64_t size = fs::file_size(entry.path());
            // total_bytes counts regular files only; directories and links add nothing.
            total += size;
            entries.push_back({{"path", path},
                               {"kind", "file"},
                               {"mode", mode},
                               {"size", size},
                               {"sha256", formats::digest::sha256_hex(read_file(entry.path()))}});
        }
    }
    // Sorting by relative path makes the seal independent of iteration order.
    std::ranges::stable_sort(entries, {}, [](const Json& e) { return e["path"].get<std::string>(); });
    const Json listed(entries);
    // The seal's sha256 covers the serialised entries, so any change of path, kind, mode, size,
    // content or link target changes it.
    return {{"entries", listed},
            {"schema_version", 1},
            {"sha256", formats::digest::sha256_hex(listed.dump())},
            {"total_bytes", total}};
}

int signing_scratches(const std::string& target) {
    int count = 0;
    std::error_code error;
    // A missing or unreadable target is swallowed through `error` and counts as zero scratches.
    for (const auto& entry : fs::directory_iterator(target, error))
        if (entry.path().filename().string().starts_with("replacement-signing-")) ++count;
    return count;
}

int ReplacementWorld::signing_scratches() const { return testing::signing_scratches(target_); }

std::optional<std::string> release_package_unusable(const SimulatedMac& mac, const ToolCheckout& checkout,
                                                    const std::string& binary) {
    const std::string build = fmt::format(
        "a direct release needs the optimised tool built from the committed tree at {} as its installer helper: "
        "commit, then run `cmake --preset release && cmake --build build/release --target package`",
        checkout.commit);
    // A missing binary is reported at once, with the build instructions.
    if (!fs::is_regular_file(binary)) return fmt::format("{} is missing; {}", binary, build);
    const RunResult shown = mac.run_package_binary(binary, {"--packager-provenance"}, mac.environment(), mac.work());
    // The non-throwing parse turns malformed output into a discarded value, which then fails
    // is_object.
    const Json provenance = Json::parse(shown.standard_output, nullptr, false);
    // Usable only if the run succeeded and the provenance is clean, a release build, and matches
    // the checkout's commit and tree.
    const bool usable = shown.status == 0 && provenance.is_object() && provenance.value("clean", false) &&
                        provenance.value("release", false) && provenance.value("commit", "") == checkout.commit &&
                        provenance.value("tree", "") == checkout.tree;
    if (usable) return std::nullopt;
    // Quotes the output's first line, or the run's description when there was no output.
    return fmt::format("{} answers --packager-provenance with {}; {}", binary, shown.standard_output.empty() ? shown.describe() : shown.standard_output.substr(0, shown.standard_output.find('\n')), build);
}

}  // namespace package::testing
