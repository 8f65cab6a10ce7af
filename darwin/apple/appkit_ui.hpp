#pragma once
#include "darwin/platform.hpp"

namespace package::darwin {

// The AppKit half of the platform that Apple and GNUstep share: the progress window and its
// modal session, the run loop, alerts, the folder panel and the home directory. The workspace,
// the window list, the running applications and the start-up calls are Apple's only.
class AppKitUi : public Platform {
public:
    std::unique_ptr<ModalSession> progress_session(std::string_view title, std::string_view message) override;
    void run_loop(double seconds) override;
    bool makes_url(std::string_view text) override;
    long alert(std::string_view title, std::string_view text, const std::vector<std::string>& buttons) override;
    PanelChoice folder_panel(const FolderPanel& panel) override;
    std::string home_directory() override;
};

}  // namespace package::darwin
