#include "engine/session/host_desktop.hpp"

#include "engine/desktop/data_field.hpp"
#include "engine/session/packets.hpp"

namespace velmora::session {

boost::asio::awaitable<Result<DataAnswer>> HostDesktop::request_with_data(Command command) {
    const auto* read = std::get_if<Command::FileRead>(&command.variant());
    const bool binary = read != nullptr && read->binary;
    auto asking = request(file_write_data_as_text(std::move(command)), 0);
    Result<json::Value> answer = co_await std::move(asking);
    if (!answer) co_return fail(std::move(answer.error()));
    DataAnswer out{std::move(*answer), std::nullopt};
    if (!binary) co_return out;
    auto data = desktop::take_data_field(out.answer);
    if (!data) co_return fail(std::move(data.error()));
    out.data = std::move(*data);
    co_return out;
}

}  // namespace velmora::session
