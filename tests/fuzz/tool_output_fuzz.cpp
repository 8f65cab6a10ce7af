// The readers of what macOS tools print: `otool -l` and `otool -hv`, `lipo -archs`,
// `security find-identity`, `openssl x509 -fingerprint` and `codesign -d` details. An input is
// a run of answers split at NUL bytes; a step that asks several tools gets them in order.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "packaging/macos/host.hpp"
#include "packaging/macos/macho.hpp"
#include "packaging/macos/signing/helper_signature.hpp"
#include "packaging/macos/signing/release_manifest.hpp"
#include "packaging/macos/signing/signing_input.hpp"

using namespace package::macos;

namespace {

// Answers every command with the next answer of the input; a missing answer is a failed run.
class AnswersHost : public Host {
public:
    explicit AnswersHost(std::vector<std::string_view> answers) : answers_(std::move(answers)) {}
    Result<std::string> run(Invocation) override {
        if (next_ == answers_.size()) return std::unexpected(PackageError::command("tool", "no answer"));
        return std::string(answers_[next_++]);
    }

private:
    std::vector<std::string_view> answers_;
    std::size_t next_ = 0;
};

std::vector<std::string_view> split(std::string_view bytes) {
    std::vector<std::string_view> answers;
    for (;;) {
        const std::size_t at = bytes.find('\0');
        answers.push_back(bytes.substr(0, at));
        if (at == std::string_view::npos) return answers;
        bytes.remove_prefix(at + 1);
    }
}

constexpr std::string_view SHA1 = "0123456789ABCDEF0123456789ABCDEF01234567";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::vector<std::string_view> answers = split(bytes);
    const std::string_view first = answers.front();

    load_metadata(first);
    for (std::size_t slices : {1, 2}) deployment_minima(first, "/Applications/Vesk.app/Contents/MacOS/vesk", slices);
    architecture::validate(first, {Architecture::arm64});
    architecture::validate(first, {Architecture::x86_64, Architecture::arm64});
    developer_id_team(first, SHA1);
    fingerprint_is(first, SHA1);
    using replacement::DistributionChannel;
    for (DistributionChannel channel : {DistributionChannel::development, DistributionChannel::direct,
                                        DistributionChannel::store})
        replacement::helper_signature::metadata(first, channel, "app.vesk.helper");

    const std::string binary = "/Applications/Vesk.app/Contents/MacOS/vesk";
    AnswersHost(answers).Host::load_metadata(binary, Architecture::arm64);
    AnswersHost(answers).Host::verify_executable(binary);
    AnswersHost(answers).Host::verify_architectures(binary, {Architecture::arm64});
    AnswersHost keychain(answers);
    keychain_developer_id(keychain);
    return 0;
}
