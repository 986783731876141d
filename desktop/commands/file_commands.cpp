#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 mistakes Asio's coroutine frame deallocation for a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "desktop/commands/file_commands.hpp"

#include "desktop/transfers/file_requests.hpp"
#include "desktop/windows/routing.hpp"
#include "engine/core/channel.hpp"
#include "engine/files/file_names.hpp"

namespace velmora::desktop {

namespace asio = boost::asio;
using platform::dialogs::DialogRequest;

namespace {

json::Value text_or_null(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

// The window check, then the session's access in the asked direction.
Result<transfers::FileAccess> checked(FileCommandServices& s, const std::string& window, const std::string& id,
                                      const std::optional<std::string>& path, std::uint32_t bits) {
    if (auto shown = popout::check_session_window(*s.transfers.runtime, window, id); !shown)
        return fail(std::move(shown.error()));
    return transfers::check_file_access(*s.transfers.runtime, id, path, bits);
}

asio::awaitable<std::optional<std::string>> ask(FileCommandServices& s, DialogRequest request) {
    return ask_dialog(s.dialogs, std::move(request));
}

Reply host_answer(files::client::Reply answer) {
    if (!answer) return Reply::fail(answer.error().error.message());
    return Reply::ok(std::move(*answer));
}

// Transfers answer with the whole chain of their failure.
Reply transfer_answer(Result<json::Value> done) {
    if (!done) return Reply::fail(done.error().chain());
    return Reply::ok(std::move(*done));
}

asio::awaitable<Reply> list_files(FileCommandServices& s, Args a, std::string window) {
    const std::string id = a.text("id");
    const auto path = a.optional_text("path");
    const auto after = a.optional_text("after");
    auto access = checked(s, window, id, path, transfers::kReadFiles);
    if (!access) co_return Reply::fail(access.error().message());
    if (after && !access->file_browser) co_return Reply::fail("Update the remote app for paginated files");
    json::Object command =
        json::object({{"type", "fileList"}, {"path", text_or_null(path)}, {"after", text_or_null(after)}});
    auto asking = transfers::file_request(*s.transfers.runtime, id, std::move(command));
    co_return host_answer(co_await std::move(asking));
}

asio::awaitable<Reply> create_remote_directory(FileCommandServices& s, Args a, std::string window) {
    const std::string id = a.text("id");
    const auto path = a.optional_text("path");
    auto access = checked(s, window, id, path, transfers::kWriteFiles);
    if (!access) co_return Reply::fail(access.error().message());
    if (!access->file_browser) co_return Reply::fail("Update the remote app to create folders");
    // The Host judges the name.
    json::Object command =
        json::object({{"type", "fileMkdir"}, {"path", text_or_null(path)}, {"name", a.text("name")}});
    auto asking = transfers::file_request(*s.transfers.runtime, id, std::move(command));
    co_return host_answer(co_await std::move(asking));
}

asio::awaitable<Reply> upload_file(FileCommandServices& s, Args a, std::string window) {
    const std::string id = a.text("id");
    const auto path = a.optional_text("path");
    auto access = checked(s, window, id, path, transfers::kWriteFiles);
    if (!access) co_return Reply::fail(access.error().message());
    auto asking = ask(s, DialogRequest{DialogRequest::Kind::open_file, std::string(kUploadTitle)});
    std::optional<std::string> source = co_await std::move(asking);
    if (!source) co_return Reply::fail("No file selected");
    auto sending = transfers::upload_file_checked(s.transfers, path, std::nullopt, id, *source);
    co_return transfer_answer(co_await std::move(sending));
}

asio::awaitable<Reply> download_file(FileCommandServices& s, Args a, std::string window) {
    const std::string id = a.text("id");
    const std::string name = a.text("name");
    const auto path = a.optional_text("path");
    auto access = checked(s, window, id, path, transfers::kReadFiles);
    if (!access) co_return Reply::fail(access.error().message());
    if (!files::storage::is_valid_file_name(name)) co_return Reply::fail("Invalid file name");
    auto asking = ask(s, DialogRequest{DialogRequest::Kind::save_file, std::string(kDownloadTitle), name});
    std::optional<std::string> destination = co_await std::move(asking);
    if (!destination) co_return Reply::fail("No destination selected");
    auto fetching = transfers::download_file_verified(s.transfers, std::nullopt, id, path, name, *destination);
    co_return transfer_answer(co_await std::move(fetching));
}

asio::awaitable<Reply> upload_dropped_files(FileCommandServices& s, Args a, std::string window) {
    const std::string id = a.text("id");
    const auto path = a.optional_text("path");
    auto access = checked(s, window, id, path, transfers::kWriteFiles);
    if (!access) co_return Reply::fail(access.error().message());
    if (s.dropped == nullptr) co_return Reply::fail(std::string(kDropAgain));
    auto paths = approved_drop(*s.dropped, window, a.text("token"), s.now());
    if (!paths) co_return Reply::fail(paths.error().message());
    json::Array sent;
    for (const auto& source : *paths) {
        auto sending = transfers::upload_file_checked(s.transfers, path, std::nullopt, id, source.native());
        Result<json::Value> done = co_await std::move(sending);
        if (!done)
            co_return Reply::fail(std::to_string(sent.size()) + " file(s) sent before this error: " +
                                  done.error().chain());
        sent.push_back(std::move(*done));
    }
    co_return Reply::ok(json::object({{"files", json::Value(std::move(sent))}}));
}

}  // namespace

asio::awaitable<std::optional<std::string>> ask_dialog(std::shared_ptr<platform::dialogs::FileDialogs> dialogs,
                                                       DialogRequest request) {
    if (!dialogs) co_return std::nullopt;
    auto [answer, answered] = async::channel<std::optional<std::string>>(1);
    dialogs->show(std::move(request), [answer = std::move(answer)](std::optional<std::string> chosen) mutable {
        (void)answer.try_send(std::move(chosen));
        answer.reset();
    });
    auto waiting = answered.receive();
    std::optional<std::optional<std::string>> got = co_await std::move(waiting);
    co_return got ? std::move(*got) : std::nullopt;
}

void install_file_commands(Dispatcher& d, FileCommandServices& s) {
    d.set_async_handler(Command::list_files, [&s](Args a, std::string w) { return list_files(s, std::move(a), std::move(w)); });
    d.set_async_handler(Command::create_remote_directory, [&s](Args a, std::string w) {
        return create_remote_directory(s, std::move(a), std::move(w));
    });
    d.set_async_handler(Command::upload_file, [&s](Args a, std::string w) { return upload_file(s, std::move(a), std::move(w)); });
    d.set_async_handler(Command::download_file, [&s](Args a, std::string w) {
        return download_file(s, std::move(a), std::move(w));
    });
    d.set_async_handler(Command::upload_dropped_files, [&s](Args a, std::string w) {
        return upload_dropped_files(s, std::move(a), std::move(w));
    });
    d.set_handler(Command::cancel_file_transfer, [&s](Args& a, const std::string& window) {
        const std::string& id = a.text("id");
        if (auto shown = popout::check_session_window(*s.transfers.runtime, window, id); !shown)
            return Reply::fail(shown.error().message());
        if (auto cancelled = transfers::cancel_transfer(id, a.text("transfer")); !cancelled)
            return Reply::fail(cancelled.error().message());
        return Reply::ok();
    });
}

}  // namespace velmora::desktop
