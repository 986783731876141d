/*
 * Serves an offer of remote files to a pasting program and looks after the temporary folders used
 * for it. VirtualDataObject checks the requested format, then has paste_list build and check the
 * list once per offer and answers with packed descriptors or a VirtualFileStream. The stream
 * fetches its file at the first call that needs the bytes, through open_pasted_file, and deletes
 * it when destroyed. Data objects and streams share one VirtualClipboardState, whose destructor
 * removes the paste folder after the last of them lets go. Folder names carry the process id, by
 * which sweep_paste_folders finds those of ended processes.
 */
#include "engine/virtual_clipboard/paste.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>

#include "engine/clipboard/formats.hpp"
#include "engine/core/little_endian.hpp"
#include "engine/files/file_names.hpp"
#include "engine/paths/paths.hpp"

namespace velmora::virtual_clipboard {

namespace {

// The three numbers of a paste folder's name (the clock's in hexadecimal); the process id first.
std::optional<long> paste_folder_pid(const std::string& name) {
    // For "4242-1a2b-0" this reads 4242, then 1a2b as hexadecimal, then 0, and answers 4242. A
    // missing dash, an empty number, one too large for a long or trailing text gives nothing, so a
    // folder with a name of another form is not taken for a paste folder.
    long numbers[3] = {};
    const char* at = name.data();
    const char* end = name.data() + name.size();
    for (int k = 0; k < 3; ++k) {
        auto [next, ec] = std::from_chars(at, end, numbers[k], k == 1 ? 16 : 10);
        if (ec != std::errc{} || next == at) return std::nullopt;
        at = next;
        if (k < 2) {
            if (at == end || *at != '-') return std::nullopt;
            ++at;
        }
    }
    if (at != end) return std::nullopt;
    return numbers[0];
}

}  // namespace

std::string error_text(const Error& error) {
    std::string out;
    for (const Error* e = &error; e != nullptr; e = e->cause()) {
        if (!out.empty()) out += ": ";
        out += e->message();
    }
    return out;
}

VirtualClipboardState::~VirtualClipboardState() {
    // What failed or abandoned fetches left in the folder goes with the offer.
    if (!is_paste_folder(paste_folder)) return;
    // The test above limits remove_all to folders of the expected form; an offer built on any
    // other folder leaves it in place. Errors are dropped because a destructor has nobody to
    // report them to.
    std::error_code ignored;
    std::filesystem::remove_all(paste_folder, ignored);
}

Result<std::vector<PasteEntry>> check_paste_list(std::vector<PasteEntry> entries) {
    if (entries.empty()) return fail("Nothing to paste");
    // Only files count towards the limit; folders do not.
    const auto files = std::count_if(entries.begin(), entries.end(), [](const PasteEntry& e) { return !e.directory; });
    if (static_cast<std::size_t>(files) > kMaxPasteFiles)
        return fail("The folders hold more than " + std::to_string(kMaxPasteFiles) + " files; copy fewer at once");
    for (const auto& entry : entries) {
        // Checks each part between backslashes by itself: "a\b\c.txt" gives "a", "b" and "c.txt",
        // so 3 components. A doubled or trailing backslash gives an empty component, which goes
        // through the same check.
        std::size_t components = 0;
        std::string_view rest = entry.name;
        for (;;) {
            const std::size_t slash = rest.find('\\');
            const std::string_view component = rest.substr(0, slash);
            if (++components > kMaxNameComponents || !files::storage::is_valid_file_name(component))
                return fail(entry.name + ": this name cannot be pasted");
            if (slash == std::string_view::npos) break;
            rest.remove_prefix(slash + 1);
        }
        // Measured in UTF-16 units because the descriptor stores the name that way: its field has
        // 592 - 72 = 520 bytes, or 260 units, which leaves 259 beside the closing zero.
        if (clipboard::to_utf16(entry.name).size() > kMaxNameUnits) return fail(entry.name + ": the path is too long to paste");
    }
    return entries;
}

Result<PasteList> paste_list(VirtualClipboardState& state) {
    // The lock is held while the source lists, so a second caller waits and then gets the same
    // list. A failure stores nothing, and the next call asks the source again.
    std::lock_guard lock(state.list_lock);
    if (state.list) return state.list;
    auto listed = state.source->list();
    if (!listed) return fail(std::move(listed.error()));
    auto checked = check_paste_list(std::move(*listed));
    if (!checked) return fail(std::move(checked.error()));
    state.list = std::make_shared<const std::vector<PasteEntry>>(std::move(*checked));
    return state.list;
}

Result<OpenedFile> open_pasted_file(const PasteEntry& entry, VirtualClipboardState& state, std::uint64_t index) {
    std::error_code ec;
    paths::create_private_folders(state.paste_folder, ec);
    if (ec) return fail(Error::platform("Cannot create the paste folder " + state.paste_folder.string(), ec.value()));
    // The local name comes from the index alone, for example "3.part", so the remote name has no
    // part in the path.
    const std::filesystem::path path = state.paste_folder / (std::to_string(index) + ".part");
    // fetch is to write a new file, so one left at this path by an earlier attempt goes first. The
    // result in ec is not looked at: having nothing to remove is the normal case.
    std::filesystem::remove(path, ec);
    if (auto fetched = state.source->fetch(entry, path); !fetched) {
        // A copy of a remote file that did not arrive whole is of no use to anyone.
        std::filesystem::remove(path, ec);
        return fail(std::move(fetched.error()));
    }
    // O_NOFOLLOW makes the open fail if the path's last component is a symbolic link, and
    // O_CLOEXEC keeps the descriptor out of programs started with exec.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        // The error is made before the remove, whose own system calls may change errno.
        auto failed = fail_errno("Cannot open the pasted file " + path.string());
        std::filesystem::remove(path, ec);
        return failed;
    }
    // The caller now owns both the descriptor and the file; VirtualFileStream closes the one and
    // deletes the other in its destructor.
    return OpenedFile{path, fd};
}

