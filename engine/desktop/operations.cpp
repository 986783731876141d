#include "engine/desktop/operations.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <optional>

#include "engine/core/fd.hpp"
#include "engine/core/utf8.hpp"
#include "engine/files/file_names.hpp"
#include "engine/session/clock.hpp"

namespace velmora::desktop {
namespace {

using session::Command;
namespace fs = std::filesystem;

constexpr std::uint32_t kControl = 0x2, kReadClipboard = 0x4, kWriteClipboard = 0x8, kReadFiles = 0x10,
                        kWriteFiles = 0x20;
constexpr std::size_t kTextLimit = 32768;

Error file_error(std::string what) {
    const int code = errno;
    return Error::platform(std::move(what) + ": " + std::strerror(code), code);
}

// The whole of a regular file of at most `limit` bytes in `root`; a link is refused.
Result<Bytes> read_area_file(const fs::path& root, const std::string& name, std::uint64_t limit) {
    Fd f{::open((root / name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)};
    if (f.get() < 0) return fail(file_error(errno == ELOOP ? "The file is a link" : "Cannot open the file"));
    struct stat st{};
    if (::fstat(f.get(), &st) != 0) return fail(file_error("Cannot read the file's attributes"));
    if (!S_ISREG(st.st_mode)) return fail("Not a regular file");
    if (static_cast<std::uint64_t>(st.st_size) > limit) return fail("The file is too large");
    Bytes bytes(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::read(f.get(), bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(file_error("Cannot read the file"));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    bytes.resize(got);
    return bytes;
}

// A file's creation time in Unix seconds, its modification time where the file system keeps none.
std::optional<std::int64_t> created_at(const fs::path& path) {
    struct statx sx{};
    if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_MTIME, &sx) != 0) return std::nullopt;
    if ((sx.stx_mask & STATX_BTIME) != 0) return sx.stx_btime.tv_sec;
    return sx.stx_mtime.tv_sec;
}

bool valid_unicode(const std::string& s) {
    for (std::size_t at = 0; at < s.size();)
        if (utf8::next(s, at) == utf8::kIllFormed) return false;
    return true;
}

json::Value text_or_null(const std::string& s) { return valid_unicode(s) ? json::Value(s) : json::Value(nullptr); }

bool blank(std::string_view s) {
    for (std::size_t at = 0; at < s.size();)
        if (!utf8::is_white_space(utf8::next(s, at))) return false;
    return true;
}

// The start of every clipboard read: the sequence number, read first, and what was copied; for a
// clipboard marked private (a password manager's copy) the whole reply, on every read path.
struct ReadStart {
    json::Object reply;
    std::uint32_t sequence = 0;
    std::optional<Copied> copied;  // none: `reply` is final
};

Result<ReadStart> start_read(Clipboard& clipboard) {
    ReadStart r;
    r.sequence = clipboard.sequence();
    r.reply["sequence"] = r.sequence;
    if (clipboard.is_private_content()) {
        r.reply["text"] = "";
        r.reply["private"] = true;
        return r;
    }
    auto copied = clipboard.read_files_or_picture();
    if (!copied) return fail(copied.error());
    r.copied = std::move(*copied);
    return r;
}

}  // namespace

std::optional<std::uint32_t> operation_permissions(const session::Command& command) noexcept {
    return std::visit(
        []<class C>(const C&) -> std::optional<std::uint32_t> {
            if constexpr (std::is_same_v<C, Command::ClipboardRead> || std::is_same_v<C, Command::ClipboardFormats> ||
                          std::is_same_v<C, Command::ClipboardSequence>)
                return kReadClipboard;
            else if constexpr (std::is_same_v<C, Command::ClipboardWrite>)
                return kWriteClipboard;
            else if constexpr (std::is_same_v<C, Command::ClipboardImage> || std::is_same_v<C, Command::ClipboardFiles> ||
                               std::is_same_v<C, Command::ClipboardBundle>)
                return kWriteClipboard | kWriteFiles;
            else if constexpr (std::is_same_v<C, Command::FileList> || std::is_same_v<C, Command::FileOpen> ||
                               std::is_same_v<C, Command::FileClose> || std::is_same_v<C, Command::FileRead>)
                return kReadFiles;
            else if constexpr (std::is_same_v<C, Command::FileCancel> || std::is_same_v<C, Command::FileMkdir> ||
                               std::is_same_v<C, Command::FileBegin> || std::is_same_v<C, Command::FileWrite> ||
                               std::is_same_v<C, Command::FileFinish>)
                return kWriteFiles;
            else if constexpr (std::is_same_v<C, Command::RunTool>)
                return kControl;
            else if constexpr (std::is_same_v<C, Command::Manage>)
                return 0u;  // the session engine checked the management permissions
            else
                return std::nullopt;
        },
        command.variant());
}

Operations::Operations(OperationServices services, std::uint32_t permissions, std::uint32_t tools, const Clock& clock)
    : services_(std::move(services)), permissions_(permissions), tools_(tools), clock_(&clock) {}

Operations::~Operations() {
    if (area_ == nullptr) return;
    for (const auto& name : written_) {
        const fs::path path = area_->root() / name;
        struct stat st{};
        // Only what is still our regular file goes; a link put in its place is left alone.
        if (::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::unlink(path.c_str());
    }
}

Result<FileArea*> Operations::file_area() {
    if (area_ == nullptr) {
        if (!services_.open_downloads_area) return fail("No interactive user profile");
        auto opened = services_.open_downloads_area();
        if (!opened) return fail(opened.error());
        area_ = std::move(*opened);
    }
    return area_.get();
}

Status Operations::write_area_file(const std::string& name, std::span<const std::uint8_t> bytes) {
    const fs::path path = area_->root() / name;
    Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (f.get() < 0) return fail(file_error("Cannot write " + name));
    written_.insert(name);
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(f.get(), bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(file_error("Cannot write " + name));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

bool is_file_request(const session::Command& command) noexcept {
    const auto needs = operation_permissions(command);
    return needs && (*needs == kReadFiles || *needs == kWriteFiles);
}

DataReply Operations::run_file_operation(session::Command command) {
    if (!is_file_request(command)) {
        Reply reply = run_operation(command);
        if (!reply) return fail(reply.error());
        return session::DataAnswer{std::move(*reply), std::nullopt};
    }
    const std::uint32_t needs = *operation_permissions(command);
    if ((permissions_ & needs) != needs) return fail("Operation not permitted");
    auto area = file_area();
    if (!area) return fail(area.error());
    return (*area)->answer(std::move(command));
}

Reply Operations::run_operation(const session::Command& command) {
    const auto needs = operation_permissions(command);
    if (!needs) return fail("Unsupported desktop operation");
    if (const auto* tool = std::get_if<Command::RunTool>(&command)) {
        if ((tools_ >> static_cast<unsigned>(tool->tool) & 1u) == 0)
            return fail("This tool is not available in this session");
    }
    if ((permissions_ & *needs) != *needs) return fail("Operation not permitted");
    if (const auto* tool = std::get_if<Command::RunTool>(&command)) {
        return services_.run_tool(tool->tool);
    }
    if (const auto* manage = std::get_if<Command::Manage>(&command)) {
        if (!services_.manage) return fail("Manage is not available in this session");
        return services_.manage(manage->request);
    }
    if (is_file_request(command)) {
        auto area = file_area();
        if (!area) return fail(area.error());
        return (*area)->handle(command);
    }
    if (services_.clipboard == nullptr) return fail("The clipboard is not available on this Host");
    Clipboard& clipboard = *services_.clipboard;
    if (const auto* write = std::get_if<Command::ClipboardWrite>(&command)) {
        auto done = clipboard.write_text(write->text);
        if (!done) return fail(done.error());
        return json::Value(nullptr);
    }
    if (std::holds_alternative<Command::ClipboardSequence>(command)) {
        json::Object o;
        o["sequence"] = clipboard.sequence();
        o["private"] = clipboard.is_private_content();
        return o;
    }
    auto area = file_area();
    if (!area) return fail(area.error());
    if (std::holds_alternative<Command::ClipboardRead>(command)) return read_open_clipboard();
    if (const auto* image = std::get_if<Command::ClipboardImage>(&command)) return paste_picture(image->name);
    if (const auto* files = std::get_if<Command::ClipboardFiles>(&command)) {
        auto paths = clipboard.clipboard_paths(files->names, (*area)->root());
        if (!paths) return fail(paths.error());
        auto done = clipboard.write_file_list(*paths);
        if (!done) return fail(done.error());
        return json::Value(nullptr);
    }
    if (std::holds_alternative<Command::ClipboardFormats>(command)) return rich_read();
    if (const auto* bundle = std::get_if<Command::ClipboardBundle>(&command)) return paste_bundle(bundle->name);
    return fail("Unsupported desktop operation");
}

Reply Operations::paste_picture(const std::string& name) {
    Clipboard& clipboard = *services_.clipboard;
    // A link in place of the picture is refused like a bundle's: the picture must be the file sent.
    auto file = read_area_file(area_->root(), name, kBundleLimit);
    if (!file) return fail("The picture did not arrive", file.error());
    auto dib = clipboard.bmp_file_to_dib(*file);
    if (!dib) return fail(dib.error());
    auto done = clipboard.write_picture(*dib);
    if (!done) return fail(done.error());
    ::unlink((area_->root() / name).c_str());
    return json::Value(nullptr);
}

Reply Operations::paste_bundle(const std::string& name) {
    Clipboard& clipboard = *services_.clipboard;
    if (!clipboard::bundle::is_bundle_file_name(name)) return fail("Invalid clipboard bundle");
    const fs::path path = area_->root() / name;
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return fail("The clipboard did not arrive", file_error("Cannot read " + name));
    if (S_ISLNK(st.st_mode) || S_ISDIR(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kBundleLimit)
        return fail("The clipboard did not arrive");
    auto bytes = read_area_file(area_->root(), name, kBundleLimit);
    ::unlink(path.c_str());
    if (!bytes) return fail(bytes.error());
    auto contents = clipboard.decode_bundle(*bytes);
    if (!contents) return fail(contents.error());
    auto done = clipboard.write_contents(**contents);
    if (!done) return fail(done.error());
    json::Object o;
    o["sequence"] = clipboard.sequence();
    o["kind"] = clipboard.describe_contents(**contents);
    return o;
}

Reply Operations::read_clipboard() {
    auto area = file_area();
    if (!area) return fail(area.error());
    if (services_.clipboard == nullptr) return fail("The clipboard is not available on this Host");
    return read_open_clipboard();
}

Reply Operations::read_open_clipboard() {
    Clipboard& clipboard = *services_.clipboard;
    auto start = start_read(clipboard);
    if (!start) return fail(start.error());
    json::Object& o = start->reply;
    if (!start->copied) return std::move(o);
    const auto& copied = start->copied;
    if (const auto* picture = std::get_if<PictureCopied>(&*copied)) {
        if (auto text = clipboard.read_text(); text && !blank(*text)) {
            o["text"] = *text;
            return o;
        }
        o["text"] = "";
        if ((permissions_ & kReadFiles) == 0) {
            o["withheld"] = true;
            return o;
        }
        auto file = clipboard.dib_to_bmp_file(picture->dib);
        if (!file) return fail(file.error());
        const std::string name = "Clipboard picture " + std::to_string(session::unix_now(*clock_)) + ".bmp";
        if (auto written = write_area_file(name, *file); !written) return fail(written.error());
        json::Object image;
        image["name"] = name;
        image["bytes"] = static_cast<std::uint64_t>(file->size());
        o["image"] = std::move(image);
        return o;
    }
    if (std::holds_alternative<TextCopied>(*copied)) {
        auto text = clipboard.read_text();
        if (!text) return fail(text.error());
        o["text"] = *text;
        return o;
    }
    if (std::holds_alternative<NothingCopied>(*copied)) {
        o["text"] = "";
        return o;
    }
    const auto& paths = std::get<FilesCopied>(*copied).paths;
    o["text"] = "";
    if ((permissions_ & kReadFiles) == 0) {
        o["withheld"] = true;
        return o;
    }
    json::Array files, folders;
    std::uint64_t skipped = 0;
    // Copied entries mostly share a folder: each folder is named once.
    std::map<fs::path, std::optional<std::string>> shown;
    for (const auto& path : paths) {
        struct stat st{};
        if (::lstat(path.c_str(), &st) != 0 || S_ISLNK(st.st_mode)) {
            ++skipped;
            continue;
        }
        // The Viewer fetches an entry by its name from the folder that holds it, which it names
        // as the Host's file requests take folders.
        auto known = shown.find(path.parent_path());
        if (known == shown.end()) known = shown.emplace(path.parent_path(), shown_folder(path.parent_path())).first;
        const std::optional<std::string>& folder = known->second;
        if (!folder) {
            ++skipped;
            continue;
        }
        const std::string last = path.filename().string();
        if (!S_ISDIR(st.st_mode)) {
            json::Object entry;
            entry["path"] = text_or_null(*folder);
            entry["name"] = last.empty() ? json::Value(nullptr) : text_or_null(last);
            entry["bytes"] = static_cast<std::uint64_t>(st.st_size);
            files.push_back(std::move(entry));
        } else if (valid_unicode(*folder) && valid_unicode(path.string())) {
            json::Object entry;
            entry["path"] = *folder;
            entry["name"] = last.empty() ? json::Value(nullptr) : text_or_null(last);
            folders.push_back(std::move(entry));
        } else {
            ++skipped;
        }
    }
    o["files"] = std::move(files);
    o["skipped"] = skipped;
    if (!folders.empty()) o["folders"] = std::move(folders);
    return o;
}

std::optional<std::string> Operations::shown_folder(const fs::path& folder) const {
    // Links resolved: the Host opens a requested folder without following any.
    std::error_code error;
    const fs::path resolved = fs::canonical(folder, error);
    if (error) return std::nullopt;
    if (!services_.drive_path) return resolved.string();
    return services_.drive_path(resolved);
}

Reply Operations::rich_read() {
    Clipboard& clipboard = *services_.clipboard;
    auto start = start_read(clipboard);
    if (!start) return fail(start.error());
    json::Object& o = start->reply;
    if (!start->copied) return std::move(o);
    const std::uint32_t sequence = start->sequence;
    const auto& copied = start->copied;
    if (std::holds_alternative<FilesCopied>(*copied)) return read_open_clipboard();
    auto contents = clipboard.read_contents();
    if (!contents) return fail(contents.error());
    const std::string& text = (*contents)->text();
    if ((*contents)->has_rich_parts() || text.size() > kTextLimit) {
        if ((permissions_ & kReadFiles) == 0) {
            o["text"] = text.size() <= kTextLimit ? text : std::string();
            o["withheld"] = true;
            return o;
        }
        prune_bundle_files();
        auto bundle = clipboard.encode_bundle(**contents);
        if (!bundle) return fail(bundle.error());
        const std::string name = clipboard.bundle_file_name(session::unix_now(*clock_), sequence);
        if (auto written = write_area_file(name, *bundle); !written) return fail(written.error());
        json::Object b;
        b["name"] = name;
        b["bytes"] = static_cast<std::uint64_t>(bundle->size());
        b["kind"] = clipboard.describe_contents(**contents);
        o["text"] = "";
        o["bundle"] = std::move(b);
        return o;
    }
    o["text"] = text;
    return o;
}

void Operations::prune_bundle_files() {
    if (area_ == nullptr) return;
    const auto now = static_cast<std::int64_t>(session::unix_now(*clock_));
    std::error_code ec;
    for (fs::directory_iterator it(area_->root(), ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (!clipboard::bundle::is_bundle_file_name(name)) continue;
        const auto created = created_at(it->path());
        // Kept: a creation time in the future, or one at most 600 seconds ago.
        if (!created || *created > now || now - *created <= kBundleLifetimeSeconds) continue;
        if (::unlink(it->path().c_str()) == 0) written_.erase(name);
    }
}

void operations_thread(BoundedQueue<DesktopRequest>::Receiver requests, std::shared_ptr<std::atomic<bool>> stop,
                       DesktopGate gate, std::unique_ptr<Operations> operations) {
    while (auto request = requests.receive_blocking()) {
        if (stop->load()) break;  // dropped unanswered: the requester sees the worker stopped
        if (request->data_reply) {
            DataReply reply = [&]() -> DataReply {
                if (gate)
                    if (auto allowed = gate(); !allowed) return fail(allowed.error());
                return operations->run_file_operation(std::move(request->command));
            }();
            request->data_reply->send(std::move(reply));
            continue;
        }
        Reply reply = [&]() -> Reply {
            if (gate)
                if (auto allowed = gate(); !allowed) return fail(allowed.error());
            return operations->run_operation(request->command);
        }();
        request->reply.send(std::move(reply));
    }
    requests.reset();
    operations.reset();
}

}  // namespace velmora::desktop
