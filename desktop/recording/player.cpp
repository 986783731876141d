/*
 * Hands out a numbered address for one video at a time and answers the web view's requests for it
 * in bounded pieces. Opening a video replaces the one before it, and a request is matched against
 * the current number before any file is touched. The Range header is then reduced to a start and a
 * last byte, both inclusive, which decide the status, the headers and the part of the file that is
 * read. The opening is guarded by a mutex, so requests may arrive while another thread opens or
 * ends playback.
 */
#include "desktop/recording/player.hpp"

#include <charconv>
#include <fstream>

#include "desktop/runtime/header_text.hpp"
#include "engine/core/utf8.hpp"

namespace velmora::desktop::recordings {
namespace wv = platform::webview;

std::string Player::open(std::filesystem::path video) {
    std::lock_guard lock(mutex_);
    // The counter is raised before use, so the first address ends in "/1".
    open_.emplace(++last_, std::move(video));
    return std::string(kRecordingScheme) + "://localhost/" + std::to_string(last_);
}

void Player::end() {
    std::lock_guard lock(mutex_);
    // The counter is left alone, so the next opening does not reuse a number that was already
    // given out.
    open_.reset();
}

std::optional<std::filesystem::path> Player::current(std::string_view path) const {
    std::lock_guard lock(mutex_);
    // The whole path is compared as text: for opening 3 only "/3" matches, not "/03". The caller
    // gets its own copy of the file path, which stays valid if another opening replaces this one
    // after the lock is released.
    if (!open_ || path != "/" + std::to_string(open_->first)) return std::nullopt;
    return open_->second;
}

namespace {

// No headers, no body.
wv::SchemeResponse status_only(int status) {
    wv::SchemeResponse r;
    r.status = status;
    r.content_type = "text/plain";
    return r;
}

// One or more digits after at most one "+", within 64 bits.
std::optional<std::uint64_t> number(std::string_view text) {
    // from_chars does not accept a "+", so one is taken off first; a second one makes the parse
    // fail, as does a number too large for 64 bits.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return v;
}

}  // namespace

// For a file of 1000 bytes, "bytes=200-299,500-" gives 200 to 299, "bytes=-100" gives 900 to 999,
// and "bytes=900-5000" is cut to 900 to 999.
RangeAsked read_range(std::optional<std::string_view> header, std::uint64_t total) {
    using Kind = RangeAsked::Kind;
    if (!header) return {};
    const std::string_view text = utf8::trim_white_space(*header);
    if (text.size() < 6 || !text.starts_with("bytes=")) return {};
    std::string_view first = text.substr(6);
    first = utf8::trim_white_space(first.substr(0, first.find(',')));
    const auto dash = first.find('-');
    if (dash == std::string_view::npos) return {};
    const std::string_view from = utf8::trim_white_space(first.substr(0, dash)), to = utf8::trim_white_space(first.substr(dash + 1));
    if (from.empty() && to.empty()) return {};
    std::uint64_t start = 0, last = 0;
    if (from.empty()) {
        const auto count = number(to);
        if (!count || *count == 0) return {Kind::unsatisfiable};
        // A count larger than the file means all of it; the test also keeps the subtraction from
        // wrapping.
        start = *count >= total ? 0 : total - *count;
        last = total == 0 ? 0 : total - 1;
    } else if (to.empty()) {
        const auto begin = number(from);
        if (!begin) return {};
        start = *begin;
        last = total == 0 ? 0 : total - 1;
    } else {
        const auto begin = number(from), end = number(to);
        if (!begin || !end || *begin > *end) return {};
        start = *begin;
        last = std::min(*end, total == 0 ? 0 : total - 1);
    }
    // A start equal to the size is already one past the last byte. An empty file has no byte to
    // give, so each well-formed range on it ends here.
    if (total == 0 || start >= total) return {Kind::unsatisfiable};
    return {Kind::piece, start, last};
}

wv::SchemeResponse serve_recording(const Player& player, const wv::SchemeRequest& request, std::string_view page_origin) {
    // Only the main window plays recordings: another window's request has no opening to serve.
    const auto path = request.window == "main" ? player.current(request.path) : std::nullopt;
    if (!path) return status_only(404);
    std::ifstream in(*path, std::ios::binary);
    if (!in) return status_only(404);
    std::error_code ec;
    std::uint64_t total = std::filesystem::file_size(*path, ec);
    if (ec) total = 0;

    wv::SchemeResponse r;
    r.content_type = "video/webm";
    r.headers = {{"Accept-Ranges", "bytes"}, {"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"},
                 {"Access-Control-Allow-Origin", std::string(page_origin)}, {"Access-Control-Expose-Headers", "Content-Range"}};
    std::optional<std::string_view> header;
    // The check on the text upholds what read_range requires of its header; a value that fails it
    // is treated as absent.
    if (const auto it = request.headers.find("range"); it != request.headers.end() && runtime::is_header_text(it->second))
        header = it->second;
    const RangeAsked asked = read_range(header, total);
    if (asked.kind == RangeAsked::Kind::unsatisfiable) {
        r.status = 416;
        r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(total));
        return r;
    }
    std::uint64_t start = 0, last = total == 0 ? 0 : total - 1;
    bool partial = false;
    if (asked.kind == RangeAsked::Kind::piece) {
        start = asked.start;
        // For a 5 MiB file, "bytes=0-" is answered with bytes 0 to 2097151, and the total in
        // Content-Range tells the page that more remains.
        last = std::min(asked.last, asked.start + kMaxServedRange - 1);
        partial = true;
    } else if (total > kMaxServedRange) {
        last = kMaxServedRange - 1;
        partial = true;
    }
    // last is 0 for an empty file as well as for a file of one byte, so without this test an empty
    // file would get a body of one byte.
    if (total > 0) {
        r.body.resize(static_cast<std::size_t>(last - start + 1));
        in.seekg(static_cast<std::streamoff>(start));
        if (!in) return status_only(500);
        in.read(reinterpret_cast<char*>(r.body.data()), static_cast<std::streamsize>(r.body.size()));
        // Reaching the end of the file early does not set bad(), so the body is cut to the bytes
        // that were read and Content-Length is taken from it afterwards.
        if (in.bad()) return status_only(500);
        r.body.resize(static_cast<std::size_t>(in.gcount()));
    }
    r.headers.emplace_back("Content-Length", std::to_string(r.body.size()));
    r.status = partial ? 206 : 200;
    if (partial)
        r.headers.emplace_back("Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(last) + "/" +
                                                    std::to_string(total));
    return r;
}

}  // namespace velmora::desktop::recordings
