// Management requests through the session command reader: what it accepts
// writes back and reads again equal, its checks and audit description answer
// for it, and every refusal has a message.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/manage/checks.hpp"
#include "engine/manage/describe.hpp"
#include "engine/session/command.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora;
    const std::string text = R"({"type":"manage","requestId":"r-1",)" +
                             std::string(reinterpret_cast<const char*>(data), size) + "}";
    auto read = session::parse_command(text);
    if (!read) {
        if (read.error().message().empty()) std::abort();
        return 0;
    }
    const auto* manage = std::get_if<session::command::Manage>(&read->variant());
    if (manage == nullptr) return 0;  // the input named another "type"
    if (!manage::validate_request(manage->request)) std::abort();  // the reader ran the checks
    const manage::RequestAudit audit = manage::describe_request(manage->request);
    if (const auto* change = std::get_if<manage::Change>(&audit); change != nullptr && change->action.empty()) std::abort();
    auto written = session::serialize_command(*read);
    if (!written) std::abort();
    auto back = session::parse_command(*written);
    if (!back || !(*back == *read)) std::abort();
    return 0;
}
