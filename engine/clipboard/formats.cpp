#include "engine/clipboard/formats.hpp"

#include <charconv>
#include <cstring>
#include <cstdio>

#include "engine/core/little_endian.hpp"
#include "engine/core/utf8.hpp"

namespace velmora::clipboard {

// ---- UTF-16 text

std::u16string to_utf16(std::string_view text) {
    std::u16string units;
    units.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        char32_t c = utf8::next(text, at);
        if (c == utf8::kIllFormed) c = 0xFFFD;
        if (c >= 0x10000) {
            c -= 0x10000;
            units.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
            units.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
        } else {
            units.push_back(static_cast<char16_t>(c));
        }
    }
    return units;
}

Bytes utf16_with_terminator(std::string_view text) {
    const std::u16string units = to_utf16(text);
    Bytes out((units.size() + 1) * 2, 0);
    for (std::size_t i = 0; i < units.size(); ++i) put_le<std::uint16_t>(out.data() + 2 * i, units[i]);
    return out;
}

std::u16string utf16_units(const std::uint8_t* bytes, std::size_t size) {
    std::u16string units;
    units.reserve(size / 2);
    for (std::size_t i = 0; i + 1 < size; i += 2) {
        const auto u = get_le<std::uint16_t>(bytes + i);
        if (u == 0) break;
        units.push_back(static_cast<char16_t>(u));
    }
    return units;
}

Result<std::string> utf16_to_utf8(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    for (std::size_t i = 0; i < units.size(); ++i) {
        char32_t c = units[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 && units[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            return fail("invalid utf-16: lone surrogate found");
        }
        utf8::append_scalar(out, c);
    }
    return out;
}

// ---- "HTML Format"

std::string wrap_fragment(std::string_view fragment) {
    std::string out = "<html><body>\r\n";
    out += kStartFragmentMarker;
    out += fragment;
    out += kEndFragmentMarker;
    out += "\r\n</body></html>";
    return out;
}

Bytes encode_html_format(std::string_view document) {
    std::string wrapped;
    if (document.find(kStartFragmentMarker) == std::string_view::npos ||
        document.find(kEndFragmentMarker) == std::string_view::npos) {
        wrapped = wrap_fragment(document);
        document = wrapped;
    }
    const std::size_t start_fragment = document.find(kStartFragmentMarker) + kStartFragmentMarker.size();
    const std::size_t end_fragment = document.find(kEndFragmentMarker);
    char header[kHtmlHeaderBytes + 1];
    std::snprintf(header, sizeof header,
                  "Version:0.9\r\nStartHTML:%010zu\r\nEndHTML:%010zu\r\nStartFragment:%010zu\r\nEndFragment:%010zu\r\n",
                  kHtmlHeaderBytes, kHtmlHeaderBytes + document.size(), kHtmlHeaderBytes + start_fragment,
                  kHtmlHeaderBytes + end_fragment);
    Bytes out;
    out.reserve(kHtmlHeaderBytes + document.size() + 1);
    out.insert(out.end(), header, header + kHtmlHeaderBytes);
    out.insert(out.end(), document.begin(), document.end());
    out.push_back(0);
    return out;
}

std::optional<std::int64_t> html_header_value(std::string_view header, std::string_view key) {
    while (!header.empty()) {
        const std::size_t lf = header.find('\n');
        std::string_view line = header.substr(0, lf);
        header = lf == std::string_view::npos ? std::string_view{} : header.substr(lf + 1);
        if (lf != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
        if (line.size() <= key.size() || !line.starts_with(key) || line[key.size()] != ':') continue;
        std::string_view value = line.substr(key.size() + 1);
        const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v'; };
        while (!value.empty() && space(value.front())) value.remove_prefix(1);
        while (!value.empty() && space(value.back())) value.remove_suffix(1);
        if (value.starts_with('+')) {
            value.remove_prefix(1);
            if (value.starts_with('-') || value.starts_with('+')) return std::nullopt;
        }
        std::int64_t v = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), v);
        if (ec != std::errc{} || end != value.data() + value.size() || value.empty()) return std::nullopt;
        return v;
    }
    return std::nullopt;
}

