#include "platform/os/sessions.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "engine/core/fd.hpp"
#include "engine/core/utf8.hpp"
#include "platform/os/account.hpp"
#include "platform/os/pipe_folder.hpp"
#include "platform/os/text_file.hpp"

namespace velmora::os {
namespace {

Error windows_error(int code) {
    return Error::platform(code == kErrorNoToken ? "An attempt was made to reference a token that does not exist"
                                                 : "A specified logon session does not exist",
                           code);
}

std::string login_text(int (*get)(const char*, char**), const char* id) {
    char* value = nullptr;
    if (get(id, &value) < 0 || value == nullptr) return {};
    std::string out(value);
    std::free(value);
    return out;
}

bool parse_u64(std::string_view text, std::uint64_t& out) {
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    return ec == std::errc() && end == text.data() + text.size();
}

// "KEY=value" lines of a logind session's record file.
std::string record_field(const std::string& id, std::string_view key) {
    std::ifstream in("/run/systemd/sessions/" + id);
    std::string line;
    while (std::getline(in, line))
        if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=')
            return line.substr(key.size() + 1);
    return {};
}

std::string environ_value(const std::string& environ_text, std::string_view key) {
    std::size_t at = 0;
    while (at < environ_text.size()) {
        const std::size_t end = std::min(environ_text.find('\0', at), environ_text.size());
        const std::string_view entry(environ_text.data() + at, end - at);
        if (entry.size() > key.size() && entry.substr(0, key.size()) == key && entry[key.size()] == '=')
            return std::string(entry.substr(key.size() + 1));
        at = end + 1;
    }
    return {};
}

// The number of a non-numeric logind id, from the table that lasts the boot.
Result<std::uint32_t> number_of(const std::filesystem::path& table, const std::string& name) {
    // A folder that cannot be made shows in the open's error.
    (void)make_pipe_folder(table.parent_path());
    Fd fd(::open(table.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!fd) return fail(Error::platform("Could not open the session number table", errno));
    if (::flock(fd.get(), LOCK_EX) != 0) return fail(Error::platform("Could not lock the session number table", errno));
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    // Numbers above every numeric logind id in practice, so the two never meet.
    std::uint32_t next = 0x10000;
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        const std::size_t space = line.find(' ');
        std::uint64_t n = 0;
        if (space == std::string::npos || !parse_u64(std::string_view(line).substr(space + 1), n)) continue;
        if (line.compare(0, space, name) == 0) return static_cast<std::uint32_t>(n);
        next = std::max<std::uint32_t>(next, static_cast<std::uint32_t>(n + 1));
    }
    const std::string entry = name + " " + std::to_string(next) + "\n";
    if (::write(fd.get(), entry.data(), entry.size()) != static_cast<ssize_t>(entry.size()))
        return fail(Error::platform("Could not write the session number table", errno));
    return next;
}

// The table's text fields hold no tab or line break: those bytes, every other
// control byte and the backslash are written as "\xNN".
std::string escaped(std::string_view text) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (const unsigned char c : text) {
        if (c < 0x20 || c == 0x7F || c == '\\') {
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::optional<std::string> unescaped(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\') {
            out += text[i];
            continue;
        }
        if (i + 3 >= text.size() || text[i + 1] != 'x') return std::nullopt;
        unsigned value = 0;
        const auto [end, ec] = std::from_chars(text.data() + i + 2, text.data() + i + 4, value, 16);
        if (ec != std::errc() || end != text.data() + i + 4) return std::nullopt;
        out += static_cast<char>(value);
        i += 3;
    }
    return out;
}

bool shown_session(const std::string& session_class, const std::string& type, const std::string& seat,
                   const std::string& state) {
    if (session_class != "user" && session_class != "greeter") return false;
    if (state != "online" && state != "active") return false;
    const bool graphical = type == "x11" || type == "wayland" || type == "mir";
    return graphical || !seat.empty();
}

}  // namespace

Result<std::vector<SessionRecord>> LogindSessionProvider::sessions() {
    char** raw = nullptr;
    const int count = sd_get_sessions(&raw);
    if (count < 0) return fail(Error::platform("Could not list the login sessions", -count));
    std::vector<std::string> ids;
    for (int i = 0; i < count; ++i) {
        ids.emplace_back(raw[i]);
        std::free(raw[i]);
    }
    std::free(raw);
    const std::string console =
        login_text([](const char* seat, char** s) { return sd_seat_get_active(seat, s, nullptr); }, "seat0");

    std::vector<SessionRecord> out;
    for (const std::string& id : ids) {
        const std::string session_class = login_text(sd_session_get_class, id.c_str());
        const std::string type = login_text(sd_session_get_type, id.c_str());
        const std::string seat = login_text(sd_session_get_seat, id.c_str());
        const std::string state = login_text(sd_session_get_state, id.c_str());
        if (!shown_session(session_class, type, seat, state)) continue;
        SessionRecord r;
        r.name = id;
        std::uint64_t n = 0;
        if (parse_u64(id, n) && n <= 0xFFFFFFFFu) {
            r.id = static_cast<std::uint32_t>(n);
        } else {
            auto number = number_of(number_table_, id);
            if (!number) return fail(std::move(number.error()));
            r.id = *number;
        }
        uid_t uid = 0;
        if (sd_session_get_uid(id.c_str(), &uid) < 0) continue;  // gone meanwhile
        r.uid = uid;
        r.greeter = session_class == "greeter";
        r.active = sd_session_is_active(id.c_str()) > 0;
        r.console = id == console;
        r.display = login_text(sd_session_get_display, id.c_str());
        r.runtime_dir = "/run/user/" + std::to_string(uid);
        std::uint64_t created = 0;
        if (parse_u64(record_field(id, "REALTIME"), created)) r.created_us = created;
        // logind makes each session's scope in its user's slice.
        const std::string scope = record_field(id, "SCOPE");
        if (scope.ends_with(".scope") && scope.find('/') == std::string::npos && scope.front() != '.')
            r.scope_group = "/user.slice/user-" + std::to_string(uid) + ".slice/" + scope;
        const std::string leader = record_field(id, "LEADER");
        if (!leader.empty()) {
            std::ifstream in("/proc/" + leader + "/environ", std::ios::binary);
            const std::string env((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            r.xauthority = environ_value(env, "XAUTHORITY");
        }
        out.push_back(std::move(r));
    }
    return out;
}

Result<std::vector<SessionRecord>> SessionTableProvider::sessions() {
    std::ifstream in(table_);
    if (!in) return fail(Error::platform("Could not read the session table", ENOENT));
    std::vector<SessionRecord> out;
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> f;
        std::size_t at = 0;
        for (;;) {
            const std::size_t tab = line.find('\t', at);
            f.push_back(line.substr(at, tab == std::string::npos ? std::string::npos : tab - at));
            if (tab == std::string::npos) break;
            at = tab + 1;
        }
        std::uint64_t id = 0, uid = 0, created = 0;
        const auto flag = [](const std::string& v) { return v == "0" || v == "1"; };
        if (f.size() != 10 || !parse_u64(f[0], id) || id > 0xFFFFFFFFu || !parse_u64(f[1], uid) ||
            uid > 0xFFFFFFFFu || !flag(f[2]) || !flag(f[3]) || !flag(f[4]) || !parse_u64(f[8], created))
            return fail(Error::platform("The session table is damaged", EINVAL));
        std::optional<std::string> fields[4];
        const std::size_t text_fields[4] = {5, 6, 7, 9};
        for (std::size_t i = 0; i < 4; ++i) {
            fields[i] = unescaped(f[text_fields[i]]);
            if (!fields[i]) return fail(Error::platform("The session table is damaged", EINVAL));
        }
        SessionRecord r;
        r.id = static_cast<std::uint32_t>(id);
        r.name = f[0];
        r.uid = static_cast<std::uint32_t>(uid);
        r.greeter = f[2] == "1";
        r.active = f[3] == "1";
        r.console = f[4] == "1";
        r.display = std::move(*fields[0]);
        r.xauthority = std::move(*fields[1]);
        r.runtime_dir = std::move(*fields[2]);
        r.created_us = created;
        r.user_name = std::move(*fields[3]);
        out.push_back(std::move(r));
    }
    return out;
}

Status SessionTableProvider::write(const std::filesystem::path& table, const std::vector<SessionRecord>& records) {
    std::ostringstream text;
    for (const SessionRecord& r : records)
        text << r.id << '\t' << r.uid << '\t' << (r.greeter ? 1 : 0) << '\t' << (r.active ? 1 : 0) << '\t'
             << (r.console ? 1 : 0) << '\t' << escaped(r.display) << '\t' << escaped(r.xauthority) << '\t'
             << escaped(r.runtime_dir) << '\t' << r.created_us << '\t' << escaped(r.user_name) << '\n';
    return replace_text_file(table, text.str(), "Could not write the session table");
}

Result<std::vector<std::uint32_t>> active_session_ids(SessionProvider& provider) {
    auto all = provider.sessions();
    if (!all) return fail(std::move(all.error()));
    std::vector<std::uint32_t> ids;
    for (const SessionRecord& r : *all)
        if (r.active && r.id != 0) ids.push_back(r.id);
    return ids;
}

Result<std::optional<std::uint32_t>> console_session_id(SessionProvider& provider) {
    auto all = provider.sessions();
    if (!all) return fail(std::move(all.error()));
    for (const SessionRecord& r : *all)
        if (r.console) return std::optional<std::uint32_t>(r.id);
    return std::optional<std::uint32_t>{};
}

Result<bool> session_is_active(SessionProvider& provider, std::uint32_t session_id) {
    auto ids = active_session_ids(provider);
    if (!ids) return fail(std::move(ids.error()));
    if (!ids->empty()) return std::find(ids->begin(), ids->end(), session_id) != ids->end();
    auto console = console_session_id(provider);
    if (!console) return fail(std::move(console.error()));
    return session_id != 0 && *console == session_id;
}

Result<std::uint32_t> interactive_session_id(SessionProvider& provider) {
    auto ids = active_session_ids(provider);
    if (!ids) return fail(std::move(ids.error()));
    if (ids->size() == 1) return ids->front();
    if (ids->size() > 1) return fail("Multiple Windows sessions are active; select a session before connecting");
    auto console = console_session_id(provider);
    if (!console) return fail(std::move(console.error()));
    if (!*console || **console == 0) return fail("No interactive Windows session available");
    return **console;
}

namespace {

Result<const SessionRecord*> find_session(const std::vector<SessionRecord>& all, std::uint32_t id) {
    for (const SessionRecord& r : all)
        if (r.id == id) return &r;
    return fail(windows_error(kErrorNoSuchLogonSession));
}

SessionToken token_of(const SessionRecord& r) {
    SessionToken t;
    t.session_id = r.id;
    t.uid = r.uid;
    t.gid = r.uid;
    t.logon_high = static_cast<std::int32_t>(r.id);
    t.logon_low = static_cast<std::uint32_t>(r.created_us & 0xFFFFFFFFu);
    std::string home = "/";
    std::string user = r.user_name.empty() ? std::to_string(r.uid) : r.user_name;
    std::string shell = "/bin/sh";
    if (const passwd* pw = ::getpwuid(r.uid)) {
        t.gid = pw->pw_gid;
        if (pw->pw_dir != nullptr && pw->pw_dir[0] == '/') home = pw->pw_dir;
        if (r.user_name.empty() && pw->pw_name != nullptr) user = pw->pw_name;
        if (pw->pw_shell != nullptr && pw->pw_shell[0] == '/') shell = pw->pw_shell;
    }
    const auto add = [&](std::string_view key, const std::string& value) {
        if (!value.empty()) t.environment.push_back(std::string(key) + "=" + value);
    };
    add("DISPLAY", r.display);
    add("XAUTHORITY", r.xauthority);
    add("XDG_RUNTIME_DIR", r.runtime_dir);
    if (!r.runtime_dir.empty()) add("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + r.runtime_dir + "/bus");
    // As pam_systemd sets it in a sign-in: the session's own locks are named by it.
    add("XDG_SESSION_ID", r.name);
    add("HOME", home);
    add("USER", user);
    add("LOGNAME", user);
    add("SHELL", shell);
    add("PATH", "/usr/local/bin:/usr/bin:/bin");
    return t;
}

}  // namespace

Result<SessionToken> session_user_token(SessionProvider& provider, std::uint32_t session_id) {
    auto all = provider.sessions();
    if (!all) return fail(std::move(all.error()));
    auto r = find_session(*all, session_id);
    if (!r) return fail(std::move(r.error()));
    if ((*r)->greeter) return fail(windows_error(kErrorNoToken));
    return token_of(**r);
}

Result<SessionToken> session_account_token(SessionProvider& provider, std::uint32_t session_id) {
    auto all = provider.sessions();
    if (!all) return fail(std::move(all.error()));
    auto r = find_session(*all, session_id);
    if (!r) return fail(std::move(r.error()));
    return token_of(**r);
}

Result<SessionToken> session_system_token(SessionProvider& provider, std::uint32_t session_id) {
    auto all = provider.sessions();
    if (!all) return fail(std::move(all.error()));
    auto r = find_session(*all, session_id);
    if (!r) return fail(std::move(r.error()));
    SessionRecord root = **r;
    root.uid = 0;
    root.user_name = "root";
    return token_of(root);
}

Result<SessionToken> process_token(SessionProvider& provider) {
    auto own = logind_session_of(0);
    if (!own || !*own) return fail(windows_error(kErrorNoSuchLogonSession));
    auto all = provider.sessions();
    if (!all) return fail(std::move(all.error()));
    for (const SessionRecord& r : *all) {
        if (r.name != **own) continue;
        SessionToken t = token_of(r);
        t.uid = ::getuid();
        t.gid = ::getgid();
        return t;
    }
    return fail(windows_error(kErrorNoSuchLogonSession));
}

Result<std::optional<std::string>> logind_session_of(pid_t pid) {
    char* raw = nullptr;
    const int rc = sd_pid_get_session(pid, &raw);
    if (rc == -ENODATA || rc == -ENXIO) return std::optional<std::string>{};
    if (rc < 0 || raw == nullptr) return fail(Error::platform("Cannot find the session of a process", -rc));
    std::string name(raw);
    std::free(raw);
    return std::optional<std::string>(std::move(name));
}

Result<std::optional<std::uint32_t>> process_session_id(SessionProvider& provider, pid_t pid) {
    auto name = logind_session_of(pid);
    if (!name) return fail(std::move(name.error()));
    if (!*name) return std::optional<std::uint32_t>{};
    auto all = provider.sessions();
    if (!all) return fail(std::move(all.error()));
    for (const SessionRecord& r : *all)
        if (r.name == **name) return std::optional<std::uint32_t>(r.id);
    return fail(windows_error(kErrorNoSuchLogonSession));
}

Result<std::string> token_user_sid(const SessionToken& token) { return account_sid(token.uid); }

Result<std::optional<std::string>> session_account(SessionProvider& provider, std::uint32_t session_id) {
    auto all = provider.sessions();
    if (!all) return fail(std::move(all.error()));
    auto r = find_session(*all, session_id);
    if (!r) return fail(std::move(r.error()));
    if ((*r)->greeter) return std::optional<std::string>{};
    std::string name = (*r)->user_name;
    if (name.empty())
        if (const passwd* pw = ::getpwuid((*r)->uid); pw != nullptr && pw->pw_name != nullptr) name = pw->pw_name;
    return account_text(std::nullopt, session_info_text(name));
}

std::optional<std::string> interactive_account(SessionProvider& provider) {
    auto id = interactive_session_id(provider);
    if (!id) return std::nullopt;
    auto name = session_account(provider, *id);
    if (!name || !*name) return std::nullopt;
    return **name;
}

std::optional<std::string> session_info_text(std::string_view text) {
    // The query's buffer holds 1 to 255 UTF-16 code units and their NUL.
    std::size_t units = 0;
    for (std::size_t at = 0; at < text.size();) {
        const char32_t c = utf8::next(text, at);
        if (c == utf8::kIllFormed) return std::nullopt;
        units += c > 0xFFFF ? 2 : 1;
    }
    if (units == 0 || units > 255) return std::nullopt;
    return utf8::without_controls(text, 90);
}

std::optional<std::string> account_text(const std::optional<std::string>& domain, const std::optional<std::string>& user) {
    if (!user || user->empty()) return std::nullopt;
    if (!domain || domain->empty()) return user;
    return *domain + "\\" + *user;
}

}  // namespace velmora::os
