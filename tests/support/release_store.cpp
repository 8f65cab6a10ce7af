/*
 * Drives the release-store server as a child process that is controlled only through files in its
 * state folder. The test writes script.json, release markers, objects and a stop file, and reads
 * back requests.jsonl and stored objects. The constructor starts the server and waits for the
 * ready marker. The destructor writes the stop marker before destroying the process handle.
 */
#include "tests/support/release_store.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "tests/support/eventually.hpp"

namespace package::testing {

namespace {

const std::string SERVER = std::string(VESK_SOURCE_DIR) + "/simulated-mac/release-store/release-store";

}  // namespace

ReleaseStore::ReleaseStore() {
    // The server's only argument is the state folder, through which all later exchange happens.
    process_ = std::make_unique<Background>(std::vector<std::string>{SERVER, state_.path()});
    // If the process did not start, ready_ stays false and callers learn it from ready().
    if (!process_->started()) return;
    // Certificates are made first.
    ready_ = eventually("the release store becoming ready", [this] { return std::filesystem::exists(state_ / "ready"); });
}

ReleaseStore::~ReleaseStore() {
    // The stop marker is written first, so the server gets its own signal to finish before the
    // process handle is destroyed.
    write_file(state_ / "stop", "");
    process_.reset();
}

void ReleaseStore::script(const formats::json::Value& script) const {
    // Writing under a temporary name and renaming means the server never reads a half-written
    // script.
    write_file(state_ / "script.json.tmp", script.dump());
    std::filesystem::rename(state_ / "script.json.tmp", state_ / "script.json");
}

void ReleaseStore::release(const std::string& name) const { write_file(state_ / ("release/" + name), ""); }

std::optional<std::string> ReleaseStore::object(const std::string& pathname) const {
    const std::string path = state_ / ("objects/" + pathname);
    // Only a regular file counts as a stored object; a directory or a missing path gives nothing.
    if (!std::filesystem::is_regular_file(path)) return std::nullopt;
    return read_file(path);
}

void ReleaseStore::put_object(const std::string& pathname, const std::string& bytes) const {
    const std::string path = state_ / ("objects/" + pathname);
    // Parent directories are created for nested pathnames such as "a/b/c".
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    write_file(path, bytes);
}

std::vector<formats::json::Value> ReleaseStore::requests() const {
    std::vector<formats::json::Value> entries;
    // A missing log means no request has been answered yet.
    if (!std::filesystem::exists(state_ / "requests.jsonl")) return entries;
    std::istringstream lines(read_file(state_ / "requests.jsonl"));
    // A line that does not parse is skipped rather than failing the read.
    for (std::string line; std::getline(lines, line);)
        if (auto entry = formats::json::parse(line)) entries.push_back(*entry);
    return entries;
}

std::vector<std::string> ReleaseStore::request_lines() const {
    std::vector<std::string> lines;
    for (const auto& entry : requests())
        lines.push_back(entry["method"].get<std::string>() + " " + entry["path"].get<std::string>());
    return lines;
}

std::vector<std::pair<std::string, std::string>> chosen_headers(const formats::json::Value& request) {
    std::vector<std::pair<std::string, std::string>> chosen;
    for (const auto& header : request["headers"]) {
        const std::string name = header[0].get<std::string>();
        // These are the headers curl adds by itself; the names are compared case-sensitively, so
        // "content-length" would be kept.
        if (name == "Host" || name == "User-Agent" || name == "Accept" || name == "Content-Length" || name == "Expect")
            continue;
        chosen.emplace_back(name, header[1].get<std::string>());
    }
    return chosen;
}

}  // namespace package::testing
