/*
 * Keeps clipboard data in a map from format number to bytes, with two flags deciding which calls
 * succeed. A writer opens for writing, empties, sets each format and closes; a reader can query
 * and copy but gets an error from the changing calls. The test controls work on the same map
 * without looking at the flags. Every change to the map also advances the sequence number.
 */
#include "engine/clipboard/backend.hpp"

#include <cerrno>

namespace velmora::clipboard {

namespace {
// The errors the in-memory clipboard reports where a real one fails.
constexpr int kHeldOpen = EBUSY;
constexpr int kNotOpen = EBADF;
constexpr int kAbsent = ENOENT;
constexpr int kNoMemory = ENOMEM;
// Registered format identifiers lie in 0xC000-0xFFFF.
constexpr std::uint32_t kFirstRegistered = 0xC000;
}  // namespace

std::uint32_t MemoryClipboard::register_format(std::string_view name) {
    if (name.empty() || unregisterable.contains(name)) return 0;
    if (auto it = registered_.find(name); it != registered_.end()) return it->second;
    // Names are never removed, so the count gives an unused identifier: the first name gets
    // 0xC000, the second 0xC001.
    const auto id = kFirstRegistered + static_cast<std::uint32_t>(registered_.size());
    registered_.emplace(std::string(name), id);
    return id;
}

Status MemoryClipboard::open(bool for_writing) {
    // Opens do not nest: a second one before close fails just as if another program held the
    // clipboard, and is not counted.
    if (held_by_other || open_) return fail(Error::platform("OpenClipboard failed", kHeldOpen));
    open_ = true;
    writing_ = for_writing;
    ++opens_;
    return {};
}

void MemoryClipboard::close() {
    open_ = false;
    writing_ = false;
}

bool MemoryClipboard::is_format_available(std::uint32_t format) { return open_ && formats_.contains(format); }

Result<Bytes> MemoryClipboard::get_data(std::uint32_t format, std::size_t limit) {
    if (!open_) return fail(Error::platform("GetClipboardData failed", kNotOpen));
    auto it = formats_.find(format);
    if (it == formats_.end()) return fail(Error::platform("GetClipboardData failed", kAbsent));
    // Checked before the copy is made; storage of exactly the limit passes.
    if (it->second.size() > limit) return fail(Error::platform("The clipboard format is too large", kFormatTooLarge));
    return it->second;
}

Status MemoryClipboard::empty() {
    if (!open_ || !writing_) return fail(Error::platform("EmptyClipboard failed", kNotOpen));
    formats_.clear();
    ++sequence_;
    return {};
}

Status MemoryClipboard::set_data(std::uint32_t format, Bytes data) {
    if (!open_ || !writing_) return fail(Error::platform("SetClipboardData failed", kNotOpen));
    // Refused before the map is touched, so earlier data and the sequence number stay as they
    // were.
    if (refused.contains(format)) return fail(Error::platform("SetClipboardData failed", kNoMemory));
    formats_[format] = std::move(data);
    ++sequence_;
    return {};
}

std::uint32_t MemoryClipboard::sequence_number() { return sequence_; }

void MemoryClipboard::put(std::uint32_t format, Bytes data) {
    formats_[format] = std::move(data);
    ++sequence_;
}

void MemoryClipboard::clear() {
    formats_.clear();
    ++sequence_;
}

std::optional<Bytes> MemoryClipboard::named(std::string_view name) {
    // Looking up a new name registers it, which takes the next identifier.
    auto it = formats_.find(register_format(name));
    if (it == formats_.end()) return std::nullopt;
    return it->second;
}

}  // namespace velmora::clipboard
