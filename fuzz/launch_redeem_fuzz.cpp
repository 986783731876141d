// The reader of the server's answer to a launch link on arbitrary JSON: no crash, and an answer
// taken only with a 32-digit session id and a 64-byte token.

#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "desktop/launch/links.hpp"
#include "desktop/launch/redemption.hpp"
#include "engine/json/value.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    auto value = json::read<json::Value>(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!value) return 0;
    auto launch = desktop::launch::read_launch_redeem(*value);
    if (launch) {
        if (!desktop::launch::hex_digits(launch->session_id, 32) || launch->token.size() != 64) std::abort();
        (void)desktop::launch::launch_object(*launch, "t", false);
    } else if (launch.error().message() != desktop::launch::kLaunchNotUnderstood) {
        std::abort();
    }
    return 0;
}
