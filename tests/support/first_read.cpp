/*
 * Holds the first read of a watched file until a callback has run, using a fanotify content-class
 * group that asks permission for each access. The constructor opens the group, marks the path and
 * starts a listener thread; any failed step records a reason in unavailable_ and starts no thread.
 * The listener polls the group and an eventfd, runs the callback at the first permission event,
 * then allows every access. The destructor signals the eventfd, joins the thread and closes both
 * descriptors.
 */
#include "tests/support/first_read.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/fanotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace package::testing {

FirstRead::FirstRead(const std::string& path, std::function<void()> change) : change_(std::move(change)) {
    notify_ = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_LARGEFILE);
    if (notify_ < 0) {
        unavailable_ = std::string("fanotify permission events are unavailable: ") + std::strerror(errno);
        return;
    }
    if (::fanotify_mark(notify_, FAN_MARK_ADD, FAN_ACCESS_PERM, AT_FDCWD, path.c_str()) != 0) {
        unavailable_ = "cannot watch " + path + ": " + std::strerror(errno);
        return;
    }
    stop_ = ::eventfd(0, EFD_CLOEXEC);
    if (stop_ < 0) {
        unavailable_ = std::string("no eventfd: ") + std::strerror(errno);
        return;
    }
    listener_ = std::thread([this] { listen(); });
}

FirstRead::~FirstRead() {
    if (listener_.joinable()) {
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(stop_, &one, sizeof one);
        listener_.join();
    }
    if (stop_ >= 0) ::close(stop_);
    // Closing the group allows whatever it still holds.
    if (notify_ >= 0) ::close(notify_);
}

void FirstRead::listen() {
    alignas(fanotify_event_metadata) char buffer[4096];
    while (true) {
        pollfd watched[2] = {{notify_, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (::poll(watched, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // A write to stop_ ends the loop before reading, even when events are also waiting; those
        // are released when the destructor closes the group.
        if (watched[1].revents != 0) return;
        const ssize_t got = ::read(notify_, buffer, sizeof buffer);
        if (got <= 0) continue;
        auto* event = reinterpret_cast<fanotify_event_metadata*>(buffer);
        for (ssize_t left = got; FAN_EVENT_OK(event, left); event = FAN_EVENT_NEXT(event, left)) {
            if (event->fd < 0) continue;
            if ((event->mask & FAN_ACCESS_PERM) != 0) {
                // The callback runs on the listener thread while the reader is still blocked,
                // since the allow answer is written only after it returns.
                if (!fired_) {
                    fired_ = true;
                    change_();
                }
                const fanotify_response allow{event->fd, FAN_ALLOW};
                [[maybe_unused]] const auto answered = ::write(notify_, &allow, sizeof allow);
            }
            ::close(event->fd);
        }
    }
}

}  // namespace package::testing
