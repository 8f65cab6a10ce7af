#pragma once
#include "darwin/apple/appkit_ui.hpp"

namespace package::darwin {

// The Apple-only half of the platform: start-up, opening apps, the window list and the running
// applications. It also builds against GNUstep on Linux, where a class or method GNUstep lacks is
// found missing by name at run time and a C function Linux lacks (the window list,
// pthread_main_np) is absent, so the call fails the way its caller reports.
class AppKitPlatform : public AppKitUi {
public:
    bool is_main_thread() override;
    void start_application() override;
    void open_application(const std::string& application, const std::optional<std::vector<std::string>>& urls,
                          const OpenConfiguration& configuration, OpenCompletion completion) override;
    std::optional<std::vector<WindowInfo>> window_list() override;
    macos::Result<std::vector<RunningApplication>> running_applications(std::string_view bundle_identifier) override;
    std::optional<Url> application_url(std::string_view bundle_identifier) override;
};

}  // namespace package::darwin
