// The clipboard requests: the Viewers' reads of the PC's clipboard and their
// writes to it. The desktop side does the clipboard work and saves pictures,
// bundles and file lists in the file area; these arms decide what is allowed,
// what is recorded, what is held back and what the requester is told.

#include "engine/audit/event_names.hpp"
#include "engine/session/audit_text.hpp"
#include "engine/session/host/main_loop.hpp"
#include "engine/session/host/requests.hpp"
#include "engine/session/permissions.hpp"

namespace velmora::session::host {

namespace {

constexpr std::uint32_t kWriteWithFiles = kPermissionClipboardWrite | kPermissionFilesWrite;

constexpr std::string_view kTextReadDetail = "Text clipboard: host to viewer";
constexpr std::string_view kTextWriteDetail = "Text clipboard: viewer to host";

Status check_bits(const RequestContext& context, std::uint32_t bits, const HostSession& s) {
    auto granted = context.access.check(bits, *s.clock);
    if (!granted) return fail(std::move(granted.error()));
    return {};
}

// Records one clipboard event, its detail made safe for the log. The detail
// is taken by value: the coroutine outlives the caller's temporaries.
asio::awaitable<Status> record_clipboard(std::string_view event, std::string detail, RequestContext& context,
                                         HostSession& s) {
    auto recording = audit(std::string(event), clean_audit_text(detail), context.audit, s.timeouts.audit_reply);
    Status recorded = co_await std::move(recording);
    co_return recorded;
}

bool has_member(const json::Value& answer, std::string_view member) { return answer.find(member) != nullptr; }

bool has_files(const json::Value& answer) {
    return has_member(answer, "image") || has_member(answer, "files") || has_member(answer, "folders");
}

// The detail of a picture or file-list read: the picture's name, or the
// folders (each with a backslash) and then the files.
std::string picture_or_files_detail(const json::Value& answer) {
    json::Value described(json::Object{});
    if (const json::Value* image = answer.find("image")) {
        described["image"] = *image;
    } else {
        for (std::string_view member : {"files", "folders"})
            if (const json::Value* names = answer.find(member)) described[member] = *names;
        // A list whose every entry was passed over still went out as a list.
        if (collect_names(answer.find("files")).empty() && collect_names(answer.find("folders")).empty())
            return "File clipboard: host to viewer, 0 file(s): ";
    }
    return clipboard_read_audit_text(described, ClipboardReadKind::text);
}

// What is left of an answer for content the PC marked private: whether it
// is private, the sequence and an empty text. `withheld` tells the Viewer
// that something was there.
json::Value private_answer(const json::Value& answer) {
    json::Value kept(json::Object{});
    kept["private"] = true;
    if (const json::Value* sequence = answer.find("sequence")) kept["sequence"] = *sequence;
    const json::Value* text = answer.find("text");
    const bool had_text = text != nullptr && !(text->is_string() && text->as_string()->empty());
    if (had_text || has_files(answer) || has_member(answer, "bundle") || has_member(answer, "skipped") ||
        has_member(answer, "withheld"))
        kept["withheld"] = true;
    kept["text"] = "";
    return kept;
}

// A write as the desktop side answered: the `written` reply, or an error
// that gives the desktop side's reason only where `with_reason` says so.
asio::awaitable<Status> answer_write(const DesktopResult& outcome, Result<Packet> written, bool with_reason,
                                     std::optional<std::uint32_t> number, RequestContext& context, HostSession& s) {
    if (outcome) {
        // Set only now: a write that did not happen must not hide the next real change.
        s.viewer_wrote_clipboard.store(true);
    } else if (with_reason) {
        written = error_message(clipboard_not_changed_text(outcome.error().message()), number);
    } else {
        written = error_message(kClipboardBusy, number);
    }
    auto replying = answer(context, std::move(written));
    Status sent = co_await std::move(replying);
    co_return sent;
}

std::string joined(const std::vector<std::string>& names) {
    std::string out;
    for (const std::string& name : names) {
        if (!out.empty()) out += ", ";
        out += name;
    }
    return out;
}

asio::awaitable<Status> clipboard_read_request(RequestContext& context, HostSession& s) {
    if (Status allowed = check_bits(context, kPermissionClipboardRead, s); !allowed) co_return allowed;
    auto asking = ask(s, Command{Command::ClipboardRead{}});
    DesktopResult got = co_await std::move(asking);
    if (!got) {
        // The desktop side's own text is not shown.
        auto replying = answer(context, error_message(kClipboardReadFailed));
        Status sent = co_await std::move(replying);
        co_return sent;
    }
    if (has_member(*got, "private")) {
        // Nothing of it leaves the PC, so there is no read to record.
        auto replying = answer(context, clipboard_read_message(private_answer(*got), false));
        Status sent = co_await std::move(replying);
        co_return sent;
    }
    const bool files_allowed = has_files(*got) && check_bits(context, kPermissionFilesRead, s).has_value();
    const std::string detail = files_allowed ? picture_or_files_detail(*got) : std::string(kTextReadDetail);
    auto recording = record_clipboard(audit::kClipboardRead, detail, context, s);
    if (Status recorded = co_await std::move(recording); !recorded) co_return recorded;
    auto replying = answer(context, clipboard_read_message(*got, files_allowed));
    Status sent = co_await std::move(replying);
    co_return sent;
}

asio::awaitable<Status> clipboard_formats_request(RequestContext& context, HostSession& s) {
    if (Status allowed = check_bits(context, kPermissionClipboardRead, s); !allowed) co_return allowed;
    if (!s.capabilities.clipboard_formats) co_return fail(std::string(kUnexpectedOperation));
    const bool files_allowed = check_bits(context, kPermissionFilesRead, s).has_value();
    auto asking = ask(s, Command{Command::ClipboardFormats{}});
    DesktopResult got = co_await std::move(asking);
    if (!got) {
        auto replying = answer(context, error_message(kClipboardBusy));
        Status sent = co_await std::move(replying);
        co_return sent;
    }
    json::Value filtered = got->as_object() != nullptr ? std::move(*got) : json::Value(json::Object{});
    if (has_member(filtered, "private")) {
        // Content the PC marked private (a password manager's copy) never
        // leaves it; only that it is private is said, and nothing is recorded.
        filtered = private_answer(filtered);
    } else {
        withhold_clipboard_files(filtered, files_allowed);
        auto recording = record_clipboard(audit::kClipboardRead, clipboard_read_audit_text(filtered), context, s);
        if (Status recorded = co_await std::move(recording); !recorded) co_return recorded;
    }
    if (!has_member(filtered, "text")) filtered["text"] = "";
    auto replying = answer(context, clipboard_formats_message(filtered));
    Status sent = co_await std::move(replying);
    co_return sent;
}

asio::awaitable<Status> clipboard_write_request(const Command::ClipboardWrite& request, RequestContext& context,
                                                HostSession& s) {
    const std::optional<std::uint32_t> number = request.request;
    if (Status allowed = check_bits(context, kPermissionClipboardWrite, s); !allowed) co_return allowed;
    auto recording = record_clipboard(audit::kClipboardWrite, std::string(kTextWriteDetail), context, s);
    if (Status recorded = co_await std::move(recording); !recorded) co_return recorded;
    auto asking = ask(s, Command{Command::ClipboardWrite{request.text, std::nullopt}});
    DesktopResult outcome = co_await std::move(asking);
    auto answering = answer_write(outcome, clipboard_written_message(number, false), false, number, context, s);
    Status sent = co_await std::move(answering);
    co_return sent;
}

// A picture or file list that the Viewer uploaded to the file area goes
// onto the PC's clipboard; `kind` names it in the reply.
asio::awaitable<Status> paste_upload(Command command, std::string detail, std::string_view kind,
                                     std::optional<std::uint32_t> number, RequestContext& context, HostSession& s) {
    if (Status allowed = check_bits(context, kWriteWithFiles, s); !allowed) co_return allowed;
    auto recording = record_clipboard(audit::kClipboardWrite, std::move(detail), context, s);
    if (Status recorded = co_await std::move(recording); !recorded) co_return recorded;
    auto asking = ask(s, std::move(command));
    DesktopResult outcome = co_await std::move(asking);
    auto answering = answer_write(outcome, clipboard_sent_message(kind, number), true, number, context, s);
    Status sent = co_await std::move(answering);
    co_return sent;
}

asio::awaitable<Status> clipboard_image_request(const Command::ClipboardImage& request, RequestContext& context,
                                                HostSession& s) {
    return paste_upload(Command{request}, "Picture clipboard: viewer to host (" + request.name + ")", "image",
                        request.request, context, s);
}

asio::awaitable<Status> clipboard_files_request(const Command::ClipboardFiles& request, RequestContext& context,
                                                HostSession& s) {
    std::string detail = "File clipboard: viewer to host, " + std::to_string(request.names.size()) + " item(s): " +
                         joined(request.names);
    return paste_upload(Command{request}, std::move(detail), "files", request.request, context, s);
}

asio::awaitable<Status> clipboard_bundle_request(const Command::ClipboardBundle& request, RequestContext& context,
                                                 HostSession& s) {
    if (Status allowed = check_bits(context, kWriteWithFiles, s); !allowed) co_return allowed;
    if (!s.capabilities.clipboard_formats) co_return fail(std::string(kUnexpectedOperation));
    const std::string detail =
        "Clipboard (text, formatting, cells or a picture): viewer to host (" + request.name + ")";
    auto recording = record_clipboard(audit::kClipboardWrite, detail, context, s);
    if (Status recorded = co_await std::move(recording); !recorded) co_return recorded;
    auto asking = ask(s, Command{Command::ClipboardBundle{request.name, std::nullopt}});
    DesktopResult outcome = co_await std::move(asking);
    auto answering = answer_write(outcome, clipboard_written_message(request.request, true), true, request.request,
                                  context, s);
    Status sent = co_await std::move(answering);
    co_return sent;
}

}  // namespace

std::optional<asio::awaitable<Status>> clipboard_arm(const Command& command, RequestContext& context,
                                                     HostSession& s) {
    const auto& v = command.variant();
    if (std::holds_alternative<Command::ClipboardRead>(v)) return clipboard_read_request(context, s);
    if (std::holds_alternative<Command::ClipboardFormats>(v)) return clipboard_formats_request(context, s);
    if (const auto* c = std::get_if<Command::ClipboardWrite>(&v)) return clipboard_write_request(*c, context, s);
    if (const auto* c = std::get_if<Command::ClipboardImage>(&v)) return clipboard_image_request(*c, context, s);
    if (const auto* c = std::get_if<Command::ClipboardFiles>(&v)) return clipboard_files_request(*c, context, s);
    if (const auto* c = std::get_if<Command::ClipboardBundle>(&v)) return clipboard_bundle_request(*c, context, s);
    return std::nullopt;
}

}  // namespace velmora::session::host
