#include "desktop/transfers/file_requests.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <variant>

#include "desktop/session/host_events.hpp"
#include "desktop/windows/routing.hpp"
#include "engine/core/hex.hpp"
#include "engine/crypto/sha256.hpp"
#include "engine/json/json.hpp"
#include "engine/session/packets.hpp"
#include "engine/transport/keys.hpp"

namespace velmora::desktop::transfers {

namespace asio = boost::asio;
using namespace asio::experimental::awaitable_operators;
using files::client::Reply;
using files::client::ReplyError;

namespace {

Reply failed(std::string_view text) { return std::unexpected(ReplyError::of(std::string(text))); }
Reply failed(Error error) { return std::unexpected(ReplyError{std::move(error), std::nullopt}); }

// Removes the request's slot whatever became of it: a later answer finds none and is dropped.
struct SlotRemoval {
    runtime::Runtime& rt;
    std::string key;
    ~SlotRemoval() { rt.file_replies.lock()->erase(key); }
};

}  // namespace

Result<FileAccess> check_file_access(runtime::Runtime& rt, const std::string& session_id,
                                     const std::optional<std::string>& folder, std::uint32_t required) {
    auto controls = rt.session_controls.lock();
    auto control = controls->find(session_id);
    if (!control) return std::unexpected(popout::session_has_ended());
    if ((control->current_permissions & required) != required) return fail(std::string(kNotGranted));
    if (folder && !control->file_browser) return fail(std::string(kNoBrowser));
    return FileAccess{control->host_identity, control->file_transfer, control->file_browser};
}

Result<std::string> fresh_key_id() {
    auto pair = transport::generate_static_keypair();
    if (!pair) return fail(pair.error());
    pair->private_key = SecretBytes();
    return hex::encode(crypto::sha256(pair->public_key));
}

asio::awaitable<Reply> file_request(runtime::Runtime& rt, std::string session_id, json::Object command,
                                    std::optional<std::vector<std::uint8_t>> raw) {
    auto id = fresh_key_id();
    if (!id) co_return failed(std::move(id.error()));
    command["requestId"] = *id;
    auto parsed = session::parse_command(json::to_text(json::Value(std::move(command))));
    if (!parsed) co_return failed(std::move(parsed.error()));
    if (raw) {
        parsed = session::attach_file_write_data(std::move(*parsed), std::move(*raw));
        if (!parsed) co_return failed(std::move(parsed.error()));
    }

    async::Sender<session::Command> commands;
    std::optional<async::CancellationToken> ended;
    {
        auto control = rt.session_controls.lock()->find(session_id);
        if (!control) co_return failed(popout::session_has_ended());
        commands = control->commands;
        ended = control->cancel;
    }
    auto [slot, reply] = async::channel<json::Value>(1);
    SlotRemoval removal{rt, session_id + ":" + *id};
    // The slot is in before the command leaves, so an early answer is kept.
    rt.file_replies.lock()->insert_or_assign(removal.key, std::move(slot));

    auto sending = commands.send(std::move(*parsed));
    if (!co_await std::move(sending)) co_return failed(kChannelClosed);

    asio::steady_timer limit(co_await asio::this_coro::executor, rt.file_reply_limit);
    boost::system::error_code ignored;
    auto answering = reply.receive();
    auto ending = ended->wait();
    auto timing = limit.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    auto outcome = co_await (std::move(answering) || std::move(ending) || std::move(timing));
    if (outcome.index() == 1) co_return failed(kSessionEndedWaiting);
    if (outcome.index() == 2) co_return failed(kDeadline);
    std::optional<json::Value> answer = std::move(std::get<0>(outcome));
    if (!answer) co_return failed(kChannelClosed);
    co_return files::client::reply_result(std::move(*answer));
}

files::client::RequestFunction session_requester(runtime::Runtime& rt, std::string session_id) {
    return [&rt, session_id = std::move(session_id)](json::Object command,
                                                     std::optional<files::client::Bytes> raw) -> asio::awaitable<Reply> {
        return file_request(rt, session_id, std::move(command), std::move(raw));
    };
}

void deliver_file_reply(runtime::Runtime& rt, std::string_view session_id, json::Value file_result) {
    const std::string key = host_events::file_reply_key(session_id, file_result);
    async::Sender<json::Value> slot;
    {
        auto replies = rt.file_replies.lock();
        auto it = replies->find(key);
        if (it == replies->end()) return;
        slot = std::move(it->second);
        replies->erase(it);
    }
    (void)slot.try_send(std::move(file_result));
}

asio::awaitable<Result<json::Value>> list_remote_folder(runtime::Runtime& rt, std::string session_id, std::string path,
                                                        std::optional<std::string> after) {
    if (auto access = check_file_access(rt, session_id, path, kReadFiles); !access)
        co_return fail(std::move(access.error()));
    json::Object command = json::object(
        {{"type", "fileList"}, {"path", path}, {"after", after ? json::Value(*after) : json::Value(nullptr)}});
    auto asking = file_request(rt, session_id, std::move(command));
    Reply answer = co_await std::move(asking);
    if (!answer) co_return fail(reply_error(answer.error()));
    co_return std::move(*answer);
}

Result<std::string> read_made_folder(const json::Value& value) {
    const std::string* path = files::client::text_member(value, "path");
    if (path == nullptr) return fail("The remote PC did not say where it made the folder");
    return *path;
}

asio::awaitable<Result<std::string>> make_remote_folder(runtime::Runtime& rt, std::string session_id,
                                                        std::optional<std::string> path, std::string name) {
    auto access = check_file_access(rt, session_id, path, kWriteFiles);
    if (!access) co_return fail(std::move(access.error()));
    if (!access->file_browser) co_return fail("Update the remote app to copy folders");
    json::Object command = json::object(
        {{"type", "fileMkdir"}, {"path", path ? json::Value(*path) : json::Value(nullptr)}, {"name", name}});
    auto asking = file_request(rt, session_id, std::move(command));
    Reply answer = co_await std::move(asking);
    if (!answer) co_return fail(reply_error(answer.error()));
    co_return read_made_folder(*answer);
}

}  // namespace velmora::desktop::transfers
