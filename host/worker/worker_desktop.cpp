/*
 * Refuses a Manage command before the wrapped desktop sees it, unless user_manage_ is set; passes
 * on every other command.
 */
#include "host/worker/worker_desktop.hpp"

namespace velmora::worker {

boost::asio::awaitable<Result<json::Value>> WorkerDesktop::request(session::Command command, std::uint64_t screen) {
    if (std::holds_alternative<session::Command::Manage>(command.variant()) && !user_manage_)
        co_return fail(std::string(kManageUnavailable));
    co_return co_await desktop_->request(std::move(command), screen);
}

}  // namespace velmora::worker
