#include "engine/session/host_desktop.hpp"

#include "engine/core/base64.hpp"

namespace velmora::session {

boost::asio::awaitable<Result<DataAnswer>> HostDesktop::request_with_data(Command command) {
    const auto* read = std::get_if<Command::FileRead>(&command);
    const bool binary = read != nullptr && read->binary;
    if (auto* write = std::get_if<Command::FileWrite>(&command); write != nullptr && write->raw_data) {
        write->data = base64::encode(*write->raw_data);
        write->raw_data.reset();
    }
    auto answer = co_await request(std::move(command), 0);
    if (!answer) co_return fail(answer.error());
    DataAnswer out{std::move(*answer), std::nullopt};
    if (!binary) co_return out;
    auto* object = out.answer.as_object();
    if (object == nullptr) co_return out;
    auto it = object->find("data");
    if (it == object->end() || !it->second.is_string()) co_return out;
    auto bytes = base64::decode(*it->second.as_string());
    if (!bytes) co_return fail(bytes.error());
    out.data = std::move(*bytes);
    object->erase(it);
    co_return out;
}

}  // namespace velmora::session
