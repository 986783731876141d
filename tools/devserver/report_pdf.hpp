#pragma once
// A small PDF 1.4 writer for the server's printable reports: lines of text in the standard
// Helvetica fonts (which every reader has, so nothing is embedded) on A4 pages, wrapped at the
// page's width and broken onto as many pages as they take, each page numbered at its foot.
// Texts are UTF-8; a character the fonts' WinAnsi encoding cannot show is printed as "?".

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace velmora::devserver {

enum class PdfStyle : std::uint8_t {
    title,    // bold, large
    heading,  // bold
    body,
    small,    // smaller and grey, as for hashes
};

struct PdfLine {
    std::string text;  // UTF-8; an empty text is a blank line
    PdfStyle style = PdfStyle::body;
    int indent = 0;  // points from the left margin, for the line and its continuations
    bool keep_with_next = false;  // on one page with the line after it, as a heading always is
};

// The whole file. `title` names the document in its properties and at each page's foot.
std::string pdf_document(std::string_view title, const std::vector<PdfLine>& lines);

// A UTF-8 text in the fonts' WinAnsi encoding: what it cannot show, control characters and
// broken UTF-8 become "?", tabs and line breaks a space.
std::string win_ansi(std::string_view utf8);

}  // namespace velmora::devserver