Bytes file_group_descriptor(const std::vector<PasteEntry>& entries) {
    // Two entries take 4 + 2 * 592 = 1188 bytes, with the second record at offset 596. The zero
    // fill supplies the fields that are not written below and the zero after each name.
    Bytes out(4 + entries.size() * kFileDescriptorBytes, 0);
    put_le<std::uint32_t>(out.data(), static_cast<std::uint32_t>(entries.size()));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const PasteEntry& e = entries[i];
        std::uint8_t* d = out.data() + 4 + i * kFileDescriptorBytes;
        put_le<std::uint32_t>(d, kDescriptorFlags);
        // clsid (16), sizel (8) and pointl (8) stay zero.
        put_le<std::uint32_t>(d + 36, e.directory ? 0x10 : 0x80);
        // Three file times (24) stay zero.
        const std::uint64_t size = e.directory ? 0 : e.size;
        // The high half of the size comes before the low half: 5 GiB is 0x140000000, stored as 1
        // and then 0x40000000.
        put_le<std::uint32_t>(d + 64, static_cast<std::uint32_t>(size >> 32));
        put_le<std::uint32_t>(d + 68, static_cast<std::uint32_t>(size));
        const std::u16string units = clipboard::to_utf16(e.name);
        // Stopping at 259 units keeps the field's last unit zero and the write inside this record,
        // even for a list that did not pass check_paste_list.
        for (std::size_t k = 0; k < units.size() && k < kMaxNameUnits; ++k)
            put_le<std::uint16_t>(d + 72 + 2 * k, static_cast<std::uint16_t>(units[k]));
    }
    return out;
}

// ---- the data object

HResult VirtualDataObject::check(const FormatEtc* format) const {
    // The order decides which code a caller sees: null first, then format and aspect, then medium.
    // lindex is not judged here but in get_data, where the list is known.
    if (format == nullptr) return kPointer;
    const std::uint16_t f = format->format;
    if (format->aspect != kAspectContent ||
        (f != formats_.descriptor && f != formats_.contents && f != formats_.drop_effect))
        return kBadFormatEtc;
    // tymed is a set of bits, so a caller may offer several media: 5 (1 + 4) fits every format
    // here, while 1 alone is refused for contents, which come only as a stream.
    const std::uint32_t wanted = f == formats_.contents ? kTymedIStream : kTymedHGlobal;
    if ((format->tymed & wanted) == 0) return kBadTymed;
    return kOk;
}

HResult VirtualDataObject::query_get_data(const FormatEtc* format) const { return check(format); }

HResult VirtualDataObject::enum_format_etc(std::uint32_t direction, std::vector<FormatEtc>& out) const {
    if (direction != kDataDirGet) return kNotImplemented;
    out = {{formats_.descriptor, kAspectContent, -1, kTymedHGlobal},
           {formats_.contents, kAspectContent, -1, kTymedIStream},
           {formats_.drop_effect, kAspectContent, -1, kTymedHGlobal}};
    return kOk;
}

