/*
 * Answers the offer command in one coroutine that goes from argument checks to a sequence number
 * for the page. The lists are read first, then the window and the clipboard permission are
 * checked, and the entries are parsed before anything reaches the clipboard. The hand-over itself
 * runs on the blocking pool, and the coroutine waits for it without holding up its executor.
 */
#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 mistakes Asio's coroutine frame deallocation for a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "desktop/commands/offer_commands.hpp"

#include <boost/asio/this_coro.hpp>

#include "desktop/clipboard_transfer/checks.hpp"
#include "desktop/clipboard_transfer/remote_paste.hpp"
#include "desktop/windows/routing.hpp"
#include "engine/core/blocking.hpp"
#include "engine/json/parser.hpp"

namespace velmora::desktop {

namespace asio = boost::asio;
namespace ct = clipboard_transfer;

namespace {

// The list under `key`; absent or null counts as empty.
std::expected<json::Array, std::string> offered_list(const Args& a, std::string_view key) {
    if (!a.has(key)) return json::Array{};
    const json::Value& v = a.json(key);
    if (const json::Array* list = v.as_array()) return *list;
    return std::unexpected(
        invalid_args(key, "offer_remote_files", json::invalid_type_text(describe_value(v), "a sequence")));
}

// The arguments and the window label are taken by value, so the coroutine frame owns them across
// the suspension below. The services are only referenced and must outlive the call.
asio::awaitable<Reply> offer_remote_files(FileCommandServices& s, Args a, std::string window) {
    runtime::Runtime& rt = *s.transfers.runtime;
    const std::string id = a.text("id");
    auto files = offered_list(a, "files");
    if (!files) co_return Reply::fail(files.error());
    auto folders = offered_list(a, "folders");
    if (!folders) co_return Reply::fail(folders.error());
    if (auto shown = popout::check_session_window(rt, window, id); !shown) co_return Reply::fail(shown.error().message());
    // The last argument says whether the offer holds folders, which is why both lists are read
    // before this check.
    if (auto allowed = ct::check_file_clipboard(rt, id, ct::kFromRemote, !folders->empty()); !allowed)
        co_return Reply::fail(allowed.error().message());
    // Files and folders share one limit: two files and one folder count as 3, and that sum is also
    // the "count" of the answer. An empty offer and one over the limit get the same refusal.
    const std::size_t offered = files->size() + folders->size();
    if (offered == 0 || offered > ct::kMaxTopLevel) co_return Reply::fail(std::string(ct::kNoFilesToCopy));
    auto entries = ct::parse_offered_entries(*files, *folders);
    if (!entries) co_return Reply::fail(entries.error().message());

    auto source = std::make_shared<ct::RemotePasteSource>(co_await asio::this_coro::executor, s.transfers, id,
                                                          std::move(*entries));
    auto handing = async::spawn_blocking(s.transfers.blocking, [source, id]() mutable {
        return ct::offer_on_clipboard_thread(std::move(source), id);
    });
    auto joining = handing.join();
    auto joined = co_await std::move(joining);
    // There are two layers of failure: the outer result is that of the pool job, the inner one is
    // what the offer itself returned.
    if (!joined) co_return Reply::fail(joined.error().text);
    if (!*joined) co_return Reply::fail(joined->error().message());
    co_return Reply::ok(json::object({{"sequence", json::Value(**joined)},
                                      {"count", json::Value(static_cast<std::uint64_t>(offered))}}));
}

}  // namespace

void install_offer_commands(Dispatcher& d, FileCommandServices& s) {
    d.set_async_handler(Command::offer_remote_files, [&s](Args a, std::string w) {
        return offer_remote_files(s, std::move(a), std::move(w));
    });
}

}  // namespace velmora::desktop
