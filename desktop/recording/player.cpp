#include "desktop/recording/player.hpp"

#include <charconv>
#include <fstream>

namespace velmora::desktop::recordings {
namespace wv = platform::webview;

std::string Player::open(std::filesystem::path video) {
    std::lock_guard lock(mutex_);
    open_.emplace(++last_, std::move(video));
    return std::string(kRecordingScheme) + "://localhost/" + std::to_string(last_);
}

void Player::end() {
    std::lock_guard lock(mutex_);
    open_.reset();
}

std::optional<std::filesystem::path> Player::current(std::string_view path) const {
    std::lock_guard lock(mutex_);
    if (!open_ || path != "/" + std::to_string(open_->first)) return std::nullopt;
    return open_->second;
}

namespace {

wv::SchemeResponse status_only(int status) {
    wv::SchemeResponse r;
    r.status = status;
    r.content_type = "text/plain";
    return r;
}

std::optional<std::uint64_t> number(std::string_view text) {
    std::uint64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

// "bytes=a-b", "bytes=a-" or "bytes=-n" of a file of `size` bytes, as [first, last]; nothing for
// any other form (then the whole file is served), and first > last for one outside the file.
std::optional<std::pair<std::uint64_t, std::uint64_t>> byte_range(std::string_view header, std::uint64_t size) {
    if (!header.starts_with("bytes=")) return std::nullopt;
    header.remove_prefix(6);
    // No byte of an empty file can be asked for.
    if (size == 0) return std::pair{std::uint64_t{1}, std::uint64_t{0}};
    const auto dash = header.find('-');
    if (dash == std::string_view::npos || header.find(',') != std::string_view::npos) return std::nullopt;
    const auto from = header.substr(0, dash), to = header.substr(dash + 1);
    if (from.empty()) {
        const auto tail = number(to);
        if (!tail || *tail == 0) return std::nullopt;
        return std::pair{size - std::min(*tail, size), size - 1};
    }
    const auto first = number(from);
    if (!first) return std::nullopt;
    if (*first >= size) return std::pair{std::uint64_t{1}, std::uint64_t{0}};
    std::uint64_t last = size - 1;
    if (!to.empty()) {
        const auto end = number(to);
        if (!end || *end < *first) return std::nullopt;
        last = std::min(*end, last);
    }
    return std::pair{*first, last};
}

}  // namespace

wv::SchemeResponse serve_recording(const Player& player, const wv::SchemeRequest& request) {
    if (request.method != "GET") return status_only(405);
    const auto path = player.current(request.path);
    if (!path) return status_only(404);
    std::error_code ec;
    const std::uint64_t size = std::filesystem::file_size(*path, ec);
    if (ec) return status_only(404);

    std::optional<std::pair<std::uint64_t, std::uint64_t>> range;
    if (const auto it = request.headers.find("range"); it != request.headers.end()) range = byte_range(it->second, size);
    if (range && range->first > range->second) {
        wv::SchemeResponse r = status_only(416);
        r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(size));
        return r;
    }
    const std::uint64_t first = range ? range->first : 0;
    const std::uint64_t last = range ? range->second : (size == 0 ? 0 : size - 1);
    const std::uint64_t count = size == 0 ? 0 : std::min(last - first + 1, kMaxServedRange);

    wv::SchemeResponse r;
    r.status = range || count < size ? 206 : 200;
    r.content_type = "video/webm";
    r.headers.emplace_back("Accept-Ranges", "bytes");
    if (r.status == 206)
        r.headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(first + count - 1) +
                                                    "/" + std::to_string(size));
    r.body.resize(count);
    std::ifstream in(*path, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(first));
    if (!in.read(reinterpret_cast<char*>(r.body.data()), static_cast<std::streamsize>(count))) return status_only(500);
    return r;
}

}  // namespace velmora::desktop::recordings