VirtualDataObject::Answer VirtualDataObject::get_data(const FormatEtc* format, Medium& medium) {
    if (const HResult checked = check(format); checked != kOk) return {checked, {}};
    // Answered before the list is needed, so asking for the drop effect does not call the source.
    // The four bytes are the value 1 as a little-endian 32-bit number.
    if (format->format == formats_.drop_effect) {
        medium = {kTymedHGlobal, Bytes{static_cast<std::uint8_t>(kDropEffectCopy), 0, 0, 0}, nullptr};
        return {kOk, {}};
    }
    // The lambda holds its own reference to the state, so the state outlives this object if need
    // be while the helper runs. An empty optional means the helper ended without a result; a
    // listing that failed arrives as an error inside it.
    auto listed = run_on_helper<Result<PasteList>>([state = state_] { return paste_list(*state); });
    if (!listed) return {kFail, "The list of files to paste could not be built"};
    if (!*listed) return {kFail, error_text(listed->error())};
    // The three stars go through the optional, the Result and the shared pointer. `listed` keeps
    // the vector alive for as long as this reference is used.
    const std::vector<PasteEntry>& entries = ***listed;
    if (format->format == formats_.descriptor) {
        medium = {kTymedHGlobal, file_group_descriptor(entries), nullptr};
        return {kOk, {}};
    }
    const std::int32_t index = format->lindex;
    // With 3 entries the indexes 0 to 2 pass, unless they name a folder, which has no contents.
    // The default lindex of -1 is refused, and the sign test comes before the cast that would turn
    // it into a huge number.
    if (index < 0 || static_cast<std::size_t>(index) >= entries.size() || entries[static_cast<std::size_t>(index)].directory)
        return {kBadLindex, {}};
    // The stream gets a copy of the entry and a share of the state, so it works on after the data
    // object is gone. Nothing is fetched yet.
    medium = {kTymedIStream, {},
              std::make_shared<VirtualFileStream>(entries[static_cast<std::size_t>(index)], state_,
                                                  static_cast<std::uint64_t>(index))};
    return {kOk, {}};
}

// ---- the stream

VirtualFileStream::~VirtualFileStream() {
    // state_ is released only after this body, so if the stream is the offer's last holder, its
    // file is closed before the whole folder is removed.
    std::lock_guard lock(lock_);
    if (auto* file = std::get_if<OpenedFile>(&slot_)) {
        ::close(file->fd);
        std::error_code ignored;
        std::filesystem::remove(file->path, ignored);
    }
    slot_ = Closed{};
}

// Moves the slot from NotOpened to an open file or to Closed, once. The caller must hold lock_,
// also while it uses the returned pointer, which points into slot_. The fetch runs under that
// lock, so other calls that need it wait for the download.
const OpenedFile* VirtualFileStream::ensure_open() {
    if (std::holds_alternative<NotOpened>(slot_)) {
        auto opened = open_pasted_file(entry_, *state_, index_);
        if (opened)
            slot_ = std::move(*opened);
        else
            slot_ = Closed{};  // no second attempt for this stream
    }
    return std::get_if<OpenedFile>(&slot_);
}

HResult VirtualFileStream::read(void* buffer, std::uint32_t size, std::uint32_t* done) {
    if (buffer == nullptr) return kInvalidPointer;
    std::lock_guard lock(lock_);
    const OpenedFile* file = ensure_open();
    if (file == nullptr) return kReadFault;
    std::uint32_t count = 0;
    // One ::read may give fewer bytes than asked, so the loop goes on until the buffer is full or
    // the file ends. With a 10-byte file, two reads of 8 give 8 with kOk and then 2 with kFalse.
    // `done` is written only when no read failed.
    while (count < size) {
        const ssize_t n = ::read(file->fd, static_cast<char*>(buffer) + count, size - count);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return kReadFault;
        if (n == 0) break;
        count += static_cast<std::uint32_t>(n);
    }
    if (done != nullptr) *done = count;
    return count == size ? kOk : kFalse;
}

HResult VirtualFileStream::seek(std::int64_t move, std::uint32_t origin, std::uint64_t* position) {
    std::lock_guard lock(lock_);
    // A new stream stands at 0 anyway, so a seek to the start or a query of the position is
    // answered without fetching the file.
    if (std::holds_alternative<NotOpened>(slot_) && move == 0 &&
        (origin == static_cast<std::uint32_t>(SeekOrigin::Set) || origin == static_cast<std::uint32_t>(SeekOrigin::Current))) {
        if (position != nullptr) *position = 0;
        return kOk;
    }
    // Bad arguments are refused before ensure_open, so they do not cause a download.
    if (origin > static_cast<std::uint32_t>(SeekOrigin::End) ||
        (move < 0 && origin == static_cast<std::uint32_t>(SeekOrigin::Set)))
        return kInvalidFunction;
    const OpenedFile* file = ensure_open();
    if (file == nullptr) return kReadFault;
    const int whence = origin == 0 ? SEEK_SET : origin == 1 ? SEEK_CUR : SEEK_END;
    // A seek from the end needs the real file, so even a move of 0 fetches it and answers its
    // length. A target before the start makes lseek fail.
    const off_t at = ::lseek(file->fd, static_cast<off_t>(move), whence);
    if (at < 0) return kReadFault;
    if (position != nullptr) *position = static_cast<std::uint64_t>(at);
    return kOk;
}

