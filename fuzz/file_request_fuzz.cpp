// The file area's readers on arbitrary bytes: a run of file commands (JSON
// texts, or binary file frames beginning with the frame's kind byte 3)
// separated by the bytes 0xFF 0x00, each read by the session's readers and
// handed to a file area on folders held in memory; and the Viewer's readers
// of the Host's answers (reply, file frame, capability record) on the whole
// input. No crash, no leak, every failure with a text, the area's tables
// within their limits, and a finished upload holding exactly what it announced.

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>

#include "engine/files/client/transfer.hpp"
#include "engine/files/storage/file_area.hpp"
#include "engine/files/storage/file_io.hpp"
#include "engine/files/storage/paths.hpp"
#include "engine/json/json.hpp"
#include "engine/session/packets.hpp"

namespace {

using namespace velmora;
namespace storage = files::storage;

// Reported as free space on each query and not reduced as files grow, so the area sees 1048576
// bytes however much it has stored.
constexpr std::uint64_t kSpace = 1 << 20;

// One folder in memory: names to in-memory files.
struct Store {
    // The transparent std::less<> lets find and contains take a string_view without building a
    // std::string for each lookup.
    std::map<std::string, Fd, std::less<>> files;
};

std::unexpected<Error> os(int code) { return std::unexpected(Error::platform("In-memory folder", code)); }

// Holds the Store through a shared_ptr, so a file created through one folder object is found
// through another made later by resolve_directory.
class MemoryFolder final : public storage::HeldFolder {
public:
    MemoryFolder(std::shared_ptr<Store> store, std::string path) : store_(std::move(store)), path_(std::move(path)) {}
    const std::string& path() const override { return path_; }
    // With create_new an existing name gives EEXIST; without it a missing name gives ENOENT. The
    // name check comes first, so a refused name never reaches the map.
    Result<Fd> open_file(std::string_view name, bool, bool create_new) const override {
        if (!storage::is_openable_name(name)) return fail("Invalid file name");
        auto found = store_->files.find(name);
        if (found != store_->files.end()) {
            if (create_new) return os(EEXIST);
            // The duplicate has its own descriptor number but shares the file offset with the
            // stored one, so a read or write that moves the offset through one moves it for both.
            return Fd(::dup(found->second.get()));
        }
        if (!create_new) return os(ENOENT);
        Fd file(::memfd_create("area", MFD_CLOEXEC));
        if (!file) return os(errno);
        // Duplicated before the move below, because the map takes over the original and the caller
        // needs a descriptor of its own.
        Fd copy(::dup(file.get()));
        store_->files.emplace(std::string(name), std::move(file));
        return copy;
    }
    Result<bool> exists(std::string_view name) const override {
        if (!storage::is_openable_name(name)) return fail("Invalid file name");
        return store_->files.contains(name);
    }
    // Works by name alone and ignores the descriptor. A taken target name gives EEXIST, even when
    // it equals the source name, so a rename never replaces a file.
    Status rename_open_file(int, std::string_view from, std::string_view to) const override {
        if (store_->files.contains(to)) return os(EEXIST);
        auto found = store_->files.find(from);
        if (found == store_->files.end()) return os(ENOENT);
        // The descriptor is moved out before the erase, which destroys the map entry holding it.
        Fd file = std::move(found->second);
        store_->files.erase(found);
        store_->files.emplace(std::string(to), std::move(file));
        return {};
    }
    // Removes only the name and the store's descriptor; the in-memory file lives on until the last
    // duplicate of it is closed.
    Status remove_open_file(int, std::string_view name) const override {
        auto found = store_->files.find(name);
        if (found == store_->files.end()) return os(ENOENT);
        store_->files.erase(found);
        return {};
    }
    Result<std::uint64_t> available_bytes() const override { return kSpace; }
    Result<std::vector<std::string>> entry_names() const override {
        std::vector<std::string> names;
        for (const auto& [name, file] : store_->files) names.push_back(name);
        return names;
    }

private:
    std::shared_ptr<Store> store_;
    std::string path_;
};

// Every requested folder that passes the path checks is the one folder in memory.
class MemoryFolders final : public storage::Folders {
public:
    // The root is the same drive path whatever was asked for, so the "/area" passed by the target
    // has no effect here.
    Result<std::string> open_root(const std::string&) override { return std::string("C:\\area"); }
    Result<std::unique_ptr<storage::HeldFolder>> resolve_directory(std::string_view root,
                                                                   std::string_view path) override {
        if (!path.empty()) {
            // Drive C, in either case, is reported as fixed and every other letter as remote, so
            // the path check meets both kinds.
            auto checked = storage::check_requested_path(
                path, [](char d) { return d == 'C' || d == 'c' ? storage::DriveType::fixed : storage::DriveType::remote; });
            if (!checked) return fail(checked.error());
        }
        // The path text differs by request but the store does not: a file made under C:\a is also
        // found by the same name under C:\b.
        return std::unique_ptr<storage::HeldFolder>(
            std::make_unique<MemoryFolder>(store, std::string(path.empty() ? root : path)));
    }
    Result<json::Value> list_directory(std::string_view, std::string_view, std::optional<std::string_view>) override {
        return json::Value(nullptr);
    }
    Result<json::Value> make_directory(std::string_view, std::string_view, std::string_view) override {
        return fail("Not in memory");
    }
    Result<std::unique_ptr<storage::HeldFolder>> open_local_directory(std::string_view) override {
        return fail("Not in memory");
    }

