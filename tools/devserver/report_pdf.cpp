#include "tools/devserver/report_pdf.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "engine/core/utf8.hpp"

namespace velmora::devserver {
namespace {

// A4 in points, and the space the text keeps from its edges.
constexpr int kPageWidth = 595, kPageHeight = 842;
constexpr int kLeft = 50, kRight = 50, kTop = 56, kBottom = 56;
constexpr int kFooterBaseline = 30;

struct Face {
    const char* font;  // the resource name of the page's font
    int size, leading, space_before;
    const char* colour;  // the fill colour operator
    bool bold;
};

Face face_of(PdfStyle style) {
    switch (style) {
    case PdfStyle::title: return {"/F2", 16, 22, 0, "0 g", true};
    case PdfStyle::heading: return {"/F2", 11, 15, 8, "0 g", true};
    case PdfStyle::small: return {"/F1", 8, 10, 0, "0.35 g", false};
    case PdfStyle::body: break;
    }
    return {"/F1", 9, 12, 0, "0 g", false};
}

// Helvetica's advance widths of the printable ASCII characters, in thousandths of the size.
constexpr std::array<int, 95> kAsciiWidths = {
    278, 278, 355, 556, 556, 889, 667, 191, 333, 333, 389, 584, 278, 333, 278, 278,   // space to /
    556, 556, 556, 556, 556, 556, 556, 556, 556, 556, 278, 278, 584, 584, 584, 556,   // 0 to ?
    1015, 667, 667, 722, 722, 667, 611, 778, 722, 278, 500, 667, 556, 833, 722, 778,  // @ to O
    667, 778, 722, 667, 611, 722, 667, 944, 667, 667, 611, 278, 278, 278, 469, 556,   // P to _
    333, 556, 556, 500, 556, 556, 278, 556, 556, 222, 222, 500, 222, 833, 556, 556,   // ` to o
    556, 556, 333, 500, 278, 556, 500, 722, 500, 500, 500, 334, 260, 334, 584};       // p to ~

// An upper bound of a WinAnsi byte's width: Helvetica's own for ASCII, the widest letter's for
// the rest, and a quarter more for the bold face, so that a measured line never runs past the margin.
int width_of(unsigned char c, bool bold) {
    const int regular = c >= 0x20 && c < 0x7F ? kAsciiWidths[c - 0x20] : 1000;
    return bold ? regular * 5 / 4 : regular;
}

// A WinAnsi text as a literal string of a content stream: its delimiters and backslashes escaped,
// and every byte outside printable ASCII written in octal, so no byte can end the string or the stream.
std::string literal(std::string_view ansi) {
    std::string out = "(";
    for (const char c : ansi) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '(' || c == ')' || c == '\\') {
            out += '\\';
            out += c;
        } else if (b < 0x20 || b >= 0x7F) {
            char octal[5];
            std::snprintf(octal, sizeof octal, "\\%03o", b);
            out += octal;
        } else {
            out += c;
        }
    }
    return out + ")";
}

// The WinAnsi bytes 0x80 to 0x9F and the characters they show; 0xA0 and above are Latin-1's own.
constexpr std::array<std::pair<char32_t, unsigned char>, 27> kWinAnsiHigh = {{
    {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86}, {0x2021, 0x87},
    {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C}, {0x017D, 0x8E}, {0x2018, 0x91},
    {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95}, {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98},
    {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B}, {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F}}};

// One laid-out line of a page: where it starts, in which face, and its WinAnsi text.
struct Placed {
    int x, y;
    Face face;
    std::string ansi;
};

// The pieces of a line that fit the width, broken after spaces where it can and inside a word
// longer than the width where it must.
std::vector<std::string> wrapped(const std::string& ansi, const Face& face, int width_points) {
    const int most = width_points * 1000;
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < ansi.size()) {
        int used = 0;
        std::size_t end = start, last_space = std::string::npos;
        while (end < ansi.size()) {
            const int w = width_of(static_cast<unsigned char>(ansi[end]), face.bold) * face.size;
            if (used + w > most && end > start) break;
            if (ansi[end] == ' ') last_space = end;
            used += w;
            ++end;
        }
        if (end < ansi.size() && last_space != std::string::npos && last_space > start) {
            out.push_back(ansi.substr(start, last_space - start));
            start = last_space + 1;
        } else {
            out.push_back(ansi.substr(start, end - start));
            start = end;
        }
    }
    if (out.empty()) out.emplace_back();
    return out;
}

