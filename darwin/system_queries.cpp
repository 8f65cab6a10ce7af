/*
 * Answers which instances of an app are running by reading a JSON array from the file named by
 * settings::RUNNING_APPLICATIONS_STATE, and system_queries() hands out one shared instance of that
 * reader. A missing file means no running applications. Any other read failure, a document that is
 * not an array, or an entry without a string bundle identifier turns the whole query into one
 * invalid error.
 */
#include "darwin/system_queries.hpp"

#include <cerrno>

#include "formats/json.hpp"
#include "packaging/macos/files.hpp"
#include "packaging/settings.hpp"

namespace package::darwin {

namespace {

// Byte limit passed to macos::limited_file when reading the state file.
constexpr std::uint64_t STATE_LIMIT = 1048576;

// Reads the workspace's stand-in: a JSON array of {"bundle_identifier", "bundle_path",
// "terminated"}; no file means nothing runs.
class StateFileQueries : public SystemQueries {
public:
    macos::Result<std::vector<RunningApplication>> running_applications(std::string_view identifier) override {
        const std::string path(settings::RUNNING_APPLICATIONS_STATE);
        if (path.empty()) return macos::invalid("Could not inspect running applications");
        auto bytes = macos::limited_file(path, STATE_LIMIT);
        if (!bytes) {
            if (bytes.error().kind() == macos::PackageError::Kind::Io && bytes.error().io_error().code == ENOENT)
                return std::vector<RunningApplication>{};
            return macos::invalid("Could not inspect running applications");
        }
        auto parsed = formats::json::parse(*bytes);
        if (!parsed || !parsed->is_array()) return macos::invalid("Could not inspect running applications");
        std::vector<RunningApplication> found;
        for (const auto& entry : *parsed) {
            auto name = formats::json::string_member(entry, "bundle_identifier");
            if (!name) return macos::invalid("Could not inspect running applications");
            // The identifier is checked before the comparison, so an entry without a string
            // identifier fails the query even when it belongs to another app.
            if (*name != identifier) continue;
            RunningApplication application;
            // A missing or non-boolean terminated member reads as still running, and a missing
            // bundle_path leaves the instance without one.
            application.terminated = formats::json::bool_member(entry, "terminated").value_or(false);
            if (auto bundle = formats::json::string_member(entry, "bundle_path")) application.bundle_path = std::string(*bundle);
            found.push_back(std::move(application));
        }
        return found;
    }
};

}  // namespace

SystemQueries& system_queries() {
    static StateFileQueries queries;
    return queries;
}

}  // namespace package::darwin
