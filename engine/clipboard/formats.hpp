#pragma once
// The byte forms of the clipboard formats, free of any clipboard: UTF-16 text
// with its terminating unit, "HTML Format" data with its offset header, DIB
// pictures and their .bmp files, and DROPFILES file lists.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/clipboard/contents.hpp"
#include "engine/core/error.hpp"

namespace velmora::clipboard {

// ---- UTF-16 text

// The text's UTF-16LE code units and one 0 unit (ill-formed UTF-8 becomes U+FFFD).
Bytes utf16_with_terminator(std::string_view text);
// The UTF-16 code units of the text (no terminator).
std::u16string to_utf16(std::string_view text);
// The even part of `bytes` taken as UTF-16LE units, cut at the first 0 unit.
std::u16string utf16_units(const std::uint8_t* bytes, std::size_t size);
// Strict decoding: an unpaired surrogate fails with "invalid utf-16: lone surrogate found".
Result<std::string> utf16_to_utf8(std::u16string_view units);

// ---- "HTML Format"

inline constexpr std::size_t kHtmlHeaderBytes = 105;
inline constexpr std::string_view kStartFragmentMarker = "<!--StartFragment-->";
inline constexpr std::string_view kEndFragmentMarker = "<!--EndFragment-->";

// The fragment inside the minimal document the format's readers expect.
std::string wrap_fragment(std::string_view fragment);
// Header, document (wrapped unless it holds both fragment markers) and one 0 byte.
Bytes encode_html_format(std::string_view document);
// The document the data's offsets name, or nothing when they name none.
std::optional<std::string> decode_html_format(const Bytes& data);
// The signed value of the first "key:" line of the header, or nothing.
std::optional<std::int64_t> html_header_value(std::string_view header, std::string_view key);

// ---- pictures

struct NormalizedDib {
    Bytes dib;
    std::size_t pixel_offset = 0;  // from the start of `dib`
};

// Checks a DIB and rebuilds it with a 40-byte header, dropping what follows its pixel rows.
Result<NormalizedDib> normalize_dib(const Bytes& dib);
// The same, rebuilding the picture in its own storage.
Status normalize_dib_in_place(Bytes& dib);
// A .bmp file of the normalised picture.
Result<Bytes> dib_to_bmp_file(const Bytes& dib);
// The normalised DIB of a .bmp file.
Result<Bytes> bmp_file_to_dib(const Bytes& file);

// ---- copied files

inline constexpr std::size_t kDropFilesHeaderBytes = 20;
// A wide DROPFILES list of the paths, in order.
Bytes build_drop_files(const std::vector<std::string>& paths);
// The names a DROPFILES list holds as UTF-16 units, as DragQueryFileW gives them:
// up to the first empty name or the end of the data.
std::vector<std::u16string> drop_file_names(const Bytes& data);

}  // namespace velmora::clipboard