std::optional<std::string> decode_html_format(const Bytes& data) {
    std::size_t n = 0;
    while (n < data.size() && data[n] != 0) ++n;
    const std::string_view all(reinterpret_cast<const char*>(data.data()), n);
    std::optional<std::string_view> header;
    for (std::size_t cut = 0; cut < 4 && !header; ++cut) {
        const std::size_t want = std::min<std::size_t>(n, 512);
        if (want < cut) break;
        std::size_t scalars = 0;
        if (utf8::count(all.substr(0, want - cut), scalars)) header = all.substr(0, want - cut);
    }
    if (!header) return std::nullopt;
    const auto in_range = [n](std::int64_t from, std::int64_t to) {
        return from >= 0 && from < to && static_cast<std::uint64_t>(to) <= n;
    };
    const auto start_html = html_header_value(*header, "StartHTML");
    const auto end_html = html_header_value(*header, "EndHTML");
    if (start_html && end_html && *start_html >= 0) {
        if (!in_range(*start_html, *end_html)) return std::nullopt;
        return utf8::sanitized(all.substr(static_cast<std::size_t>(*start_html),
                                          static_cast<std::size_t>(*end_html - *start_html)));
    }
    const auto start_fragment = html_header_value(*header, "StartFragment");
    const auto end_fragment = html_header_value(*header, "EndFragment");
    if (start_fragment && end_fragment && in_range(*start_fragment, *end_fragment))
        return wrap_fragment(utf8::sanitized(all.substr(static_cast<std::size_t>(*start_fragment),
                                                        static_cast<std::size_t>(*end_fragment - *start_fragment))));
    return std::nullopt;
}

// ---- pictures

namespace {

// Where a checked DIB keeps its parts.
struct DibLayout {
    bool masks = false;
    std::uint64_t colour_start = 0;  // palette, then pixel rows
    std::uint64_t entries = 0;
    std::uint64_t pixels = 0;
    std::size_t normalized_offset() const { return 40 + (masks ? 12 : 0) + static_cast<std::size_t>(4 * entries); }
};

Result<DibLayout> check_dib(const Bytes& dib) {
    if (dib.size() > kMaxFormatBytes) return fail("The picture is too large");
    if (dib.size() < 40) return fail("Not a bitmap");
    const std::uint8_t* p = dib.data();
    const auto header_size = get_le<std::uint32_t>(p);
    if ((header_size != 40 && header_size != 52 && header_size != 56 && header_size != 108 && header_size != 124) ||
        header_size > dib.size())
        return fail("Unsupported bitmap header");
    const auto width = get_le<std::uint32_t>(p + 4);
    const auto height = static_cast<std::int32_t>(get_le<std::uint32_t>(p + 8));
    const std::int64_t magnitude = height < 0 ? -static_cast<std::int64_t>(height) : height;
    if (width < 1 || width > 32'768 || height == 0 || magnitude > 32'768) return fail("Unsupported picture size");
    const auto bits = get_le<std::uint16_t>(p + 14);
    if (bits != 1 && bits != 4 && bits != 8 && bits != 16 && bits != 24 && bits != 32)
        return fail("Unsupported bitmap depth");
    const auto compression = get_le<std::uint32_t>(p + 16);
    DibLayout layout;
    layout.masks = compression == 3;
    if (compression != 0 && !(layout.masks && (bits == 16 || bits == 32)))
        return fail("Compressed pictures are not put on the clipboard");
    const auto colours = get_le<std::uint32_t>(p + 32);
    if (bits <= 8) {
        const std::uint32_t full = 1u << bits;
        if (colours > full) return fail("Unsupported bitmap palette");
        layout.entries = colours == 0 ? full : colours;
    } else {
        if (colours > 256) return fail("Unsupported bitmap palette");
        layout.entries = colours;
    }
    layout.colour_start = header_size == 40 && layout.masks ? 52 : header_size;
    const std::uint64_t row = (static_cast<std::uint64_t>(width) * bits + 31) / 32 * 4;
    layout.pixels = row * static_cast<std::uint64_t>(magnitude);
    if (dib.size() < layout.colour_start + 4 * layout.entries + layout.pixels) return fail("Truncated picture");
    return layout;
}

// The normalised header (and masks) of a checked DIB into `out`, which may be `in` itself.
void write_normalized_header(const std::uint8_t* in, const DibLayout& layout, std::uint8_t* out) {
    std::uint8_t header[52];
    std::memcpy(header, in, 40);
    if (layout.masks) std::memcpy(header + 40, in + 40, 12);
    put_le<std::uint32_t>(header, 40);
    put_le<std::uint16_t>(header + 12, 1);
    put_le<std::uint32_t>(header + 20, layout.masks ? static_cast<std::uint32_t>(layout.pixels) : 0);
    put_le<std::uint32_t>(header + 36, 0);
    // Width, height, bit count, compression, resolutions and colour count stay as they are.
    std::memcpy(out, header, layout.masks ? 52 : 40);
}

}  // namespace

