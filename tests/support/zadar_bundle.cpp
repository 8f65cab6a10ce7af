#include "tests/support/zadar_bundle.hpp"

#include <stdexcept>

#include "packaging/settings.hpp"

namespace package::testing {

namespace plist = formats::plist;

std::string zadar_app_plist(const std::string& identifier, plist::Value commit, plist::Value tree,
                            const plist::Dictionary& further) {
    plist::Dictionary app;
    app.insert("CFBundleIdentifier", identifier);
    app.insert("VeskSourceCommit", std::move(commit));
    app.insert("VeskSourceTree", std::move(tree));
    for (const auto& [key, value] : further) app.set(key, value);
    return *plist::write_xml(app);
}

namespace {

macos::turbo_payload::Input read_input(const ZadarProducer& producer) {
    auto input = macos::turbo_payload::Input::read(producer.reference());
    if (!input) throw std::runtime_error("fixture producer refused: " + input.error().text());
    return std::move(*input);
}

}  // namespace

ZadarApp::ZadarApp() : input(read_input(producer)) {
    write_file(bundle + "/Contents/Info.plist",
               zadar_app_plist(std::string(settings::STORE_APP_IDENTIFIER), std::string(ZADAR_APP_COMMIT)));
}

std::string ZadarApp::staged() {
    const macos::Status status = input.stage(bundle);
    return status ? "succeeded" : status.error().text();
}

formats::json::Value ZadarApp::receipt() const {
    return *formats::json::parse(read_file(at(macos::turbo_payload::RECEIPT_PATH)));
}

void ZadarApp::write_receipt_file(const formats::json::Value& value) {
    write_file(at(macos::turbo_payload::RECEIPT_PATH), *formats::json::pretty(value));
}

}  // namespace package::testing
