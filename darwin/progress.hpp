#pragma once
#include <exception>
#include <functional>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "darwin/platform.hpp"

namespace package::darwin::progress {

// Shows the progress window modally on the calling (main) thread and runs `work` on one scoped
// worker thread, pumping the session every 0.05 s until the worker ends. Fails only when the
// worker cannot start.
macos::Status run_modal(Platform& platform, std::string_view title, std::string_view message,
                        const std::function<void()>& work);

// Runs the step under the progress window and returns its value. A step that throws becomes an
// error value, so nothing escapes the worker thread.
template <typename T>
macos::Result<T> while_working(Platform& platform, std::string_view title, std::string_view message,
                               const std::function<macos::Result<T>()>& step) {
    std::optional<macos::Result<T>> value;
    TRY_VOID(run_modal(platform, title, message, [&] {
        try {
            value.emplace(step());
        } catch (const std::exception& failure) {
            value.emplace(macos::invalid(fmt::format("The installer step stopped unexpectedly: {}", failure.what())));
        } catch (...) {
            value.emplace(macos::invalid("The installer step stopped unexpectedly"));
        }
    }));
    return std::move(*value);
}

}  // namespace package::darwin::progress