std::vector<std::vector<Placed>> laid_out(const std::vector<PdfLine>& lines) {
    const int width = kPageWidth - kLeft - kRight;
    struct Wrapped {
        Face face;
        int indent;
        std::vector<std::string> pieces;
        bool keep;  // with the line after it
    };
    std::vector<Wrapped> all;
    for (const PdfLine& line : lines) {
        const Face face = face_of(line.style);
        const int indent = std::min(std::max(line.indent, 0), width / 2);
        all.push_back({face, indent, wrapped(win_ansi(line.text), face, width - indent),
                       line.keep_with_next || line.style == PdfStyle::heading});
    }
    auto height = [](const Wrapped& w) { return w.face.space_before + w.face.leading * static_cast<int>(w.pieces.size()); };
    std::vector<std::vector<Placed>> pages(1);
    int y = kPageHeight - kTop;
    for (std::size_t k = 0; k < all.size(); ++k) {
        const Wrapped& line = all[k];
        // A run of lines kept together (a heading and the line after it, an event and its hashes)
        // starts a new page rather than be split, unless it is taller than a page.
        if (k == 0 || !all[k - 1].keep) {
            int run = height(line);
            for (std::size_t j = k; all[j].keep && j + 1 < all.size(); ++j) run += height(all[j + 1]);
            if (!pages.back().empty() && y - run < kBottom && run <= kPageHeight - kTop - kBottom) {
                pages.emplace_back();
                y = kPageHeight - kTop;
            }
        }
        if (!pages.back().empty()) y -= line.face.space_before;
        for (const std::string& piece : line.pieces) {
            if (y - line.face.leading < kBottom && !pages.back().empty()) {
                pages.emplace_back();
                y = kPageHeight - kTop;
            }
            y -= line.face.leading;
            pages.back().push_back(Placed{kLeft + line.indent, y, line.face, piece});
        }
    }
    return pages;
}

std::string content_of(const std::vector<Placed>& page, std::string_view footer) {
    std::string out;
    auto show = [&](int x, int y, const Face& face, std::string_view ansi) {
        out += "BT ";
        out += face.colour;
        out += ' ';
        out += face.font;
        out += ' ' + std::to_string(face.size) + " Tf 1 0 0 1 " + std::to_string(x) + ' ' + std::to_string(y) + " Tm " +
               literal(ansi) + " Tj ET\n";
    };
    for (const Placed& p : page)
        if (!p.ansi.empty()) show(p.x, p.y, p.face, p.ansi);
    const Face small = face_of(PdfStyle::small);
    show(kLeft, kFooterBaseline, small, footer);
    return out;
}

}  // namespace

std::string win_ansi(std::string_view utf8) {
    std::string out;
    for (std::size_t at = 0; at < utf8.size();) {
        const char32_t c = utf8::next(utf8, at);
        if (c == '\t' || c == '\n' || c == '\r') {
            out += ' ';
        } else if (c == utf8::kIllFormed || utf8::is_control(c) || c > 0xFF) {
            char shown = '?';
            for (const auto& [scalar, byte] : kWinAnsiHigh)
                if (scalar == c) shown = static_cast<char>(byte);
            out += shown;
        } else {
            out += static_cast<char>(c);  // ASCII and Latin-1, which WinAnsi keeps where they are
        }
    }
    return out;
}

std::string pdf_document(std::string_view title, const std::vector<PdfLine>& lines) {
    const auto pages = laid_out(lines);
    const std::string ansi_title = win_ansi(title);
    std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";  // the second line marks the file as binary
    std::vector<std::size_t> offsets;                    // of objects 1, 2, ..., in order
    auto object = [&](const std::string& body) {
        offsets.push_back(out.size());
        out += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
    };
    // 1 the catalogue, 2 the page tree, 3 and 4 the fonts, 5 the properties, then each page and its content.
    constexpr std::size_t kFirstPage = 6;
    std::string kids;
    for (std::size_t p = 0; p < pages.size(); ++p) kids += (p ? " " : "") + std::to_string(kFirstPage + 2 * p) + " 0 R";
    object("<< /Type /Catalog /Pages 2 0 R >>");
    object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages.size()) + " >>");
    object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
    object("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold /Encoding /WinAnsiEncoding >>");
    // The properties' strings are PDFDocEncoding, which is ASCII's below 0x80.
    std::string ascii_title;
    for (const char c : ansi_title) ascii_title += static_cast<unsigned char>(c) < 0x80 ? c : '?';
    object("<< /Title " + literal(ascii_title) + " /Producer (Velmora development server) >>");
    for (std::size_t p = 0; p < pages.size(); ++p) {
        const std::size_t page_object = kFirstPage + 2 * p;
        object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + std::to_string(kPageWidth) + " " +
               std::to_string(kPageHeight) + "] /Resources << /Font << /F1 3 0 R /F2 4 0 R >> >> /Contents " +
               std::to_string(page_object + 1) + " 0 R >>");
        const std::string footer = ansi_title + " \xB7 Page " + std::to_string(p + 1) + " of " + std::to_string(pages.size());
        const std::string content = content_of(pages[p], footer);
        object("<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream");
    }
    const std::size_t xref = out.size();
    out += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
    for (const std::size_t at : offsets) {
        char entry[24];
        std::snprintf(entry, sizeof entry, "%010zu 00000 n \n", at);
        out += entry;
    }
    out += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R /Info 5 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return out;
}

}  // namespace velmora::devserver
