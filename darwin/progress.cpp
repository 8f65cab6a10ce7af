/*
 * Keeps the progress session pumping on the calling thread while the work runs on one worker
 * thread, and joins that worker before returning.
 */
#include "darwin/progress.hpp"

#include <atomic>
#include <system_error>
#include <thread>

namespace package::darwin::progress {

namespace {
constexpr double EVENT_WAIT_SECONDS = 0.05;
}

macos::Status run_modal(Platform& platform, std::string_view title, std::string_view message,
                        const std::function<void()>& work) {
    const std::unique_ptr<ModalSession> session = platform.progress_session(title, message);
    std::atomic<bool> finished{false};
    std::thread worker;
    try {
        worker = std::thread([&] {
            work();
            finished.store(true, std::memory_order_release);
        });
    } catch (const std::system_error& failure) {
        return macos::invalid(fmt::format("The installer could not start a worker thread: {}", failure.what()));
    }
    // The worker's release store pairs with this acquire load, so everything work() wrote is
    // visible once the loop sees it finished. Each pass waits up to 0.05 s and then runs the
    // session.
    while (!finished.load(std::memory_order_acquire)) {
        session->wait_for_event(EVENT_WAIT_SECONDS);
        session->run();
    }
    worker.join();
    return {};
}

}  // namespace package::darwin::progress
