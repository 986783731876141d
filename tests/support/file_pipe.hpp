#pragma once
// The Viewer's file requests carried to a real file area in this process the
// way a session carries them: each command is written as JSON (or as a binary
// file frame with its chunk) and read back by the session's own readers, the
// area answers on its one file thread in sending order, and the "fileResult"
// reply (or the Host's binary file frame) goes back through the session's
// writers and the client's reply reader. A script may answer "busy" in the
// area's place and delay single answers, which reorders them. The area runs
// inline by default (answers in a fixed order for tests), or on a file thread
// of its own beside the Viewer's runtime, as a Host runs it; or another answerer
// (a Host's desktop side, such as a worker process) answers on the Viewer's
// runtime, as many at once as the Viewer sends.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/channel.hpp"
#include "engine/files/client/transfer.hpp"
#include "engine/files/storage/file_area.hpp"
#include "engine/json/json.hpp"
#include "engine/session/host_messages.hpp"
#include "engine/session/packets.hpp"

namespace velmora::test {

namespace client = velmora::files::client;

class FilePipe {
public:
    using Answerer = std::function<client::asio::awaitable<Result<session::DataAnswer>>(session::Command)>;

    explicit FilePipe(files::storage::FileArea& area, bool file_thread = false) : area_(&area) {
        if (file_thread) thread_ = std::thread([this] { serve(); });
    }
    explicit FilePipe(Answerer answerer) : answerer_(std::move(answerer)) {}
    FilePipe(const FilePipe&) = delete;
    FilePipe& operator=(const FilePipe&) = delete;
    ~FilePipe() {
        if (!thread_.joinable()) return;
        {
            const std::lock_guard guard(lock_);
            stopping_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    // Whether the n-th command (from 0) of this type is refused as busy.
    std::function<bool(const std::string& type, int n)> busy;
    // How long the n-th answer of this type takes.
    std::function<std::chrono::milliseconds(const std::string& type, int n)> delay;
    // The commands as the Host read them, in order, and every answer's JSON.
    std::vector<json::Value> sent;

    int count(const std::string& type) const { return counts_.contains(type) ? counts_.at(type) : 0; }

    client::RequestFunction request() {
        return [this](json::Object command, std::optional<client::Bytes> raw) -> client::asio::awaitable<client::Reply> {
            const std::string type = *command.at("type").as_string();
            const int n = counts_[type]++;
            session::Packet reply;
            if (answerer_) {
                const std::string id = std::to_string(++requests_);
                Result<session::Command> parsed = read_back(command, raw, id);
                if (!parsed) {
                    reply = error_packet(id, parsed.error().message());
                } else {
                    const auto executor = co_await client::asio::this_coro::executor;
                    if (!queue_) start_answering(executor);
                    desktop::OneShot<Result<session::DataAnswer>> answer(executor);
                    if (queue_->try_send(Asked{std::move(*parsed), answer.sender()}) != async::Offer::queued) {
                        reply = error_packet(id, "the answerer's queue is full");
                    } else {
                        std::optional<Result<session::DataAnswer>> got = co_await answer.wait();
                        reply = got ? reply_packet(id, std::move(*got)) : error_packet(id, "The answerer stopped");
                    }
                }
            } else if (thread_.joinable()) {
                const auto executor = co_await client::asio::this_coro::executor;
                desktop::OneShot<session::Packet> answer(executor);
                {
                    const std::lock_guard guard(lock_);
                    work_.push_back([this, command = std::move(command), raw = std::move(raw), type, n,
                                     sender = std::make_shared<desktop::OneShot<session::Packet>::Sender>(
                                         answer.sender())]() mutable {
                        sender->send(carry(std::move(command), std::move(raw), type, n));
                    });
                }
                wake_.notify_one();
                std::optional<session::Packet> got = co_await answer.wait();
                if (!got) co_return client::Reply(std::unexpected(client::ReplyError::of("The file thread stopped")));
                reply = std::move(*got);
            } else {
                reply = carry(std::move(command), std::move(raw), type, n);
            }
            const auto wait = delay ? delay(type, n) : std::chrono::milliseconds(0);
            if (wait.count() > 0) co_await client::pause(wait);
            // The Viewer's side reads the Host's packet.
            co_return client::reply_result(packet_json(reply));
        };
    }

private:
    static session::Packet error_packet(const std::string& id, std::string text) {
        return session::file_error_message(id, Result<json::Value>(fail(std::move(text)))).value();
    }
    static json::Value packet_json(const session::Packet& packet) {
        if (packet.at(0) == session::kFileFramePacket) return session::parse_host_file_frame(packet).value();
        const std::string_view text(reinterpret_cast<const char*>(packet.data() + 1), packet.size() - 1);
        return json::read<json::Value>(text).value();
    }

    // The command as the session's readers take it from the Viewer's JSON or file frame.
    Result<session::Command> read_back(json::Object& command, const std::optional<client::Bytes>& raw,
                                       const std::string& id) {
        command["requestId"] = id;
        const std::string header = json::to_text(json::Value(command));
        Result<session::Command> parsed = fail("unread");
        if (raw) {
            const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(header.data()), header.size());
            Result<session::Packet> frame = session::file_frame_packet(bytes, *raw);
            if (!frame) return fail(frame.error().message());
            parsed = session::parse_file_frame(*frame);
        } else {
            parsed = session::parse_command(header);
        }
        if (!parsed) return fail("refused by the session's reader: " + parsed.error().message());
        sent.emplace_back(command);
        return parsed;
    }
    // The Host's answer as the session's writers send it.
    static session::Packet reply_packet(const std::string& id, Result<session::DataAnswer> result) {
        if (result && result->data) {
            // The Host sends the chunk's bytes raw in a file frame beside the rest of the answer.
            const std::string text = json::to_text(
                json::object({{"type", "fileResult"}, {"requestId", id}, {"value", std::move(result->answer)}}));
            const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
            return session::file_frame_packet(bytes, *result->data).value();
        }
        if (!result) return session::file_error_message(id, fail(std::move(result.error()))).value();
        return session::file_error_message(id, std::move(result->answer)).value();
    }

    // The Host's side: the command read by the session's readers, answered by the area.
    session::Packet carry(json::Object command, std::optional<client::Bytes> raw, const std::string& type, int n) {
        const std::string id = std::to_string(++requests_);
        Result<session::Command> parsed = read_back(command, raw, id);
        if (!parsed) return error_packet(id, parsed.error().message());
        if (busy && busy(type, n)) return session::refused_reply(*parsed, session::Refusal::busy).value();
        return reply_packet(id, area_->answer(std::move(*parsed)));
    }

    // The answerer's task: requests answered one at a time in the order they came.
    struct Asked {
        session::Command command;
        desktop::OneShot<Result<session::DataAnswer>>::Sender reply;
    };
    void start_answering(const client::asio::any_io_executor& executor) {
        auto [queue, asked] = async::channel<Asked>(64);
        queue_.emplace(std::move(queue));
        client::asio::co_spawn(
            executor,
            [](Answerer answerer, async::Receiver<Asked> asked) -> client::asio::awaitable<void> {
                while (std::optional<Asked> next = co_await asked.receive()) {
                    auto answering = answerer(std::move(next->command));
                    next->reply.send(co_await std::move(answering));
                }
            }(answerer_, std::move(asked)),
            client::asio::detached);
    }

    // The file thread: requests run one at a time in the order they came.
    void serve() {
        for (;;) {
            std::function<void()> next;
            {
                std::unique_lock guard(lock_);
                wake_.wait(guard, [&] { return stopping_ || !work_.empty(); });
                if (work_.empty()) return;
                next = std::move(work_.front());
                work_.pop_front();
            }
            next();
        }
    }

    files::storage::FileArea* area_ = nullptr;
    Answerer answerer_;
    std::optional<async::Sender<Asked>> queue_;
    std::map<std::string, int> counts_;
    int requests_ = 0;
    std::mutex lock_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> work_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace velmora::test
