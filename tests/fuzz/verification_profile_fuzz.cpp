// libFuzzer target for the verification profile's three readers. Every input ends in a value or
// one of the nine errors; a profile that reads binds and writes bytes that read back to an equal
// record with the same bytes. Links the contract library alone.
#include <cstdint>
#include <string>
#include <string_view>

#include "packaging/settings.hpp"
#include "verification_profile_contract/contract.hpp"

using namespace package::verification_profile_contract;

namespace {

template <typename T>
void expect_known(const Result<T>& result) {
    if (!result && static_cast<std::uint8_t>(result.error()) > static_cast<std::uint8_t>(Error::InvalidTelemetryReceiver))
        __builtin_trap();
    if (!result && message(result.error()).empty()) __builtin_trap();
}

void round_trip(const Record& record) {
    auto bytes = record.to_bytes();
    if (!bytes) __builtin_trap();
    auto again = Record::parse(*bytes);
    if (!again || !(*again == record) || again->to_bytes() != bytes) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto manifest = Input::from_manifest(bytes);
    expect_known(manifest);
    auto input = Input::parse(bytes);
    expect_known(input);
    auto record = Record::parse(bytes);
    expect_known(record);
    if (record) round_trip(*record);
    if (input) {
        auto bound = input->bind(std::string(40, 'a'), std::string(40, 'b'), package::settings::STORE_APP_IDENTIFIER);
        if (!bound) __builtin_trap();
        round_trip(*bound);
    }
    return 0;
}