Result<NormalizedDib> normalize_dib(const Bytes& dib) {
    auto layout = check_dib(dib);
    if (!layout) return fail(std::move(layout.error()));
    NormalizedDib out;
    out.pixel_offset = layout->normalized_offset();
    const std::size_t colour_bytes = static_cast<std::size_t>(4 * layout->entries + layout->pixels);
    out.dib.resize(out.pixel_offset + static_cast<std::size_t>(layout->pixels));
    write_normalized_header(dib.data(), *layout, out.dib.data());
    std::memcpy(out.dib.data() + (layout->masks ? 52 : 40), dib.data() + layout->colour_start, colour_bytes);
    return out;
}

Status normalize_dib_in_place(Bytes& dib) {
    auto layout = check_dib(dib);
    if (!layout) return fail(std::move(layout.error()));
    const std::size_t colour_bytes = static_cast<std::size_t>(4 * layout->entries + layout->pixels);
    const std::size_t colour_to = layout->masks ? 52 : 40;
    // The new header is never longer than the old one: the colour data moves towards the front.
    write_normalized_header(dib.data(), *layout, dib.data());
    if (colour_to != layout->colour_start)
        std::memmove(dib.data() + colour_to, dib.data() + layout->colour_start, colour_bytes);
    dib.resize(colour_to + colour_bytes);
    return {};
}

Result<Bytes> dib_to_bmp_file(const Bytes& dib) {
    auto normalized = normalize_dib(dib);
    if (!normalized) return fail(std::move(normalized.error()));
    Bytes file(14 + normalized->dib.size());
    file[0] = 'B';
    file[1] = 'M';
    put_le<std::uint32_t>(file.data() + 2, static_cast<std::uint32_t>(file.size()));
    put_le<std::uint32_t>(file.data() + 6, 0);
    put_le<std::uint32_t>(file.data() + 10, static_cast<std::uint32_t>(14 + normalized->pixel_offset));
    std::copy(normalized->dib.begin(), normalized->dib.end(), file.begin() + 14);
    return file;
}

Result<Bytes> bmp_file_to_dib(const Bytes& file) {
    if (file.size() < 55 || file.size() > kMaxFormatBytes || file[0] != 'B' || file[1] != 'M')
        return fail("Not a picture this clipboard can hold");
    auto normalized = normalize_dib(Bytes(file.begin() + 14, file.end()));
    if (!normalized) return fail(std::move(normalized.error()));
    return std::move(normalized->dib);
}

// ---- copied files

Bytes build_drop_files(const std::vector<std::string>& paths) {
    Bytes out(kDropFilesHeaderBytes, 0);
    put_le<std::uint32_t>(out.data(), kDropFilesHeaderBytes);
    put_le<std::uint32_t>(out.data() + 16, 1);
    for (const auto& path : paths) {
        const Bytes units = utf16_with_terminator(path);
        out.insert(out.end(), units.begin(), units.end());
    }
    out.push_back(0);
    out.push_back(0);
    return out;
}

std::vector<std::u16string> drop_file_names(const Bytes& data) {
    std::vector<std::u16string> names;
    if (data.size() < kDropFilesHeaderBytes) return names;
    const auto offset = get_le<std::uint32_t>(data.data());
    const bool wide = get_le<std::uint32_t>(data.data() + 16) != 0;
    if (offset > data.size()) return names;
    std::u16string name;
    for (std::size_t at = offset; at < data.size();) {
        char16_t unit;
        if (wide) {
            if (at + 2 > data.size()) break;
            unit = static_cast<char16_t>(get_le<std::uint16_t>(data.data() + at));
            at += 2;
        } else {
            unit = data[at++];
        }
        if (unit != 0) {
            name.push_back(unit);
            continue;
        }
        if (name.empty()) return names;
        names.push_back(std::move(name));
        name.clear();
    }
    if (!name.empty()) names.push_back(std::move(name));
    return names;
}

}  // namespace velmora::clipboard
