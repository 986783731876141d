#include "platform/shortcuts/desktop_entry.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include "engine/core/fd.hpp"
#include "engine/core/utf8.hpp"

namespace velmora::platform::shortcuts {
namespace {

constexpr std::string_view kMainGroup = "Desktop Entry";

bool is_blank(std::string_view line) { return line.find_first_not_of(" \t") == std::string_view::npos; }

bool has_control(std::string_view text) {
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x20 || u == 0x7F;
    });
}

// UTF-8 throughout, with no control character but the tab and the line feed.
bool well_formed(std::string_view text) {
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = utf8::next(text, at);
        if (c == utf8::kIllFormed || (utf8::is_control(c) && c != U'\t' && c != U'\n')) return false;
    }
    return true;
}

bool group_name_ok(std::string_view name) {
    return !name.empty() && std::none_of(name.begin(), name.end(), [](char c) { return c == '[' || c == ']'; });
}

// A key's name: letters, digits and "-", with an optional "[locale]".
bool key_name_ok(std::string_view key) {
    const auto name_char = [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
    };
    const std::size_t open = key.find('[');
    const std::string_view name = key.substr(0, open);
    if (name.empty() || !std::all_of(name.begin(), name.end(), name_char)) return false;
    if (open == std::string_view::npos) return true;
    const std::string_view locale = key.substr(open + 1);
    if (locale.size() < 2 || locale.back() != ']') return false;
    return std::all_of(locale.begin(), locale.end() - 1, [&](char c) { return name_char(c) || c == '_' || c == '@' || c == '.'; });
}

// The string escapes of a value (\s \n \t \r \\) undone; none for any other escape.
std::optional<std::string> unescape(std::string_view raw) {
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '\\') {
            out += raw[i];
            continue;
        }
        if (++i == raw.size()) return std::nullopt;
        switch (raw[i]) {
            case 's': out += ' '; break;
            case 'n': out += '\n'; break;
            case 't': out += '\t'; break;
            case 'r': out += '\r'; break;
            case '\\': out += '\\'; break;
            default: return std::nullopt;
        }
    }
    return out;
}

// Where the first `decoded` characters of an escaped value end in its written form.
std::size_t raw_offset(std::string_view raw, std::size_t decoded) {
    std::size_t i = 0;
    for (; decoded > 0 && i < raw.size(); --decoded) i += raw[i] == '\\' ? 2 : 1;
    return i;
}

std::string escape(std::string_view value) {
    std::string out;
    for (std::size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '\\') out += "\\\\";
        else if (value[i] == ' ' && i == 0) out += "\\s";  // a leading blank would be read as the one after "="
        else out += value[i];
    }
    return out;
}

// The first word of a decoded Exec= value and where it ends; none when it is not a plain
// program: a quote left open, an escape the rules do not have, a reserved character outside
// quotes, a field code, a control character.
std::optional<std::pair<std::string, std::size_t>> exec_program(std::string_view exec) {
    std::string program;
    std::size_t i = 0;
    const auto percent = [&]() {
        // "%%" is a percent sign; any other field code cannot name the program.
        if (i + 1 >= exec.size() || exec[i + 1] != '%') return false;
        program += '%';
        i += 2;
        return true;
    };
    if (!exec.empty() && exec[0] == '"') {
        for (i = 1;;) {
            if (i >= exec.size()) return std::nullopt;
            const char c = exec[i];
            if (c == '"') {
                ++i;
                break;
            }
            if (c == '%') {
                if (!percent()) return std::nullopt;
                continue;
            }
            if (c == '\\') {
                if (i + 1 >= exec.size() || std::string_view("\"`$\\").find(exec[i + 1]) == std::string_view::npos)
                    return std::nullopt;
                program += exec[i + 1];
                i += 2;
                continue;
            }
            program += c;
            ++i;
        }
    } else {
        constexpr std::string_view kReserved = "\"'\\><~|&;$*?#()`\t";
        while (i < exec.size() && exec[i] != ' ') {
            if (exec[i] == '%') {
                if (!percent()) return std::nullopt;
                continue;
            }
            if (kReserved.find(exec[i]) != std::string_view::npos) return std::nullopt;
            program += exec[i++];
        }
    }
    if (i < exec.size() && exec[i] != ' ') return std::nullopt;
    if (has_control(program)) return std::nullopt;
    return std::pair{std::move(program), i};
}

}  // namespace

