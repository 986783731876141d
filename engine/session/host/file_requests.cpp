// The file requests: browsing the PC's file area, downloads and uploads.
// The file area itself is the PC side's; here each action is checked against
// the requester's permissions and recorded once, before what it opens or
// begins is handed over, and an open or begin whose record fails is undone.

#include "engine/audit/event_names.hpp"
#include "engine/session/audit_text.hpp"
#include "engine/session/host/main_loop.hpp"
#include "engine/session/host/requests.hpp"
#include "engine/session/packets.hpp"
#include "engine/session/permissions.hpp"

namespace velmora::session::host {

namespace {

constexpr std::string_view kUnsupportedFileOperation = "Unsupported file operation";
constexpr std::string_view kReadFromTheMiddle = "Open the file to read it from the middle";
constexpr std::string_view kListedFolderFallback = "transfer folder";

// A successful file request's answer: the PC side's value and, for a binary
// read, the bytes that travel beside it.
struct FileAnswer {
    json::Value value;
    std::optional<Bytes> data;
};
using FileOutcome = Result<FileAnswer>;

FileOutcome failed(const Error& error) { return fail(error); }
FileOutcome failed(std::string_view text) { return fail(std::string(text)); }

// A number of the answer counts only as a non-negative integer.
std::uint64_t number_in(const json::Value& answer, std::string_view key) {
    const json::Value* v = answer.find(key);
    if (v == nullptr) return 0;
    return v->as_u64().value_or(0);
}
std::optional<std::string_view> text_in(const json::Value& answer, std::string_view key) {
    const json::Value* v = answer.find(key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return std::string_view(*v->as_string());
}

template <class Set>
void remember(Set& set, std::string value, std::size_t limit) {
    if (set.size() < limit) set.insert(std::move(value));
}

// One key for a (folder or none, name) pair; the folder's length keeps any
// two pairs apart.
std::string file_read_key(const std::optional<std::string>& path, std::string_view name) {
    std::string key = path ? std::to_string(path->size()) + ":" + *path : std::string("-");
    key += '/';
    key += name;
    return key;
}

class FileRequest {
public:
    FileRequest(RequestContext& context, HostSession& s, FileAuditMemory& memory)
        : context_(context), s_(s), memory_(memory) {}

    // The request's own steps, not started until awaited.
    asio::awaitable<FileOutcome> run(Command command) {
        auto* v = &command.variant();
        if (auto* c = std::get_if<Command::FileList>(v)) return list(std::move(*c));
        if (auto* c = std::get_if<Command::FileOpen>(v)) return open(std::move(*c));
        if (auto* c = std::get_if<Command::FileRead>(v)) return read(std::move(*c));
        if (auto* c = std::get_if<Command::FileClose>(v)) return close(std::move(*c));
        if (auto* c = std::get_if<Command::FileMkdir>(v)) return mkdir(std::move(*c));
        if (auto* c = std::get_if<Command::FileBegin>(v)) return begin(std::move(*c));
        if (auto* c = std::get_if<Command::FileWrite>(v)) return write(std::move(*c));
        if (auto* c = std::get_if<Command::FileFinish>(v)) return finish(std::move(*c));
        if (auto* c = std::get_if<Command::FileCancel>(v)) return cancel(std::move(*c));
        return unsupported();
    }

private:
    Status permitted(std::uint32_t bits) const {
        auto now = context_.access.check(bits, *s_.clock);
        if (!now) return fail(std::move(now.error()));
        return {};
    }

    asio::awaitable<Status> record(std::string_view name, std::string detail) {
        auto recording = audit(std::string(name), std::move(detail), context_.audit, s_.timeouts.audit_reply);
        Status recorded = co_await std::move(recording);
        co_return recorded;
    }

    asio::awaitable<FileOutcome> ask(Command command) {
        auto asking = checked(s_.desktop->request(std::move(command), 0));
        DesktopResult answer = co_await std::move(asking);
        if (!answer) co_return failed(answer.error());
        co_return FileAnswer{std::move(*answer), std::nullopt};
    }

    asio::awaitable<FileOutcome> ask_with_data(Command command) {
        auto asking = checked(s_.desktop->request_with_data(std::move(command)));
        Result<DataAnswer> answer = co_await std::move(asking);
        if (!answer) co_return failed(answer.error());
        co_return FileAnswer{std::move(answer->answer), std::move(answer->data)};
    }

    // The undoing request of an open or a begin whose record failed; its
    // outcome does not change the answer.
    asio::awaitable<void> undo(Command command) {
        auto asking = ask(std::move(command));
        FileOutcome ignored = co_await std::move(asking);
        (void)ignored;
    }

    asio::awaitable<FileOutcome> list(Command::FileList request) {
        if (Status ok = permitted(kPermissionFilesRead); !ok) co_return failed(ok.error());
        auto asking = ask(Command{std::move(request)});
        FileOutcome outcome = co_await std::move(asking);
        if (!outcome) co_return outcome;
        std::string folder = clean_audit_text(text_in(outcome->value, "folder").value_or(kListedFolderFallback));
        if (!memory_.listed_folders.contains(folder)) {
            auto recording = record(audit::kFileSent, "List folder: " + folder);
            Status recorded = co_await std::move(recording);
            if (!recorded) co_return failed(recorded.error());
            remember(memory_.listed_folders, std::move(folder), kFileAuditSetLimit);
        }
        co_return outcome;
    }

    asio::awaitable<FileOutcome> open(Command::FileOpen request) {
        if (Status ok = permitted(kPermissionFilesRead); !ok) co_return failed(ok.error());
        const std::string name = request.name;
        auto asking = ask(Command{std::move(request)});
        FileOutcome outcome = co_await std::move(asking);
        if (!outcome) co_return outcome;
        const json::Value& answer = outcome->value;
        const std::string text = describe_transfer_folder(text_in(answer, "folder"), name);
        auto recording = record(audit::kFileSent, "Open file: " + text + " (" +
                                                      std::to_string(number_in(answer, "total")) + " bytes)");
        Status recorded = co_await std::move(recording);
        if (!recorded) {
            // Nothing leaves the PC unrecorded: the download the PC side opened is closed again.
            if (std::optional<std::string_view> download = text_in(answer, "downloadId")) {
                auto closing = undo(Command{Command::FileClose{std::string(), std::string(*download)}});
                co_await std::move(closing);
            }
            co_return failed(recorded.error());
        }
        co_return outcome;
    }

    asio::awaitable<FileOutcome> read(Command::FileRead request) {
        if (Status ok = permitted(kPermissionFilesRead); !ok) co_return failed(ok.error());
        if (request.download_id) {
            // Reads of an open download were recorded when it was opened.
            if (request.length || request.binary) memory_.uses_newer_transfers = true;
        } else {
            if (request.offset != 0 && memory_.uses_newer_transfers) co_return failed(kReadFromTheMiddle);
            std::string key = file_read_key(request.path, request.name);
            if (!memory_.files_read.contains(key)) {
                std::string detail = "Read file: " + describe_transfer_folder(request.path, request.name);
                if (request.offset != 0) detail += " (from byte " + std::to_string(request.offset) + ")";
                auto recording = record(audit::kFileSent, std::move(detail));
                Status recorded = co_await std::move(recording);
                if (!recorded) co_return failed(recorded.error());
                remember(memory_.files_read, std::move(key), kFileAuditSetLimit);
            }
        }
        auto asking = ask_with_data(Command{std::move(request)});
        FileOutcome outcome = co_await std::move(asking);
        co_return outcome;
    }

    asio::awaitable<FileOutcome> close(Command::FileClose request) {
        if (Status ok = permitted(kPermissionFilesRead); !ok) co_return failed(ok.error());
        auto asking = ask(Command{std::move(request)});
        FileOutcome outcome = co_await std::move(asking);
        co_return outcome;
    }

    asio::awaitable<FileOutcome> mkdir(Command::FileMkdir request) {
        if (Status ok = permitted(kPermissionFilesWrite); !ok) co_return failed(ok.error());
        auto recording =
            record(audit::kFileReceived, "Create directory: " + describe_transfer_folder(request.path, request.name));
        Status recorded = co_await std::move(recording);
        if (!recorded) co_return failed(recorded.error());
        auto asking = ask(Command{std::move(request)});
        FileOutcome outcome = co_await std::move(asking);
        co_return outcome;
    }

    asio::awaitable<FileOutcome> begin(Command::FileBegin request) {
        if (Status ok = permitted(kPermissionFilesWrite); !ok) co_return failed(ok.error());
        const std::string name = request.name;
        const std::uint64_t total = request.total;
        auto asking = ask(Command{std::move(request)});
        FileOutcome outcome = co_await std::move(asking);
        if (!outcome) co_return outcome;
        const json::Value& answer = outcome->value;
        std::string text = describe_transfer_folder(text_in(answer, "folder"), name);
        const std::uint64_t offset = number_in(answer, "offset");
        const std::string transfer(text_in(answer, "transferId").value_or(""));
        std::string detail = "Begin file: " + text + " (" + std::to_string(total) + " bytes";
        if (offset != 0) detail += ", resuming at " + std::to_string(offset);
        detail += ")";
        auto recording = record(audit::kFileReceived, std::move(detail));
        Status recorded = co_await std::move(recording);
        if (!recorded) {
            // A resumed upload keeps the part that arrived before.
            auto cancelling = undo(Command{Command::FileCancel{std::string(), transfer, offset == 0}});
            co_await std::move(cancelling);
            co_return failed(recorded.error());
        }
        if (memory_.transfer_texts.size() < kFileTransferTextLimit)
            memory_.transfer_texts.insert_or_assign(transfer, std::move(text));
        co_return outcome;
    }

    asio::awaitable<FileOutcome> write(Command::FileWrite request) {
        if (Status ok = permitted(kPermissionFilesWrite); !ok) co_return failed(ok.error());
        auto asking = ask_with_data(Command{std::move(request)});
        FileOutcome outcome = co_await std::move(asking);
        if (outcome) outcome->data.reset();
        co_return outcome;
    }

    asio::awaitable<FileOutcome> finish(Command::FileFinish request) {
        if (Status ok = permitted(kPermissionFilesWrite); !ok) co_return failed(ok.error());
        if (request.poll) memory_.uses_newer_transfers = true;
        const std::string transfer = request.transfer_id;
        if (!memory_.finished_transfers.contains(transfer)) {
            auto known = memory_.transfer_texts.find(transfer);
            std::string text = known != memory_.transfer_texts.end() ? known->second : clean_audit_text(transfer);
            auto recording = record(audit::kFileReceived, "Verify SHA-256 and commit: " + text);
            Status recorded = co_await std::move(recording);
            if (!recorded) co_return failed(recorded.error());
            memory_.finished_transfers.insert(transfer);
        }
        auto asking = ask(Command{std::move(request)});
        FileOutcome outcome = co_await std::move(asking);
        // A poll while the check runs keeps the record; any other end forgets the upload.
        const bool verifying = outcome && text_in(outcome->value, "state") == "verifying";
        if (!verifying) forget(transfer);
        co_return outcome;
    }

    asio::awaitable<FileOutcome> cancel(Command::FileCancel request) {
        if (Status ok = permitted(kPermissionFilesWrite); !ok) co_return failed(ok.error());
        if (request.discard) memory_.uses_newer_transfers = true;
        forget(request.transfer_id);
        auto asking = ask(Command{std::move(request)});
        FileOutcome outcome = co_await std::move(asking);
        co_return outcome;
    }

    static asio::awaitable<FileOutcome> unsupported() { co_return failed(kUnsupportedFileOperation); }

    void forget(const std::string& transfer) {
        memory_.finished_transfers.erase(transfer);
        memory_.transfer_texts.erase(transfer);
    }

    RequestContext& context_;
    HostSession& s_;
    FileAuditMemory& memory_;
};

// The requester's answer: JSON, or a file frame when bytes came back.
Result<Packet> file_answer(std::string_view request_id, FileOutcome outcome) {
    if (!outcome) return file_error_message(request_id, fail(std::move(outcome.error())));
    if (!outcome->data) return file_error_message(request_id, std::move(outcome->value));
    json::Value header = host_message("fileResult");
    header["requestId"] = request_id;
    header["value"] = std::move(outcome->value);
    const std::string text = json::to_text(header);
    return file_frame_packet(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                             *outcome->data);
}

}  // namespace

asio::awaitable<Status> file_request(Command command, RequestContext& context, HostSession& s,
                                     FileAuditMemories& file_audit) {
    const std::optional<std::string_view> id = file_request_id(command);
    const std::string request_id(id.value_or(""));
    FileAuditMemory& memory = file_audit.try_emplace(context.id).first->second;
    FileRequest handler(context, s, memory);
    auto running = handler.run(std::move(command));
    FileOutcome outcome = co_await std::move(running);
    Result<Packet> packet = file_answer(request_id, std::move(outcome));
    if (!packet) co_return fail(std::move(packet.error()));
    auto sending = send_to_viewer(context, *packet);
    Status sent = co_await std::move(sending);
    co_return sent;
}

}  // namespace velmora::session::host
