#pragma once
#include <atomic>
#include <functional>
#include <string>
#include <thread>

namespace package::testing {

// Runs `change` at the first read of a file, while that read waits for it: the one way to change a
// file between a reader's size query and its reads without depending on timing. It holds the
// reader through fanotify's permission events, which need root (as CI runs).
class FirstRead {
public:
    FirstRead(const std::string& path, std::function<void()> change);
    ~FirstRead();
    FirstRead(const FirstRead&) = delete;
    FirstRead& operator=(const FirstRead&) = delete;

    // Why the file cannot be watched; empty once it is.
    const std::string& unavailable() const { return unavailable_; }
    // Whether `change` ran.
    bool fired() const { return fired_.load(); }

private:
    void listen();

    std::function<void()> change_;
    std::string unavailable_;
    int notify_ = -1;
    int stop_ = -1;
    std::atomic<bool> fired_ = false;
    std::thread listener_;
};

}  // namespace package::testing
