#pragma once
// One offer of remote files on this PC's clipboard: its entries, the source
// that lists and fetches them, the data object a pasting program asks for
// the file descriptors and contents, and the stream that delivers one file
// through a temporary file. Nothing is fetched before a program reads it.
//
// The data object and the stream answer as the shell's virtual-file formats
// do (FileGroupDescriptorW, FileContents, Preferred DropEffect), with the
// same result codes, so that every rule about lists, indexes and reads is the
// same whatever clipboard carries the offer.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/virtual_clipboard/helper_wait.hpp"

namespace velmora::virtual_clipboard {

using Bytes = std::vector<std::uint8_t>;

// "message: cause: cause's cause", without platform codes: the text of a failure that a
// pasting program or an offer's asker is given.
std::string error_text(const Error& error);

struct PasteEntry {
    std::string name;      // relative path, components joined by backslashes
    std::string location;  // only the source reads it
    std::uint64_t size = 0;
    bool directory = false;
    friend bool operator==(const PasteEntry&, const PasteEntry&) = default;
};

// Supplied by whoever makes the offer; called from any thread, each call may block.
class PasteSource {
public:
    virtual ~PasteSource() = default;
    // Every offered file and folder and everything below the folders.
    virtual Result<std::vector<PasteEntry>> list() = 0;
    // Writes the whole file of `entry` into a new file at `destination`. A failed fetch
    // leaves nothing of its own behind (a partial download is abandoned, not kept).
    virtual Status fetch(const PasteEntry& entry, const std::filesystem::path& destination) = 0;
};

using PasteList = std::shared_ptr<const std::vector<PasteEntry>>;

// The shared state of one offer. When the last holder lets go, the offer's paste folder
// goes with it: no later offer uses it.
struct VirtualClipboardState {
    VirtualClipboardState(std::filesystem::path folder, std::shared_ptr<PasteSource> source)
        : paste_folder(std::move(folder)), source(std::move(source)) {}
    VirtualClipboardState(const VirtualClipboardState&) = delete;
    VirtualClipboardState& operator=(const VirtualClipboardState&) = delete;
    ~VirtualClipboardState();

    const std::filesystem::path paste_folder;
    const std::shared_ptr<PasteSource> source;
    std::mutex list_lock;  // held across a list build: one build at a time per offer
    PasteList list;
};

inline constexpr std::size_t kMaxPasteFiles = 50'000;
inline constexpr std::size_t kMaxNameComponents = 65;
inline constexpr std::size_t kMaxNameUnits = 259;

// The offer's list, built through the source at the first call and kept once it passed the checks.
Result<PasteList> paste_list(VirtualClipboardState& state);
// The list unchanged, or the first rule it breaks.
Result<std::vector<PasteEntry>> check_paste_list(std::vector<PasteEntry> entries);

// A fetched file, open for reading.
struct OpenedFile {
    std::filesystem::path path;
    int fd = -1;
};
// Fetches entry `index` into "{index}.part" in the paste folder and opens it. A failed fetch
// removes what it left at that path.
Result<OpenedFile> open_pasted_file(const PasteEntry& entry, VirtualClipboardState& state, std::uint64_t index);

// ---- result codes and records of the data-transfer interfaces

using HResult = std::int32_t;
inline constexpr HResult kOk = 0;
inline constexpr HResult kFalse = 1;
inline constexpr HResult kNotImplemented = static_cast<HResult>(0x80004001);
inline constexpr HResult kPointer = static_cast<HResult>(0x80004003);
inline constexpr HResult kFail = static_cast<HResult>(0x80004005);
inline constexpr HResult kOutOfMemory = static_cast<HResult>(0x8007000E);
inline constexpr HResult kAdviseNotSupported = static_cast<HResult>(0x80040003);
inline constexpr HResult kBadFormatEtc = static_cast<HResult>(0x80040064);
inline constexpr HResult kBadLindex = static_cast<HResult>(0x80040068);
inline constexpr HResult kBadTymed = static_cast<HResult>(0x80040069);
inline constexpr HResult kInvalidFunction = static_cast<HResult>(0x80030001);
inline constexpr HResult kAccessDenied = static_cast<HResult>(0x80030005);
inline constexpr HResult kInvalidPointer = static_cast<HResult>(0x80030009);
inline constexpr HResult kReadFault = static_cast<HResult>(0x8003001E);

inline constexpr std::uint32_t kAspectContent = 1;
inline constexpr std::uint32_t kTymedHGlobal = 1;
inline constexpr std::uint32_t kTymedIStream = 4;
inline constexpr std::uint32_t kDataDirGet = 1;
inline constexpr std::uint32_t kDropEffectCopy = 1;

inline constexpr std::string_view kFileGroupDescriptorW = "FileGroupDescriptorW";
inline constexpr std::string_view kFileContents = "FileContents";
inline constexpr std::string_view kPreferredDropEffect = "Preferred DropEffect";

struct FormatEtc {
    std::uint16_t format = 0;
    std::uint32_t aspect = kAspectContent;
    std::int32_t lindex = -1;
    std::uint32_t tymed = 0;
    friend bool operator==(const FormatEtc&, const FormatEtc&) = default;
};

struct Formats {
    std::uint16_t descriptor = 0;   // "FileGroupDescriptorW"
    std::uint16_t contents = 0;     // "FileContents"
    std::uint16_t drop_effect = 0;  // "Preferred DropEffect"
};

// FILEGROUPDESCRIPTORW: a u32 count, then one 592-byte FILEDESCRIPTORW per entry.
inline constexpr std::size_t kFileDescriptorBytes = 592;
inline constexpr std::uint32_t kDescriptorFlags = 0x80004044;  // Unicode, progress, size, attributes
Bytes file_group_descriptor(const std::vector<PasteEntry>& entries);

class VirtualFileStream;

// What a successful GetData hands over: a memory block or a stream.
struct Medium {
    std::uint32_t tymed = 0;
    Bytes hglobal;
    std::shared_ptr<VirtualFileStream> stream;
};

class VirtualDataObject {
public:
    VirtualDataObject(std::shared_ptr<VirtualClipboardState> state, Formats formats)
        : state_(std::move(state)), formats_(formats) {}

