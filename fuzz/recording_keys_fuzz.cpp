// recording-keys.json and the server's recording answers on arbitrary text: no crash; accepted
// keys that read are written back as a text that reads to the same keys; a settings key is one
// that parsed; the private keys are strings of the answer.

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "engine/core/fd.hpp"
#include "engine/recording/keys.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    const Fd file(::memfd_create("recording-keys", MFD_CLOEXEC));
    if (!text.empty() && ::write(file.get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) {
        std::abort();
    }
    const std::string path = "/proc/self/fd/" + std::to_string(file.get());
    auto pins = recording::read_accepted_keys(path);
    if (pins) {
        if (size > recording::kMaxAcceptedKeysFile) std::abort();
        auto again = json::from_text<recording::Pins>(recording::accepted_keys_text(*pins));
        if (!again || *again != *pins) std::abort();
    }

    // The first line is the recording answer, the rest the /v1/me answer.
    const auto end = text.find('\n');
    const std::string_view first = text.substr(0, end);
    const std::string_view second = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    const auto parse = [](std::string_view t) {
        auto v = json::from_text<json::Value>(t);
        return v ? std::move(*v) : json::Value();
    };
    const auto settings = recording::settings_from_answers(parse(first), parse(second), "https://server.example/");
    if (settings.key_id.rfind("https://server.example|", 0) != 0) std::abort();
    for (const std::string& key : recording::private_keys_from_answer(parse(text))) {
        if (key.size() > size) std::abort();
    }
    return 0;
}