HResult VirtualFileStream::copy_to(SequentialWriter* target, std::uint64_t size, std::uint64_t* read,
                                   std::uint64_t* written) {
    if (target == nullptr) return kPointer;
    // A size of 0 skips the loop: nothing is fetched and both totals are 0.
    std::uint64_t read_total = 0, written_total = 0;
    if (size > 0) {
        std::vector<std::uint8_t> block(kCopyBlock);
        while (read_total < size) {
            ssize_t n;
            {
                // The lock covers one block's read and not the write to the target, so a slow
                // target does not hold up other calls. A read or seek made in between moves the
                // same file position that this copy uses.
                std::lock_guard lock(lock_);
                const OpenedFile* file = ensure_open();
                if (file == nullptr) return kReadFault;
                do {
                    // For a size of 300000 the requests are 262144 and then 37856 bytes. A size
                    // beyond the file's is fine, since the copy stops when read gives 0.
                    n = ::read(file->fd, block.data(), static_cast<std::size_t>(std::min<std::uint64_t>(size - read_total, kCopyBlock)));
                } while (n < 0 && errno == EINTR);
            }
            if (n < 0) return kReadFault;
            if (n == 0) break;
            read_total += static_cast<std::uint64_t>(n);
            std::uint32_t w = 0;
            // Only negative codes are failures; one ends the copy at once and leaves both totals
            // unreported. written_total adds up what the target says it took.
            if (const HResult hr = target->write(block.data(), static_cast<std::uint32_t>(n), &w); hr < 0) return hr;
            written_total += w;
        }
    }
    if (read != nullptr) *read = read_total;
    if (written != nullptr) *written = written_total;
    return kOk;
}

HResult VirtualFileStream::stat(StreamStat* out) {
    if (out == nullptr) return kInvalidPointer;
    std::lock_guard lock(lock_);
    *out = StreamStat{2, entry_.size};
    struct stat st {};
    // Looks at the slot without ensure_open, so asking for the size does not start a fetch. Until
    // a file is open the answer is the size from the list, afterwards the size of the fetched
    // file.
    if (const auto* file = std::get_if<OpenedFile>(&slot_); file != nullptr && ::fstat(file->fd, &st) == 0)
        out->size = static_cast<std::uint64_t>(st.st_size);
    return kOk;
}

// ---- paste folders

Result<std::filesystem::path> paste_root() {
    // Never the shared temporary folder: another user could plant links or folders there.
    auto tmp = paths::user_temp_folder();
    if (!tmp) return fail(std::move(tmp.error()));
    return *tmp / "Velmora paste";
}

// The process id keeps running processes apart, the clock separates a process from an earlier one
// with the same id, and the counter separates calls within one clock tick. Process 4242 at 255
// nanoseconds gives "4242-ff-0" for its first folder.
std::filesystem::path new_paste_folder(const std::filesystem::path& root) {
    static std::atomic<std::uint64_t> counter{0};
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ns = since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
    // A 64-bit number has at most 16 hexadecimal digits. to_chars adds no closing zero, so the
    // string below ends at written.ptr.
    char clock[17];
    const auto written = std::to_chars(clock, clock + sizeof clock, static_cast<std::uint64_t>(ns), 16);
    return root / (std::to_string(::getpid()) + "-" + std::string(clock, written.ptr) + "-" +
                   std::to_string(counter.fetch_add(1)));
}

// Judges the names alone and does not look at the disk, so it also answers for a folder that was
// never created.
bool is_paste_folder(const std::filesystem::path& folder) {
    return folder.parent_path().filename() == "Velmora paste" && paste_folder_pid(folder.filename().string()).has_value();
}

std::size_t sweep_paste_folders(const std::filesystem::path& root) {
    std::size_t removed = 0;
    std::error_code ec;
    // An error, such as a root that does not exist, ends the loop without an exception.
    for (std::filesystem::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        const auto pid = paste_folder_pid(it->path().filename().string());
        // kill reads 0 and negative ids as groups of processes, so only positive ids go on. Signal
        // 0 sends nothing and just tests for the process; any outcome but ESRCH, such as a lack of
        // permission, keeps the folder.
        if (!pid || *pid == ::getpid() || *pid <= 0) continue;
        // A folder of a program that still runs may still be read by a paste.
        if (::kill(static_cast<pid_t>(*pid), 0) == 0 || errno != ESRCH) continue;
        // A separate error code, so a folder that cannot be removed does not end the loop through
        // ec.
        std::error_code ignored;
        if (std::filesystem::remove_all(it->path(), ignored) > 0) ++removed;
    }
    return removed;
}

}  // namespace velmora::virtual_clipboard
