#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 mistakes Asio's coroutine frame deallocation for a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "desktop/commands/clipboard_transfer_commands.hpp"

#include "desktop/clipboard_transfer/formats.hpp"
#include "desktop/clipboard_transfer/receive.hpp"
#include "desktop/clipboard_transfer/request_ids.hpp"
#include "desktop/clipboard_transfer/send.hpp"

namespace velmora::desktop {

namespace asio = boost::asio;
namespace ct = clipboard_transfer;

namespace {

Reply answer(Result<json::Value> done) {
    if (!done) return Reply::fail(done.error().message());
    return Reply::ok(std::move(*done));
}

json::Value json_or_null(const Args& a, std::string_view key) { return a.has(key) ? a.json(key) : json::Value(nullptr); }

}  // namespace

void install_clipboard_transfer_commands(Dispatcher& d, ct::ClipboardServices& s) {
    d.set_handler(Command::next_paste_request,
                  [](Args&, const std::string&) { return Reply::ok(static_cast<std::uint64_t>(ct::next_paste_request())); });
    d.set_handler(Command::cancel_local_clipboard, [](Args& a, const std::string&) {
        ct::cancel_request(a.number("request"));
        return Reply::ok();
    });
    d.set_handler(Command::local_clipboard_sequence, [&s](Args&, const std::string&) {
        // The number is read without the clipboard's turn: this command answers at once, and the
        // number is kept apart from the clipboard's contents.
        if (!s.clipboard) return Reply::fail(std::string(ct::kNoClipboard));
        Result<clipboard::ClipboardBackend*> cb = s.clipboard();
        if (!cb) return Reply::fail(cb.error().message());
        return Reply::ok(static_cast<std::uint64_t>((*cb)->sequence_number()));
    });
    d.set_handler(Command::local_clipboard_kind, [&s](Args&, const std::string&) { return answer(ct::local_clipboard_kind(s)); });
    d.set_async_handler(Command::send_local_clipboard, [&s](Args a, std::string w) -> asio::awaitable<Reply> {
        auto sending = ct::send_clipboard_to_remote(s, std::move(w), a.text("id"), a.optional_number("request"),
                                                    a.optional_number("sequence"));
        co_return answer(co_await std::move(sending));
    });
    d.set_async_handler(Command::receive_remote_clipboard, [&s](Args a, std::string w) -> asio::awaitable<Reply> {
        auto taking = ct::receive_clipboard_from_remote(s, std::move(w), a.text("id"), json_or_null(a, "image"),
                                                        json_or_null(a, "files"), json_or_null(a, "folders"));
        co_return answer(co_await std::move(taking));
    });
    d.set_async_handler(Command::send_local_formats, [&s](Args a, std::string w) -> asio::awaitable<Reply> {
        auto sending = ct::send_local_formats(s, std::move(w), a.text("id"), a.optional_number("request"));
        co_return answer(co_await std::move(sending));
    });
    d.set_async_handler(Command::receive_remote_formats, [&s](Args a, std::string w) -> asio::awaitable<Reply> {
        auto taking = ct::receive_remote_formats(s, std::move(w), a.text("id"), a.text("name"));
        co_return answer(co_await std::move(taking));
    });
}

}  // namespace velmora::desktop
