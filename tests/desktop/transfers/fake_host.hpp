#pragma once
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
// A session record whose command channel a scripted Host consumes: every command it takes is
// kept as JSON, and the script's answer (if any) comes back as that request's fileResult, the
// way the session task routes one.

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/runtime/runtime.hpp"
#include "desktop/transfers/file_requests.hpp"
#include "engine/json/json.hpp"
#include "engine/session/command.hpp"

namespace velmora::desktop::test {

class FakeHost {
public:
    // The answer to one command (its JSON without "requestId" changes), or nothing to stay silent.
    using Script = std::function<std::optional<json::Value>(const json::Value& command)>;

    FakeHost(runtime::Runtime& rt, std::string session_id, std::uint32_t permissions, bool file_browser)
        : rt_(rt), id_(std::move(session_id)) {
        auto [tx, rx] = async::channel<session::Command>(8);
        control_ = std::make_shared<SessionControl>();
        control_->host_identity = "tenant:host:key";
        control_->commands = std::move(tx);
        control_->current_permissions = permissions;
        control_->file_browser = file_browser;
        rx_ = std::make_shared<async::Receiver<session::Command>>(std::move(rx));
        rt_.session_controls.lock()->insert(id_, control_);
    }

    // Starts taking commands on `executor`.
    void start(const boost::asio::any_io_executor& executor, Script script) {
        boost::asio::co_spawn(
            executor,
            [this, rx = rx_, script = std::move(script)]() -> boost::asio::awaitable<void> {
                for (;;) {
                    auto command = co_await rx->receive();
                    if (!command) co_return;
                    auto text = session::serialize_command(*command);
                    if (!text) continue;
                    auto value = json::read<json::Value>(*text);
                    if (!value) continue;
                    {
                        std::lock_guard lock(mutex_);
                        seen_.push_back(*value);
                    }
                    std::optional<json::Value> answer = script(*value);
                    if (!answer) continue;
                    (*answer)["type"] = "fileResult";
                    if (const json::Value* request = value->find("requestId")) (*answer)["requestId"] = *request;
                    transfers::deliver_file_reply(rt_, id_, std::move(*answer));
                }
            },
            boost::asio::detached);
    }

    std::vector<json::Value> seen() const {
        std::lock_guard lock(mutex_);
        return seen_;
    }
    SessionControl& control() { return *control_; }
    const std::string& id() const { return id_; }

private:
    runtime::Runtime& rt_;
    std::string id_;
    std::shared_ptr<SessionControl> control_;
    std::shared_ptr<async::Receiver<session::Command>> rx_;
    mutable std::mutex mutex_;
    std::vector<json::Value> seen_;
};

inline json::Value value_reply(json::Value value) { return json::object({{"value", std::move(value)}}); }

}  // namespace velmora::desktop::test
