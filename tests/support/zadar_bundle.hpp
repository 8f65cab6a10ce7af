#pragma once
// A Vesk.app next to a fixture Zadar producer, ready for the payload to be staged into it: what
// the unit and the end-to-end tests of the payload start from.
#include <string>
#include <string_view>

#include "formats/json.hpp"
#include "formats/plist.hpp"
#include "packaging/macos/native/turbo_payload/input.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/zadar_producer.hpp"

namespace package::testing {

inline constexpr std::string_view ZADAR_APP_COMMIT = "0123456789abcdef0123456789abcdef01234567";
inline constexpr std::string_view ZADAR_APP_TREE = "89abcdef0123456789abcdef0123456789abcdef";

// The app's Info.plist: the identifier, the source identity and then the further entries.
std::string zadar_app_plist(const std::string& identifier, formats::plist::Value commit,
                            formats::plist::Value tree = std::string(ZADAR_APP_TREE),
                            const formats::plist::Dictionary& further = {});

// The producer and the bundle in one fresh directory; the bundle holds only the store app's
// Info.plist until the payload is staged.
class ZadarApp {
public:
    ZadarApp();

    TempDir dir;
    ZadarProducer producer = make_zadar_producer(dir.path());
    macos::turbo_payload::Input input;
    std::string bundle = dir / "Vesk.app";

    std::string at(std::string_view path) const { return bundle + "/" + std::string(path); }
    // "succeeded", or why staging failed.
    std::string staged();
    formats::json::Value receipt() const;
    void write_receipt_file(const formats::json::Value& value);
};

}  // namespace package::testing