    std::shared_ptr<Store> store = std::make_shared<Store>();
};

void check_failure(const Error& error) {
    if (error.message().empty()) std::abort();
}

// Failures need only a text. Of the successes, only a FileFinish answer that carries "sha256" is
// compared with the stored file; the others pass as they are.
void check_answer(const session::Command& command, const Result<json::Value>& answer, MemoryFolders& folders) {
    if (!answer) return check_failure(answer.error());
    const auto* finish = std::get_if<session::Command::FileFinish>(&command.variant());
    if (finish == nullptr || answer->find("sha256") == nullptr) return;
    // A finished upload is exactly the bytes whose hash it announced.
    const std::string& name = *answer->find("name")->as_string();
    const auto found = folders.store->files.find(name);
    if (found == folders.store->files.end()) std::abort();
    const auto size = storage::file_size(found->second.get());
    if (!size || *size != *answer->find("size")->as_u64()) std::abort();
    const auto digest = storage::hash_file(found->second.get(), *size);
    if (!digest || *digest != *answer->find("sha256")->as_string()) std::abort();
}

// The JSON reader and the frame reader each get the whole input, whatever the other made of it.
void readers_of_answers(std::span<const std::uint8_t> input) {
    const std::string_view text(reinterpret_cast<const char*>(input.data()), input.size());
    if (auto value = json::read<json::Value>(text)) {
        auto reply = files::client::reply_result(*value);
        if (!reply) check_failure(reply.error().error);
        const auto caps = files::client::transfer_caps(*value);
        if (caps.window < 1 || caps.window > 32 || caps.chunk < 4096 || caps.chunk > 57344) std::abort();
        // The lower ceiling holds without binary frames: a chunk of 50000 passes with binary set
        // and aborts without it.
        if (!caps.binary && caps.chunk > 43008) std::abort();
    }
    if (auto frame = session::parse_host_file_frame(input)) {
        auto reply = files::client::reply_result(*frame);
        if (!reply) check_failure(reply.error().error);
        else if (reply->find("data") == nullptr) std::abort();
    } else {
        check_failure(frame.error());
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> input(data, size);
    readers_of_answers(input);

    // Made anew for each input, so no file carries over from one run to the next, while the
    // records within one input share the folder and can build on each other.
    auto folders = std::make_shared<MemoryFolders>();
    auto area = storage::FileArea::open(folders, "/area");
    if (!area) std::abort();
    std::size_t at = 0;
    // The bound is inclusive, so an empty input still gives one empty record, and so does the end
    // of an input that closes with a separator.
    while (at <= size) {
        std::size_t end = at;
        while (end + 1 < size && !(data[end] == 0xFF && data[end + 1] == 0x00)) ++end;
        // Without a separator the scan stops one short of the end: for 5 bytes from 0 it stops at
        // 4, and this raises it to 5 so the last byte is kept.
        if (end + 1 >= size) end = size;
        const std::span<const std::uint8_t> record = input.subspan(at, end - at);
        // The emptiness test must come before record[0]; an empty record goes to the command
        // parser.
        Result<session::Command> command =
            !record.empty() && record[0] == session::kFileFramePacket
                ? session::parse_file_frame(record)
                : session::parse_command(record.data(), record.size());
        if (command) {
            // A fileFinish without poll would wait for a check that the next request could not start.
            if (auto* finish = std::get_if<session::Command::FileFinish>(&command->variant())) finish->poll = true;
            // handle takes the command by move, and check_answer still needs to know which kind it
            // was.
            const session::Command kept = *command;
            const Result<json::Value> answer = (*area)->handle(std::move(*command));
            check_answer(kept, answer, *folders);
        } else {
            check_failure(command.error());
        }
        // Checked after each record, refused ones included, so a breach shows at the record that
        // caused it.
        if ((*area)->open_downloads() > storage::kAreaDownloads || (*area)->active_transfers() > storage::kAreaTransfers)
            std::abort();
        // Steps over the two separator bytes; after the last record this passes size and ends the
        // loop.
        at = end + 2;
    }
    return 0;
}
