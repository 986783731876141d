/*
 * Turns one decoded request into one block of reply bytes. handle_request passes it to carry_out,
 * which checks the pipe where the request's kind allows it at once and then picks the function for
 * that kind. Each of these checks its input, awaits the desktop and encodes the outcome, with the
 * reply kind in front. Errors travel up as Result values and become bytes only in handle_request.
 */
#include "host/worker/worker_requests.hpp"

#include <utility>

#include "engine/json/value.hpp"
#include "engine/session/packets.hpp"
#include "host/ipc/records.hpp"
#include "host/ipc/reply.hpp"

namespace velmora::ipc {
namespace {

namespace asio = boost::asio;
using Bytes = std::vector<std::uint8_t>;

// One byte for the kind, then the JSON text without a length or terminator: a two-character text
// gives three bytes.
Bytes json_reply(const json::Value& value) {
    const std::string text = json::to_text(value);
    Bytes out;
    out.reserve(1 + text.size());
    out.push_back(static_cast<std::uint8_t>(ReplyKind::Json));
    out.insert(out.end(), text.begin(), text.end());
    return out;
}

// The command as the session's reader reads its own text.
Result<session::Command> read_again(const session::Command& command) {
    auto text = session::serialize_command(command);
    if (!text) return fail(std::move(text.error()));
    return session::parse_command(*text);
}

asio::awaitable<Result<Bytes>> frame(session::HostDesktop& desktop, const request::Frame& r) {
    auto taken = co_await desktop.snapshot(r.screen);
    if (!taken) co_return fail(std::move(taken.error()));
    // No picture is not an error: the reply is the kind byte alone.
    if (!*taken) co_return Bytes{static_cast<std::uint8_t>(ReplyKind::NoFrame)};
    const Bytes& bytes = **taken;
    // An empty picture is refused, as is one over the limit; exactly kMaxCaptureBytes still
    // passes.
    if (bytes.empty() || bytes.size() > kMaxCaptureBytes) co_return fail("Invalid worker frame");
    Bytes out;
    out.reserve(1 + bytes.size());
    out.push_back(static_cast<std::uint8_t>(ReplyKind::Frame));
    out.insert(out.end(), bytes.begin(), bytes.end());
    co_return out;
}

asio::awaitable<Result<Bytes>> capture(session::HostDesktop& desktop, const request::Capture& r) {
    // Checked before the desktop is asked, so a request out of bounds causes no capture.
    if (auto ok = capture::check_request(r.request); !ok) co_return fail(std::move(ok.error()));
    auto outcome = co_await desktop.capture(r.screen, r.request);
    if (!outcome) co_return fail(std::move(outcome.error()));
    co_return capture_reply(*outcome);
}

asio::awaitable<Result<Bytes>> audio(session::HostDesktop& desktop, const request::Audio& r) {
    if (auto ok = check_audio_request(r.request); !ok) co_return fail(std::move(ok.error()));
    auto taken = co_await desktop.take_sound(r.request.wait_ms, r.request.on ? 1 : 0);
    if (!taken) co_return fail(std::move(taken.error()));
    co_return sound_reply(*taken);
}

asio::awaitable<Result<Bytes>> release(session::HostDesktop& desktop) {
    if (auto ok = co_await desktop.release_input(); !ok) co_return fail(std::move(ok.error()));
    // There is nothing to report, but the service still gets a reply for its request.
    co_return json_reply(json::Value());
}

asio::awaitable<Result<Bytes>> command(session::HostDesktop& desktop, const request::Command& r, Channel channel) {
    auto parsed = read_again(r.command);
    if (!parsed) co_return fail(std::move(parsed.error()));
    // The pipe is checked against the command as read again, which is the very one carried out
    // below. It is copied here because the request call moves it.
    if (auto ok = check_channel(Request(request::Command{*parsed, r.screen}), channel); !ok)
        co_return fail(std::move(ok.error()));
    auto answer = co_await desktop.request(std::move(*parsed), r.screen);
    if (!answer) co_return fail(std::move(answer.error()));
    co_return json_reply(*answer);
}

asio::awaitable<Result<Bytes>> file(session::HostDesktop& desktop, const request::File& r, Channel channel) {
    if (channel != Channel::Operations) co_return fail("File operation on wrong IPC channel");
    std::optional<Bytes> raw;
    // The file's bytes are set aside before the command goes through its text form, and attached
    // again once it has been parsed.
    if (const auto* write = std::get_if<session::Command::FileWrite>(&r.command.variant())) raw = write->raw_data;
    auto parsed = read_again(r.command);
    if (!parsed) co_return fail(std::move(parsed.error()));
    if (auto ok = check_channel(Request(request::File{*parsed}), channel); !ok) co_return fail(std::move(ok.error()));
    // Attached only after the channel check, so a refused command never gets that far.
    if (raw) {
        auto attached = session::attach_file_write_data(std::move(*parsed), std::move(*raw));
        if (!attached) co_return fail(std::move(attached.error()));
        parsed = std::move(*attached);
    }
    auto answer = co_await desktop.request_with_data(std::move(*parsed));
    if (!answer) co_return fail(std::move(answer.error()));
    // Without data the answer is a plain JSON reply; with data, the JSON text and the bytes share
    // one FileData packet.
    if (!answer->data) co_return json_reply(answer->answer);
    // Named so that it outlives the view of it passed to binary_packet.
    const std::string text = json::to_text(answer->answer);
    co_return binary_packet(static_cast<std::uint8_t>(ReplyKind::FileData),
                            {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, *answer->data);
}

asio::awaitable<Result<Bytes>> carry_out(session::HostDesktop& desktop, const Request& request, Channel channel) {
    // A command's pipe is checked once it has been read again, a file's step by step.
    if (!std::holds_alternative<request::Command>(request.variant()) &&
        !std::holds_alternative<request::File>(request.variant())) {
        if (auto ok = check_channel(request, channel); !ok) co_return fail(std::move(ok.error()));
    }
    // The numbers follow the order of the alternatives in Request's variant. After a reordering
    // std::get would throw, or a request would be taken for a release; a new alternative would
    // fall into the audio case.
    switch (request.index()) {
        case 0: co_return co_await frame(desktop, std::get<request::Frame>(request.variant()));
        case 1: co_return co_await capture(desktop, std::get<request::Capture>(request.variant()));
        case 2: co_return co_await command(desktop, std::get<request::Command>(request.variant()), channel);
        case 3: co_return co_await release(desktop);
        case 4: co_return co_await file(desktop, std::get<request::File>(request.variant()), channel);
        default: co_return co_await audio(desktop, std::get<request::Audio>(request.variant()));
    }
}

}  // namespace

// The request is held by value in this coroutine's frame, because the functions below keep
// references to it across their awaits. The desktop is only referenced, so the caller must keep it
// alive until the reply is there.
asio::awaitable<std::vector<std::uint8_t>> handle_request(session::HostDesktop& desktop, Request request,
                                                          Channel channel) {
    auto reply = co_await carry_out(desktop, request, channel);
    if (!reply) co_return error_reply(reply.error());
    co_return std::move(*reply);
}

}  // namespace velmora::ipc
