#pragma once
// One command through the dispatcher as the page of `window` calls it, waiting for its answer.

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "desktop/commands/invoke.hpp"

namespace velmora::desktop::test {

inline Reply call_and_wait(Dispatcher& dispatcher, std::string command, json::Value args, std::string window = "main",
                           std::chrono::seconds limit = std::chrono::seconds(60)) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answered = promise->get_future();
    auto channel = std::make_shared<AnswerChannel>([promise](Reply r) { promise->set_value(std::move(r)); });
    if (!dispatcher.invoke_handler(Call{std::move(command), std::move(window), std::move(args), channel}))
        return Reply::fail("no such command");
    if (answered.wait_for(limit) != std::future_status::ready) return Reply::fail("no answer");
    return answered.get();
}

}  // namespace velmora::desktop::test
