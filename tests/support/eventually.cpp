/*
 * Polls a condition every 5 ms against a steady-clock deadline, so wall-clock changes don't
 * shorten or stretch the wait.
 */
#include "tests/support/eventually.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace package::testing {

bool eventually(const std::string& what, const std::function<bool()>& happened,
                std::chrono::steady_clock::duration bound) {
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // The condition is checked before the deadline, so one that already holds returns at once
    // without sleeping.
    while (!happened()) {
        if (std::chrono::steady_clock::now() >= deadline) {
            ADD_FAILURE() << what << " never happened within "
                          << std::chrono::duration_cast<std::chrono::seconds>(bound).count() << " seconds";
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace package::testing
