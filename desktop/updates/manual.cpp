#include "desktop/updates/manual.hpp"

#include "engine/core/utf8.hpp"

namespace velmora::updates {
namespace asio = boost::asio;

namespace {

bool is_ascii_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

bool is_link(std::string_view word) {
    std::string w;
    bool started = false;
    for (char c : word) {
        if (!started && !is_ascii_alnum(c)) continue;
        started = true;
        w += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    if (w.find("://") != std::string::npos) return true;
    if (w.starts_with("www.") || w.starts_with("mailto:")) return true;
    const std::string_view h = std::string_view(w).substr(0, w.find('/'));
    const auto dot = h.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    const std::string_view after = h.substr(dot + 1);
    if (after.size() < 2) return false;
    for (char c : after)
        if (!is_ascii_letter(c)) return false;
    return true;
}

bool is_blanked(char32_t c) {
    return (c < 0x20 && c != '\n') || (c >= 0x7f && c <= 0x9f) || (c >= 0x200b && c <= 0x200f) ||
           (c >= 0x2028 && c <= 0x202e) || (c >= 0x2060 && c <= 0x206f) || c == 0xfeff;
}

// The line with each word passed through the link test, single-spaced.
std::string clean_line(std::string_view line) {
    std::string out, word;
    auto flush = [&] {
        if (word.empty()) return;
        if (!out.empty()) out += ' ';
        out += next_word_without_links(word);
        word.clear();
    };
    for (std::size_t at = 0; at < line.size();) {
        const std::size_t from = at;
        const char32_t c = utf8::next(line, at);
        if (c != utf8::kIllFormed && utf8::is_white_space(c))
            flush();
        else
            utf8::append(word, line.substr(from, at - from), c);
    }
    flush();
    return out;
}

}  // namespace

std::string next_word_without_links(std::string_view word) {
    return is_link(word) ? std::string(kLinkRemoved) : std::string(word);
}

std::optional<std::string> clean_release_notes(std::string_view notes) {
    // Line ends to LF, then the characters that must not show become spaces.
    std::string text;
    for (std::size_t i = 0; i < notes.size(); ++i) {
        if (notes[i] == '\r') {
            text += '\n';
            if (i + 1 < notes.size() && notes[i + 1] == '\n') ++i;
        } else {
            text += notes[i];
        }
    }
    std::string visible;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t from = at;
        const char32_t c = utf8::next(text, at);
        if (c != utf8::kIllFormed && is_blanked(c))
            visible += ' ';
        else
            utf8::append(visible, std::string_view(text).substr(from, at - from), c);
    }

    std::vector<std::string> lines;
    std::size_t start = 0;
    for (;;) {
        const std::size_t end = visible.find('\n', start);
        std::string line = clean_line(std::string_view(visible).substr(start, end == std::string::npos ? end : end - start));
        if (!line.empty() || (!lines.empty() && !lines.back().empty())) lines.push_back(std::move(line));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    bool cut = false;
    if (lines.size() > kMaxNoteLines) {
        lines.resize(kMaxNoteLines);
        cut = true;
    }
    std::string joined;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) joined += '\n';
        joined += lines[i];
    }
    std::size_t count = 0, at = 0;
    while (at < joined.size() && count < kMaxNoteCharacters) {
        utf8::next(joined, at);
        ++count;
    }
    if (at < joined.size()) {
        joined.resize(at);
        const std::string_view kept = joined;
        // Trailing white space goes: find where the last non-blank character ends.
        std::size_t keep = 0;
        for (std::size_t p = 0; p < kept.size();) {
            const char32_t c = utf8::next(kept, p);
            if (c == utf8::kIllFormed || !utf8::is_white_space(c)) keep = p;
        }
        joined.resize(keep);
        cut = true;
    }
    if (cut) return joined + "\u2026";
    if (joined.empty()) return std::nullopt;
    return joined;
}

std::string quote_installer_argument(std::string_view argument) {
    const bool wrap = argument.empty() || argument.find_first_of(" \t/") != std::string_view::npos;
    std::string out;
    if (wrap) out += '"';
    std::size_t backslashes = 0;
    for (char c : argument) {
        if (c == '\\') {
            out += c;
            ++backslashes;
        } else if (c == '"') {
            out.append(backslashes + 1, '\\');
            out += '"';
            backslashes = 0;
        } else {
            out += c;
            backslashes = 0;
        }
    }
    if (wrap) {
        out.append(backslashes, '\\');
        out += '"';
    }
    return out;
}

std::string installer_parameters(std::span<const std::string> arguments) {
    std::string out = "/P /UPDATE /R /ARGS";
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (arguments[i] == "--launch") {
            ++i;  // and its value
            continue;
        }
        out += ' ';
        out += quote_installer_argument(arguments[i]);
    }
    return out;
}

