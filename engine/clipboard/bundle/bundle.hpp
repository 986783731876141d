#pragma once
// The clipboard bundle: one snapshot as a file that travels between the two
// PCs, and the filter every decoded bundle passes before anything of it
// reaches the clipboard. The filter drops or rewrites whatever could make the
// pasting side open a local or network file, run an embedded object or
// update a field: what comes from the other PC is never trusted.
//
// File: the magic "VLCLIP1\n", then records of a type byte (1 text, 2 HTML
// document, 3 RTF, 4 "XML Spreadsheet", 5 DIB), a u32 little-endian length
// and the content. Other types are skipped; each known type appears once.

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "engine/clipboard/contents.hpp"
#include "engine/core/error.hpp"
#include "engine/files/file_names.hpp"  // is_bundle_file_name

namespace velmora::clipboard::bundle {

inline constexpr std::string_view kMagic = "VLCLIP1\n";
inline constexpr std::size_t kMaxBundleBytes = kMaxFormatBytes;

enum RecordType : std::uint8_t { kText = 1, kHtml = 2, kRtf = 3, kSpreadsheet = 4, kPicture = 5 };

// The bundle of every present field, unfiltered.
Result<Bytes> encode(const ClipboardContents& contents);
// The filtered record of a bundle, with at least one field left.
Result<ClipboardContents> decode(const Bytes& bytes);
// The record with every refused field made absent and the markup fields sanitised.
ClipboardContents filter_contents(ClipboardContents contents);
// "Velmora clipboard {seconds}-{sequence}.vlclip"
std::string file_name(std::uint64_t seconds, std::uint32_t sequence);

// ---- steps of the filter
// A text record's content; "Clipboard text is not UTF-8" otherwise.
Result<std::string> record_text(std::string_view bytes);
// One left-to-right pass over the character references that could spell a separator.
std::string decode_entities(std::string_view text);
// HTML or spreadsheet text with file and network references rewritten; nothing when refused.
std::optional<std::string> sanitize_markup(std::string_view input);
// Whether an RTF text passes every rule.
bool is_acceptable_rtf(std::string_view rtf);
// `pattern` must already be lower case; the haystack is compared with ASCII letters lowered.
bool contains_ignore_case(std::string_view haystack, std::string_view pattern);
bool contains_any_ignore_case(std::initializer_list<std::string_view> patterns, std::string_view haystack);

// The nine characters that display like a slash or backslash.
bool is_slash_look_alike(char32_t c) noexcept;
// Whether UTF-8 text holds one of them.
bool holds_slash_look_alike(std::string_view text) noexcept;

}  // namespace velmora::clipboard::bundle
