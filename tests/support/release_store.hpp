#pragma once
#include <memory>
#include <string>
#include <vector>

#include "formats/json.hpp"
#include "tests/support/simulated_mac.hpp"
#include "tests/support/temp_dir.hpp"

// The test release store (simulated-mac/release-store/release-store) on 127.0.0.1: started by the
// object, ready when the constructor returns, stopped and reaped when it ends.
namespace package::testing {

class ReleaseStore {
public:
    static constexpr std::string_view STORE_TOKEN = "vercel_blob_rw_SimVeskStore0001_simulatedReadWrite01";
    static constexpr std::string_view SESSION_TOKEN = "simulated-session-token-0001";

    ReleaseStore();
    ~ReleaseStore();
    ReleaseStore(const ReleaseStore&) = delete;
    ReleaseStore& operator=(const ReleaseStore&) = delete;

    bool ready() const { return ready_; }
    const std::string& state() const { return state_.path(); }
    // CURL_HOME for a curl that reaches this store under the tool's own URLs.
    std::string curl_home() const { return state_ / "curl"; }

    // Replaces STATE/script.json (see the server's own notes).
    void script(const formats::json::Value& script) const;
    // Lets a request held under `name` go on.
    void release(const std::string& name) const;
    // The stored object, or nothing.
    std::optional<std::string> object(const std::string& pathname) const;
    void put_object(const std::string& pathname, const std::string& bytes) const;
    // Every request answered so far, in order.
    std::vector<formats::json::Value> requests() const;
    // "METHOD path" of each request, for comparing the order of a run.
    std::vector<std::string> request_lines() const;

private:
    TempDir state_;
    std::unique_ptr<Background> process_;
    bool ready_ = false;
};

// The headers of a logged request that the client chose: those curl adds itself left out.
std::vector<std::pair<std::string, std::string>> chosen_headers(const formats::json::Value& request);

}  // namespace package::testing
