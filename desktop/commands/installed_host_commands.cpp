#if defined(__GNUC__) && !defined(__clang__)
// g++ 12 mistakes Asio's coroutine frame deallocation for a mismatched delete.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include "desktop/commands/installed_host_commands.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop/commands/file_commands.hpp"
#include "desktop/runtime/host_requests.hpp"
#include "engine/core/secret.hpp"
#include "engine/json/pretty.hpp"
#include "engine/json/writer.hpp"
#include "engine/transport/origin.hpp"

namespace velmora::desktop {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using platform::dialogs::DialogRequest;

namespace {

constexpr std::string_view kEnrollmentFileName = "Velmora-enrollment.json";

// Text is kept in memory that is wiped when it goes: the enrolment token is a reusable secret.
struct WipedText {
    std::string text;
    WipedText() = default;
    explicit WipedText(std::string t) : text(std::move(t)) {}
    WipedText(WipedText&& other) noexcept : text(std::move(other.text)) { other.text.clear(); }
    WipedText& operator=(WipedText&&) = delete;
    ~WipedText() { secure_wipe(text.data(), text.size()); }
};

Reply answered(Result<json::Value> r) { return r ? Reply::ok(std::move(*r)) : Reply::fail(r.error().message()); }

bool installed_host_mode(const InstalledHostServices& s) {
    return s.launch_mode() == runtime::LaunchMode::installed_host;
}

// Why the Host did not answer, for the person: a status pipe that nobody serves is the installed
// Host's service removed, or stopped; anything else as it is.
std::string unanswered_text(const InstalledHostServices& s, bool embedded, const Error& error) {
    if (error.code() == ENOENT && !embedded && s.host_service_registered) {
        if (auto registered = s.host_service_registered())
            return std::string(*registered ? kHostNotRunning : kHostNotInstalled);
    }
    return error.message();
}

// The exchange and the reading of its "status".
asio::awaitable<Reply> relay(InstalledHostServices& s, status::Action action) {
    // Named first: g++ 12 mishandles temporaries handed to a coroutine inside a co_await.
    status::ClientSetup setup = s.status_pipe();
    const bool embedded = setup.embedded;
    auto sending = status::send_action(std::move(action), std::move(setup));
    Result<json::Value> reply = co_await std::move(sending);
    if (!reply) co_return Reply::fail(unanswered_text(s, embedded, reply.error()));
    co_return answered(host_reply_member(*reply, "status"));
}

asio::awaitable<Reply> installed_host_action(InstalledHostServices& s, Args a) {
    if (!installed_host_mode(s)) co_return Reply::fail(std::string(kInstalledHostRequired));
    auto request = installed_host_request(a.text("action"), a.optional_text("sessionId"));
    if (!request) co_return Reply::fail(request.error().message());
    status::Action chosen = std::move(*request);
    auto relaying = relay(s, std::move(chosen));
    Reply reply = co_await std::move(relaying);
    co_return reply;
}

asio::awaitable<Reply> installed_host_pc_password(InstalledHostServices& s, Args a) {
    std::optional<std::string> phrase = a.optional_text("phrase");
    if (a.has("phrase")) secure_wipe(a.text_mut("phrase").data(), a.text("phrase").size());
    if (!installed_host_mode(s)) {
        if (phrase) secure_wipe(phrase->data(), phrase->size());
        co_return Reply::fail(std::string(kInstalledHostRequired));
    }
    // The Host judges the phrase; the client wipes its copy once written.
    status::Action request = status::SetPcPassword{std::move(phrase)};
    auto relaying = relay(s, std::move(request));
    Reply reply = co_await std::move(relaying);
    co_return reply;
}

}  // namespace

Result<fs::path> running_program() {
    std::error_code ec;
    auto path = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail(Error::platform(ec.message(), ec.value()));
    return path;
}

namespace {

Reply installed_host_elevate(InstalledHostServices& s) {
    if (!installed_host_mode(s)) return Reply::fail(std::string(kInstalledHostRequired));
    auto program = s.own_program();
    if (!program) return Reply::fail(program.error().message());
    // The elevated copy starts as a plain status window: the switches of this one stay behind.
    if (auto started = s.start_elevated(*program, "--installed-host"); !started)
        return Reply::fail(std::string(kElevationCancelled));
    s.exit(0);
    return Reply::ok();
}

asio::awaitable<Reply> save_enrollment_file(InstalledHostServices& s, Args a) {
    if (s.launch_mode() != runtime::LaunchMode::viewer) co_return Reply::fail("Technician Viewer required");
    auto checked = enrollment_file_text(a.json("enrollment"));
    if (!checked) co_return Reply::fail(checked.error().message());
    auto text = std::make_shared<WipedText>(std::move(*checked));
    DialogRequest dialog;
    dialog.kind = DialogRequest::Kind::save_file;
    auto asking = ask_dialog(s.dialogs, add_enrollment_filter(set_enrollment_file_name(std::move(dialog))));
    std::optional<std::string> chosen = co_await std::move(asking);
    if (!chosen) co_return Reply::fail(std::string(kSaveCancelled));
    // The job owns what it writes: nothing of this frame is borrowed.
    auto writing = async::spawn_blocking(
        s.blocking, [path = fs::path(*chosen), text]() -> Status { return write_enrollment_file(path, text->text); });
    auto written = co_await writing.join();
    if (!written) co_return Reply::fail(written.error().text);
    if (!*written) co_return Reply::fail(written->error().message());
    co_return Reply::ok();
}

Reply download_available(InstalledHostServices& s, const std::string& file) {
    const std::string server = *s.runtime->server_url.lock();
    auto url = runtime::download_url(server, file);
    if (!url) return Reply::fail(url.error().message());
    auto origin = transport::parse_server_origin(server);
    if (!origin) return Reply::fail(origin.error().message());
    runtime::ApiRequest request;
    request.method = "HEAD";
    request.url = *url;
    request.target = url->substr(origin->origin().size());
    if (!s.api) return Reply::ok(false);
    auto reply = s.api(request);
    // No answer at all means not offered, not a failure of the question.
    if (!reply) return Reply::ok(false);
    return Reply::ok(download_offered(reply->status, reply->content_type));
}

}  // namespace

Result<status::Action> installed_host_request(std::string_view action, const std::optional<std::string>& session_id) {
    if (action == "endSession") {
        if (!session_id) return fail(std::string(kMissingSupportSession));
        return status::Action(status::EndSession{*session_id});
    }
    // The pipe's own reader judges the name, so its refusals name the requests as it knows them.
    std::string quoted;
    json::append_quoted(quoted, action);
    auto request = status::read_action(quoted);
    if (!request) return fail(std::move(request.error()));
    return std::move(*request);
}

Result<json::Value> host_reply_member(const json::Value& reply, std::string_view member) {
    if (const json::Value* error = reply.find("error"); error != nullptr && error->is_string())
        return fail(*error->as_string());
    if (const json::Value* value = reply.find(member)) return *value;
    return json::Value(nullptr);
}

Result<std::string> enrollment_file_text(const json::Value& enrollment) {
    // A text past the limit is refused without being made whole.
    std::optional<std::string> pretty = json::to_pretty_text(enrollment, kMaxEnrollmentText);
    WipedText text(pretty ? std::move(*pretty) : std::string());
    if (pretty) secure_wipe(pretty->data(), pretty->size());
    const json::Value* token = enrollment.find("token");
    const json::Value* pellwin = enrollment.find("pellwin");
    const bool valid = pretty.has_value() && token != nullptr && token->is_string() &&
                       token->as_string()->size() == kEnrollmentTokenBytes && pellwin != nullptr &&
                       pellwin->as_bool() != nullptr && !*pellwin->as_bool();
    if (!valid) return fail(std::string(kInvalidEnrollmentFile));
    return std::move(text.text);
}

DialogRequest set_enrollment_file_name(DialogRequest dialog) {
    dialog.proposed_name = std::string(kEnrollmentFileName);
    return dialog;
}

DialogRequest add_enrollment_filter(DialogRequest dialog) {
    dialog.filters.push_back(platform::dialogs::FileFilter{"Host enrollment", {"json"}});
    return dialog;
}

Status write_enrollment_file(const fs::path& path, std::string_view text) {
    // Created owner-only: the file carries a token that enrols any number of PCs.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return fail(Error::platform(std::strerror(errno), errno));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // A file that was there keeps its mode through O_TRUNC: it is narrowed too.
    if (::fchmod(fd, 0600) != 0) return fail(Error::platform(std::strerror(errno), errno));
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(Error::platform(std::strerror(errno), errno));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

bool download_offered(unsigned status, const std::optional<std::string>& content_type) {
    if (status < 200 || status > 299) return false;
    if (!content_type) return true;
    const std::string& type = *content_type;
    // A value beyond visible ASCII and tab is no type at all, so it is not a page either.
    for (unsigned char c : type)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return true;
    constexpr std::string_view kPage = "text/html";
    if (type.size() < kPage.size()) return true;
    for (std::size_t i = 0; i < kPage.size(); ++i) {
        char c = type[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != kPage[i]) return true;
    }
    return false;
}

Result<json::Value> ask_installed_host(status::Action action, status::ClientSetup setup) {
    asio::io_context io;
    std::optional<Result<json::Value>> out;
    asio::co_spawn(
        io,
        [](status::Action a, status::ClientSetup c, std::optional<Result<json::Value>>* into) -> asio::awaitable<void> {
            auto sending = status::send_action(std::move(a), std::move(c));
            *into = co_await std::move(sending);
        }(std::move(action), std::move(setup), &out),
        asio::detached);
    io.run();
    if (!out) return fail("The status pipe exchange ended without a reply");
    return std::move(*out);
}

void install_installed_host_commands(Dispatcher& d, InstalledHostServices& s) {
    d.set_async_handler(Command::installed_host_action,
                        [&s](Args a, std::string) { return installed_host_action(s, std::move(a)); });
    d.set_async_handler(Command::installed_host_pc_password,
                        [&s](Args a, std::string) { return installed_host_pc_password(s, std::move(a)); });
    // The elevation prompt is waited for off the runtime.
    d.set_handler(Command::installed_host_elevate, [&s](Args&, const std::string&) { return installed_host_elevate(s); });
    d.set_async_handler(Command::save_enrollment_file,
                        [&s](Args a, std::string) { return save_enrollment_file(s, std::move(a)); });
    d.set_handler(Command::download_available,
                  [&s](Args& a, const std::string&) { return download_available(s, a.text("file")); });
}

}  // namespace velmora::desktop
