#include "engine/history/history.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "engine/core/fd.hpp"
#include "engine/core/utf8.hpp"
#include "engine/history/redact.hpp"

namespace velmora::history {
namespace {

std::string system_error_text(int code) {
    return std::string(std::strerror(code)) + " (os error " + std::to_string(code) + ")";
}

// The text with its trailing white space removed.
void trim_end(std::string& text) {
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t start = end - 1;
        while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
        std::size_t at = start;
        const char32_t c = utf8::next(text, at);
        if (c == utf8::kIllFormed || at != end || !utf8::is_white_space(c)) break;
        end = start;
    }
    text.resize(end);
}

}  // namespace

Result<Tail> read_tail(const std::filesystem::path& path, std::size_t limit, const OwnerCheck& owner_check) {
    // The path itself is opened, never what a link in its last part names.
    Fd handle(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!handle) return fail(std::string(kCouldNotOpen));
    struct stat status {};
    if (::fstat(handle.get(), &status) != 0) return fail(system_error_text(errno));
    if (!S_ISREG(status.st_mode)) return fail(std::string(kNotPlainFile));
    // Reopened through the descriptor, so it is the file that was looked at.
    const std::string through = "/proc/self/fd/" + std::to_string(handle.get());
    Fd file(::open(through.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
    if (!file) return fail(std::string(kCouldNotOpen));
    if (!owner_check(file.get(), status)) return fail(std::string(kNotOwned));
    Tail tail;
    const auto size = static_cast<std::uint64_t>(status.st_size);
    tail.cut = size > limit;
    if (tail.cut && ::lseek(file.get(), static_cast<off_t>(size - limit), SEEK_SET) < 0)
        return fail(system_error_text(errno));
    tail.bytes.resize(limit);
    std::size_t got = 0;
    while (got < limit) {
        const ssize_t n = ::read(file.get(), tail.bytes.data() + got, limit - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return fail(system_error_text(errno));
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    tail.bytes.resize(got);
    return tail;
}

std::vector<std::string> join_continuations(std::vector<std::string> lines, char continuation) {
    std::vector<std::string> out;
    for (std::string& line : lines) {
        if (!out.empty() && !out.back().empty() && out.back().back() == continuation) {
            std::string& last = out.back();
            last.pop_back();
            trim_end(last);
            last += ' ';
            last += line;
        } else {
            out.push_back(std::move(line));
        }
    }
    return out;
}

Lines split_history(std::span<const std::uint8_t> bytes, bool cut, char continuation) {
    const std::string text = utf8::sanitized(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    std::vector<std::string> pieces;
    std::size_t at = 0;
    while (true) {
        const std::size_t lf = text.find('\n', at);
        std::string piece = text.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
        while (!piece.empty() && piece.back() == '\r') piece.pop_back();
        pieces.push_back(std::move(piece));
        if (lf == std::string::npos) break;
        at = lf + 1;
    }
    if (pieces.back().empty()) pieces.pop_back();
    Lines out;
    out.lines = join_continuations(std::move(pieces), continuation);
    if (cut && !out.lines.empty()) out.lines.erase(out.lines.begin());
    bool dropped = false;
    if (out.lines.size() > kLinesPerFile) {
        out.lines.erase(out.lines.begin(), out.lines.end() - static_cast<std::ptrdiff_t>(kLinesPerFile));
        dropped = true;
    }
    out.truncated = cut || dropped;
    return out;
}

json::Value skipped_entry(std::string_view user, std::string_view shell, std::string_view reason) {
    return json::object({{"shell", shell}, {"skipped", reason}, {"user", user}});
}

json::Value read_person_history(std::string_view user, std::string_view shell, const std::filesystem::path& path,
                                const OwnerCheck& owner_check) {
    auto tail = read_tail(path, kTailLimit, owner_check);
    if (!tail) return skipped_entry(user, shell, tail.error().message());
    const char continuation = shell.size() >= 10 && shell.substr(0, 10) == "powershell" ? '`' : '\\';
    Lines lines = split_history(tail->bytes, tail->cut, continuation);
    json::Array redacted_lines;
    std::uint64_t redacted = 0;
    for (const std::string& line : lines.lines) {
        Redacted r = redact_line(line);
        redacted += r.count;
        redacted_lines.emplace_back(std::move(r.text));
    }
    return json::object({{"lines", std::move(redacted_lines)},
                         {"redacted", redacted},
                         {"shell", shell},
                         {"truncated", lines.truncated},
                         {"user", user}});
}

json::Value history_answer(std::vector<json::Value> entries) {
    std::size_t budget = kAnswerStart;
    std::uint64_t left_out = 0;
    json::Array people;
    for (json::Value& entry : entries) {
        const std::size_t n = json::to_text(entry).size();
        if (budget + n + 1 <= kFullEntryBudget) {
            people.push_back(std::move(entry));
            budget += n + 1;
            continue;
        }
        const auto member = [&entry](std::string_view name) -> json::Value {
            const json::Value* found = entry.find(name);
            return found != nullptr ? *found : json::Value(nullptr);
        };
        json::Value placeholder = json::object({{"shell", member("shell")}, {"skipped", kLeftOut}, {"user", member("user")}});
        const std::size_t m = json::to_text(placeholder).size();
        if (budget + m + 1 <= kPlaceholderBudget) {
            people.push_back(std::move(placeholder));
            budget += m + 1;
        } else {
            left_out += 1;
        }
    }
    json::Object answer{{"people", std::move(people)}};
    if (left_out > 0) answer.emplace("leftOut", left_out);
    return answer;
}

}  // namespace velmora::history