    struct Answer {
        HResult result = kOk;
        std::string error_text;  // the failure's message and causes, when a list failed
    };
    Answer get_data(const FormatEtc* format, Medium& medium);
    HResult get_data_here() const { return kNotImplemented; }
    HResult query_get_data(const FormatEtc* format) const;
    HResult get_canonical_format_etc() const { return kNotImplemented; }
    HResult set_data() const { return kNotImplemented; }
    // The three formats, for the one direction that has any.
    HResult enum_format_etc(std::uint32_t direction, std::vector<FormatEtc>& out) const;
    HResult advise() const { return kAdviseNotSupported; }

    const std::shared_ptr<VirtualClipboardState>& state() const noexcept { return state_; }
    const Formats& formats() const noexcept { return formats_; }

private:
    HResult check(const FormatEtc* format) const;
    std::shared_ptr<VirtualClipboardState> state_;
    Formats formats_;
};

// The receiver of CopyTo.
class SequentialWriter {
public:
    virtual ~SequentialWriter() = default;
    virtual HResult write(const std::uint8_t* data, std::uint32_t size, std::uint32_t* written) = 0;
};

enum class SeekOrigin : std::uint32_t { Set = 0, Current = 1, End = 2 };

struct StreamStat {
    std::uint32_t type = 0;  // 2: a stream
    std::uint64_t size = 0;
};

class VirtualFileStream {
public:
    VirtualFileStream(PasteEntry entry, std::shared_ptr<VirtualClipboardState> state, std::uint64_t index)
        : entry_(std::move(entry)), state_(std::move(state)), index_(index) {}
    VirtualFileStream(const VirtualFileStream&) = delete;
    VirtualFileStream& operator=(const VirtualFileStream&) = delete;
    // The last release: the temporary file is closed and deleted.
    ~VirtualFileStream();

    HResult read(void* buffer, std::uint32_t size, std::uint32_t* done);
    HResult write() const { return kAccessDenied; }
    HResult seek(std::int64_t move, std::uint32_t origin, std::uint64_t* position);
    HResult set_size() const { return kAccessDenied; }
    HResult copy_to(SequentialWriter* target, std::uint64_t size, std::uint64_t* read, std::uint64_t* written);
    HResult commit() const { return kOk; }
    HResult revert() const { return kOk; }
    HResult lock_region() const { return kInvalidFunction; }
    HResult unlock_region() const { return kInvalidFunction; }
    HResult stat(StreamStat* out);
    HResult clone() const { return kNotImplemented; }

    static constexpr std::size_t kCopyBlock = 262'144;

private:
    struct NotOpened {};
    struct Closed {};
    using Slot = std::variant<NotOpened, OpenedFile, Closed>;
    // With the lock held: the open file, fetching it at the first use; nothing once closed.
    const OpenedFile* ensure_open();

    PasteEntry entry_;
    std::shared_ptr<VirtualClipboardState> state_;
    std::uint64_t index_;
    std::mutex lock_;
    Slot slot_ = NotOpened{};
};

}  // namespace velmora::virtual_clipboard

namespace velmora::virtual_clipboard {

// "Velmora paste" in the user's private temporary folder: where the offers' paste folders live.
Result<std::filesystem::path> paste_root();
// A new offer's folder below `root`: "{process id}-{nanoseconds since 1970 in lower-case
// hexadecimal}-{counter of the process, from 0}" (not created).
std::filesystem::path new_paste_folder(const std::filesystem::path& root);
// Whether `folder` has the form of an offer's paste folder below a "Velmora paste" folder.
bool is_paste_folder(const std::filesystem::path& folder);
// Removes the paste folders below `root` left by processes that have ended; answers how many.
std::size_t sweep_paste_folders(const std::filesystem::path& root);

}  // namespace velmora::virtual_clipboard
