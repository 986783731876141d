// The loopback sign-in listener's request-head reader on arbitrary bytes: no crash, and a code
// accepted only from a GET that names the listener's own Host and login.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "desktop/launch/links.hpp"
#include "desktop/launch/sign_in_listener.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::desktop::launch;
    if (size < 2 || size > kMaxCallbackHead + kCallbackReadChunk) return 0;
    const std::uint16_t port = static_cast<std::uint16_t>(data[0] << 8 | data[1]);
    const std::string_view bytes(reinterpret_cast<const char*>(data + 2), size - 2);
    const std::string login(64, 'a');
    const auto code = read_callback_request(bytes, port, login);
    if (code) {
        if (!hex_digits(*code, 64) || !bytes.starts_with("GET /")) std::abort();
        if (bytes.find("127.0.0.1:" + std::to_string(port)) == std::string_view::npos) std::abort();
        // The URL reader drops tabs and line breaks inside the target, as browsers do.
        std::string target(bytes.substr(0, bytes.find("\r\n")));
        std::erase_if(target, [](char c) { return c == '\t' || c == '\r' || c == '\n'; });
        if (target.find(login) == std::string::npos) std::abort();
    }
    return 0;
}