asio::awaitable<Status> check_install_allowed(const UpdateServices& s) {
    if (!s.no_sessions_open()) co_return fail(std::string(kCloseSessions));
    if (s.launch_mode() != desktop::runtime::LaunchMode::installed_host) co_return Status{};
    auto reply = co_await s.host_status();
    if (!reply) co_return fail(std::move(reply.error()));
    const json::Value* status = reply->is_object() ? reply->find("status") : nullptr;
    const json::Value* paused = status != nullptr && status->is_object() ? status->find("paused") : nullptr;
    const json::Value* active = status != nullptr && status->is_object() ? status->find("active") : nullptr;
    const bool idle = paused != nullptr && paused->is_bool() && *paused->as_bool() && active != nullptr &&
                      active->is_bool() && !*active->as_bool();
    if (!idle) co_return fail(std::string(kPauseHost));
    co_return Status{};
}

asio::awaitable<Result<json::Value>> check_update(PendingUpdate& pending, const UpdateServices& s) {
    auto kind = s.product();
    if (!kind) co_return fail(std::move(kind.error()));
    auto manifest = co_await s.check_release(*kind);
    if (!manifest) co_return fail(std::move(manifest.error()));
    auto found = s.select(*manifest, *kind, s.current_version);
    if (!found) co_return fail(std::move(found.error()));
    {
        // A staged setup program of another version is dropped (its folder with it) outside the lock.
        std::optional<DownloadedUpdate> discarded;
        {
            auto downloaded = pending.downloaded.lock();
            if (*downloaded && (!*found || (*downloaded)->version != (*found)->version)) discarded.swap(*downloaded);
        }
    }
    json::Value answer = nullptr;
    if (*found) {
        json::Object o;
        o.emplace("version", (*found)->version);
        o.emplace("currentVersion", (*found)->current_version);
        answer = json::Value(std::move(o));
    }
    std::optional<AvailableUpdate> replaced;
    {
        auto available = pending.available.lock();
        replaced.swap(*available);
        *available = std::move(*found);
    }
    co_return answer;
}

asio::awaitable<Result<json::Value>> download_update(PendingUpdate& pending, const UpdateServices& s) {
    auto kind = s.product();
    if (!kind) co_return fail(std::move(kind.error()));
    std::optional<AvailableUpdate> taken;
    taken.swap(*pending.available.lock());
    if (!taken || taken->is_viewer != *kind) co_return fail(std::string(kCheckFirst));
    std::optional<std::string> notes;
    if (taken->notes) notes = clean_release_notes(*taken->notes);
    auto staged = co_await s.download(std::move(*taken));
    if (!staged) co_return fail(std::move(staged.error()));
    json::Object answer;
    answer.emplace("version", staged->version);
    answer.emplace("notes", notes ? json::Value(*notes) : json::Value(nullptr));
    std::optional<DownloadedUpdate> replaced(std::move(*staged));
    replaced.swap(*pending.downloaded.lock());
    co_return json::Value(std::move(answer));
}

asio::awaitable<Result<json::Value>> install_update(PendingUpdate& pending, const UpdateServices& s) {
    auto hold = s.update_lock->try_write();
    if (!hold) co_return fail(std::string(kUpdateStarting));
    auto kind = s.product();
    if (!kind) co_return fail(std::move(kind.error()));
    if (auto allowed = co_await check_install_allowed(s); !allowed) co_return fail(std::move(allowed.error()));

    std::optional<DownloadedUpdate> record;
    record.swap(*pending.downloaded.lock());
    if (!record) {
        std::optional<AvailableUpdate> available;
        available.swap(*pending.available.lock());
        if (!available || available->is_viewer != *kind) co_return fail(std::string(kCheckFirst));
        auto staged = co_await s.download(std::move(*available));
        if (!staged) co_return fail(std::move(staged.error()));
        record.emplace(std::move(*staged));
    }
    if (record->is_viewer != *kind) co_return fail(std::string(kCheckFirst));
    if (auto allowed = co_await check_install_allowed(s); !allowed) co_return fail(std::move(allowed.error()));

    const std::string parameters = installer_parameters(s.arguments);
    const std::filesystem::path installer = record->installer;
    // Named, not a temporary inside the co_await: g++ 12 destroys such a temporary twice.
    std::function<Status()> start = [&s, installer, parameters] { return s.start_installer(installer, parameters); };
    auto started = co_await s.run_blocking(std::move(start));
    if (!started) co_return fail(std::move(started.error()));
    // The setup program runs: its folder stays, and the file stays open until this program ends.
    record->keep();
    (void)record->installer_handle.release();
    s.exit(0);
    co_return json::Value(nullptr);
}

}  // namespace velmora::updates
