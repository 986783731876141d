/*
 * Sends one command to the dispatcher and blocks the calling thread until the reply arrives or the
 * limit passes. The overloads of call_and_wait differ only in the payload form and share
 * call_and_wait_with, which ties the answer channel to a future. A command the dispatcher does not
 * take and an answer that comes too late both return as failed replies, told apart by their text.
 */
#pragma once
// One command through the dispatcher as the page of `window` calls it, waiting for its answer.

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "desktop/commands/invoke.hpp"

namespace velmora::desktop::test {

inline Reply call_and_wait_with(Dispatcher& dispatcher, std::string command, Payload args, std::string window,
                                std::chrono::seconds limit) {
    // Shared with the channel's callback, so an answer that comes after the limit still finds a
    // live promise.
    auto promise = std::make_shared<std::promise<Reply>>();
    auto answered = promise->get_future();
    auto channel = std::make_shared<AnswerChannel>([promise](Reply r) { promise->set_value(std::move(r)); });
    if (!dispatcher.invoke_handler(Call{std::move(command), std::move(window), std::move(args), channel}))
        return Reply::fail("no such command");
    if (answered.wait_for(limit) != std::future_status::ready) return Reply::fail("no answer");
    return answered.get();
}

inline Reply call_and_wait(Dispatcher& dispatcher, std::string command, json::Value args, std::string window = "main",
                           std::chrono::seconds limit = std::chrono::seconds(60)) {
    return call_and_wait_with(dispatcher, std::move(command), std::move(args), std::move(window), limit);
}
// A raw-bytes call, with its body and headers.
inline Reply call_and_wait(Dispatcher& dispatcher, std::string command, RawBody body, std::string window = "main",
                           std::chrono::seconds limit = std::chrono::seconds(60)) {
    return call_and_wait_with(dispatcher, std::move(command), std::move(body), std::move(window), limit);
}

}  // namespace velmora::desktop::test
