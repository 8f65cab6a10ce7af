/*
 * Opens the installed Vesk through the platform, optionally with an attribution link built from a
 * claim, and waits on the main thread until macOS reports the launch or the wait runs out. The
 * completion may run on any thread, so it hands its result to the waiting loop through a shared
 * one-slot `Channel` behind a mutex. The `Sender` and `Receiver` destructors mark each end gone,
 * so a late result is dropped and a completion that never fires is noticed. While waiting,
 * `launch` pumps the run loop so the completion can be delivered.
 */
#include "vesk_package/launch.hpp"

#include <limits.h>
#include <stdlib.h>

#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "darwin/launch.hpp"
#include "formats/utf8.hpp"

namespace package::vesk_package {

namespace {

// Each pump runs the run loop this long, so the wait loop checks the channel and the deadline
// often.
constexpr double PUMP_SECONDS = 0.01;

using Message = std::expected<std::shared_ptr<darwin::Application>, LaunchError>;

// A channel of capacity one between the completion, on any thread, and the waiting caller.
struct Channel {
    std::mutex mutex;
    std::optional<Message> slot;
    // Set once the completion closure releases its `Sender`; if the slot is then empty, no result
    // will come.
    bool sender_gone = false;
    bool receiver_gone = false;
};

// The sending end: offered once without blocking; a message the receiver can no longer take is
// dropped, which releases its application. Dropping the sender disconnects the channel.
class Sender {
public:
    explicit Sender(std::shared_ptr<Channel> channel) : channel_(std::move(channel)) {}
    // Runs when the last holder of the shared `Sender`, the completion closure, lets it go.
    ~Sender() {
        std::lock_guard lock(channel_->mutex);
        channel_->sender_gone = true;
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    void offer(Message message) {
        std::lock_guard lock(channel_->mutex);
        // Only the first message is kept, and one that arrives after the receiver has left is
        // dropped along with its application handle.
        if (channel_->receiver_gone || channel_->slot) return;
        channel_->slot = std::move(message);
    }

private:
    std::shared_ptr<Channel> channel_;
};

// Marks the receiving end gone on every path out of `launch`.
struct Receiver {
    std::shared_ptr<Channel> channel;
    ~Receiver() {
        std::lock_guard lock(channel->mutex);
        channel->receiver_gone = true;
        // Releases an application that was delivered but never taken, for example after a timeout.
        channel->slot.reset();
    }
};

bool valid_path(const std::string& path) {
    // The path must be absolute and contain no NUL byte, which would cut it short as a C string.
    return !formats::utf8::validate(path) && path.starts_with('/') && path.find('\0') == std::string::npos;
}

}  // namespace

std::string_view message(LaunchError error) {
    switch (error) {
        case LaunchError::MainThread: return "Opening Vesk requires the main thread.";
        case LaunchError::InvalidPath: return "The installed Vesk path is invalid.";
        case LaunchError::InvalidLink: return "The installation link is invalid.";
        case LaunchError::OpenFailed: return "macOS could not open Vesk.";
        case LaunchError::NotConfirmed: return "macOS did not confirm opening Vesk in time.";
        case LaunchError::NoApplication: return "macOS did not return an application to verify.";
    }
    // Reached only for a value outside the listed enumerators.
    return "macOS could not open Vesk.";
}

bool valid_claim(std::string_view claim) {
    // For example "abc" fails on length, and an uppercase 'A' anywhere fails because only
    // lowercase hex is accepted.
    if (claim.size() != 64) return false;
    for (char c : claim)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

void pump(darwin::Platform& platform) { platform.run_loop(PUMP_SECONDS); }

std::optional<std::string> observed_path(std::optional<darwin::Url> url) {
    if (!url || !url->is_file || !url->path) return std::nullopt;
    char resolved[PATH_MAX];
    // `realpath` resolves symlinks and relative parts; a path that does not exist yields none.
    if (!realpath(url->path->c_str(), resolved)) return std::nullopt;
    return std::string(resolved);
}

std::optional<std::string> RunningApplication::executable() { return observed_path(application_->executable_url()); }

std::optional<std::string> RunningApplication::bundle() { return observed_path(application_->bundle_url()); }

std::expected<bool, LaunchError> RunningApplication::is_terminated() {
    // Pumping the run loop is done only from the main thread.
    if (!platform_->is_main_thread()) return std::unexpected(LaunchError::MainThread);
    pump(*platform_);
    return application_->is_terminated();
}

macos::Result<bool> RunningApplication::terminated() {
    const auto answer = is_terminated();
    // Gives the installer's result type the error's sentence.
    if (!answer) return macos::invalid(std::string(message(answer.error())));
    return *answer;
}

std::expected<RunningApplication, LaunchError> launch(darwin::Platform& platform, const std::string& path,
                                                      const std::optional<std::string>& claim,
                                                      std::chrono::milliseconds wait) {
    if (!platform.is_main_thread()) return std::unexpected(LaunchError::MainThread);
    if (!valid_path(path)) return std::unexpected(LaunchError::InvalidPath);
    std::optional<std::string> link;
    if (claim) {
        if (!valid_claim(*claim)) return std::unexpected(LaunchError::InvalidLink);
        link = fmt::format(fmt::runtime(ATTRIBUTION_LINK), *claim);
    }
    darwin::OpenConfiguration configuration;
    configuration.activates = true;
    if (link) configuration.arguments = {*link};
    auto channel = std::make_shared<Channel>();
    // Declared before any early return, so the receiving end is marked gone on every way out.
    const Receiver receiver{channel};
    std::optional<std::vector<std::string>> urls;
    if (link) {
        // The link is used both as the URL to open and as the launch argument, so the platform
        // must accept it as a URL first.
        if (!platform.makes_url(*link)) return std::unexpected(LaunchError::InvalidLink);
        urls = std::vector<std::string>{*link};
    }
    auto sender = std::make_shared<Sender>(channel);
    darwin::launch::open_application(
        platform, path, urls, configuration,
        [sender = std::move(sender)](std::shared_ptr<darwin::Application> application, bool error) {
            if (error || !application) sender->offer(std::unexpected(LaunchError::OpenFailed));
            else sender->offer(std::move(application));
        });
    const auto start = std::chrono::steady_clock::now();
    while (true) {
        // The deadline is checked before each take, so a wait of zero returns `NotConfirmed`
        // without looking at the channel.
        if (std::chrono::steady_clock::now() - start >= wait) return std::unexpected(LaunchError::NotConfirmed);
        std::optional<Message> received;
        bool disconnected = false;
        {
            std::lock_guard lock(channel->mutex);
            // The slot and `sender_gone` are read under one lock, so a message offered just before
            // the sender left is still seen first.
            received = std::exchange(channel->slot, std::nullopt);
            disconnected = channel->sender_gone;
        }
        if (received) {
            if (!*received) return std::unexpected(received->error());
            return RunningApplication(platform, std::move(**received));
        }
        // The sender went away without offering anything, so the completion never delivered a
        // result.
        if (disconnected) return std::unexpected(LaunchError::NoApplication);
        pump(platform);
    }
}

}  // namespace package::vesk_package