std::optional<DesktopEntry> DesktopEntry::read(std::string_view text) {
    if (text.size() > kMaxShortcutBytes || !well_formed(text)) return std::nullopt;
    DesktopEntry entry;
    entry.text_ = text;
    bool any_group = false;
    bool in_main = false;
    std::string_view all = entry.text_;
    for (std::size_t begin = 0; begin < all.size();) {
        std::size_t end = all.find('\n', begin);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view line = all.substr(begin, end - begin);
        const std::size_t line_begin = begin;
        begin = end + 1;
        if (is_blank(line) || line.starts_with('#')) continue;
        if (line.starts_with('[')) {
            if (line.size() < 2 || line.back() != ']') return std::nullopt;
            const std::string_view name = line.substr(1, line.size() - 2);
            // The main group first, and once: keys after a second one would be read by others.
            if (!group_name_ok(name) || (any_group ? name == kMainGroup : name != kMainGroup)) return std::nullopt;
            in_main = !any_group;
            any_group = true;
            if (in_main) entry.main_end_ = end;
            continue;
        }
        const std::size_t equals = line.find('=');
        if (!any_group || equals == std::string_view::npos) return std::nullopt;
        std::string_view key = line.substr(0, equals);
        while (!key.empty() && key.back() == ' ') key.remove_suffix(1);
        if (!key_name_ok(key)) return std::nullopt;
        if (!in_main) continue;
        entry.main_end_ = end;
        Key* known = key == "Exec" ? &entry.exec_ : key == "Path" ? &entry.path_ : key == "Icon" ? &entry.icon_ : nullptr;
        if (known == nullptr) continue;
        if (known->begin != kMissing) return std::nullopt;  // which of two would the desktop take?
        std::size_t value_at = equals + 1;
        while (value_at < line.size() && line[value_at] == ' ') ++value_at;
        known->begin = line_begin;
        known->end = end;
        known->prefix = line.substr(0, value_at);
        known->value = line.substr(value_at);  // decoded below, once the key is known to be single
    }
    if (!any_group) return std::nullopt;

    for (Key* key : {&entry.path_, &entry.icon_}) {
        if (key->begin == kMissing) continue;
        auto decoded = unescape(key->value);
        if (!decoded || has_control(*decoded)) return std::nullopt;
        key->value = std::move(*decoded);
    }
    if (entry.exec_.begin != kMissing) {
        auto decoded = unescape(entry.exec_.value);
        if (!decoded) return std::nullopt;
        auto program = exec_program(*decoded);
        if (!program) return std::nullopt;
        entry.program_ = std::move(program->first);
        entry.arguments_ = entry.exec_.value.substr(raw_offset(entry.exec_.value, program->second));
        entry.exec_.value = std::move(*decoded);
    }
    return entry;
}

std::optional<std::string> read_launcher(const std::filesystem::path& path, mode_t& mode) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    const Fd file(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > static_cast<off_t>(kMaxShortcutBytes))
        return std::nullopt;
    mode = st.st_mode & 07777;
    // One byte past the limit tells a file that grew since it was examined.
    std::string text(kMaxShortcutBytes + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(fd, text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    if (got > kMaxShortcutBytes) return std::nullopt;
    text.resize(got);
    return text;
}

std::string exec_quoted(std::string_view program) {
    std::string out = "\"";
    for (const char c : program) {
        // Two layers: the Exec quoting escapes these with "\", and the string escapes double it.
        if (c == '"' || c == '`' || c == '$') {
            out += "\\\\";
            out += c;
        } else if (c == '\\') {
            out += "\\\\\\\\";
        } else if (c == '%') {
            out += "%%";
        } else {
            out += c;
        }
    }
    return out + "\"";
}

bool DesktopEntry::set_program(std::string_view program) {
    if (exec_.begin == kMissing || has_control(program)) return false;
    exec_.replaced = exec_.prefix + exec_quoted(program) + arguments_;
    program_ = program;
    return true;
}

bool DesktopEntry::set_string(Key& key, std::string_view name, std::string_view value, WhenMissing missing) {
    if (has_control(value) || (key.begin == kMissing && missing == WhenMissing::fail)) return false;
    if (key.begin == kMissing) {
        // An empty stretch at the group's end, replaced by a line of its own.
        key.begin = key.end = main_end_;
        key.prefix = "\n" + std::string(name) + "=";
    }
    key.replaced = key.prefix + escape(value);
    key.value = value;
    return true;
}

bool DesktopEntry::set_working_folder(std::string_view folder, WhenMissing missing) {
    return set_string(path_, "Path", folder, missing);
}

bool DesktopEntry::set_icon(std::string_view icon, WhenMissing missing) { return set_string(icon_, "Icon", icon, missing); }

std::string DesktopEntry::text() const {
    // Two keys added at the same place keep the order Path=, Icon=: the array's order breaks ties.
    std::array<std::pair<const Key*, int>, 3> keys{{{&exec_, 0}, {&path_, 1}, {&icon_, 2}}};
    std::sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        return std::pair(a.first->begin, a.second) < std::pair(b.first->begin, b.second);
    });
    std::string out;
    std::size_t at = 0;
    for (const auto& [key, order] : keys) {
        if (key->begin == kMissing || !key->replaced) continue;
        out.append(text_, at, key->begin - at);
        out += *key->replaced;
        at = key->end;
    }
    out.append(text_, at, std::string::npos);
    return out;
}

}  // namespace velmora::platform::shortcuts
