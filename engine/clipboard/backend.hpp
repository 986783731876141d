#pragma once
// The clipboard as the clipboard operations see it: formats named by number,
// opened for one operation and closed again, emptied and filled one format at
// a time. The data keeps the Windows encodings (UTF-16 text with its 0 unit,
// "HTML Format" with its header, DIB pictures, DROPFILES lists) whatever the
// clipboard underneath stores, so every rule about sizes and shapes is applied
// to the same bytes on every platform.

#include <cerrno>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "engine/clipboard/contents.hpp"
#include "engine/core/error.hpp"

namespace velmora::clipboard {

// The code of get_data's error for storage over the caller's limit.
inline constexpr int kFormatTooLarge = EFBIG;

class ClipboardBackend {
public:
    virtual ~ClipboardBackend() = default;

    // The identifier of a registered format name; 0 when it cannot be registered.
    virtual std::uint32_t register_format(std::string_view name) = 0;
    // Opens the clipboard for one operation; `for_writing` when it will be emptied and filled.
    virtual Status open(bool for_writing) = 0;
    // Closes what `open` opened; never fails.
    virtual void close() = 0;
    // Whether the format is on the clipboard (the clipboard is open).
    virtual bool is_format_available(std::uint32_t format) = 0;
    // A copy of the format's whole storage (the clipboard is open). Storage of more than `limit`
    // bytes is the error kFormatTooLarge, found before more than about `limit` bytes are read.
    virtual Result<Bytes> get_data(std::uint32_t format, std::size_t limit) = 0;
    // Empties the clipboard and makes this process its owner (open for writing).
    virtual Status empty() = 0;
    // Puts one format on the emptied clipboard (open for writing).
    virtual Status set_data(std::uint32_t format, Bytes data) = 0;
    // A number that changes whenever the clipboard's content changes.
    virtual std::uint32_t sequence_number() = 0;
};

// A clipboard in memory, for tests and for programs without a desktop. Faults
// can be scripted: a clipboard held open by another program, names that
// cannot be registered, formats whose storage the clipboard refuses.
class MemoryClipboard final : public ClipboardBackend {
public:
    std::uint32_t register_format(std::string_view name) override;
    Status open(bool for_writing) override;
    void close() override;
    bool is_format_available(std::uint32_t format) override;
    Result<Bytes> get_data(std::uint32_t format, std::size_t limit) override;
    Status empty() override;
    Status set_data(std::uint32_t format, Bytes data) override;
    std::uint32_t sequence_number() override;

    // ---- test controls; the clipboard need not be open for these
    // Puts data on the clipboard as another program would (not emptying it first).
    void put(std::uint32_t format, Bytes data);
    void put_named(std::string_view name, Bytes data) { put(register_format(name), std::move(data)); }
    void clear();
    const std::map<std::uint32_t, Bytes>& formats() const noexcept { return formats_; }
    std::optional<Bytes> named(std::string_view name);

    bool held_by_other = false;                  // every open fails as when another window has it open
    std::set<std::string, std::less<>> unregisterable;  // names whose registration answers 0
    std::set<std::uint32_t> refused;             // formats whose set_data fails
    bool is_open() const noexcept { return open_; }
    int opens() const noexcept { return opens_; }

private:
    std::map<std::uint32_t, Bytes> formats_;
    std::map<std::string, std::uint32_t, std::less<>> registered_;
    bool open_ = false;
    bool writing_ = false;
    int opens_ = 0;
    std::uint32_t sequence_ = 1;
};

}  // namespace velmora::clipboard
