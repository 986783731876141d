#include "platform/os/profiles.hpp"

#include <pwd.h>
#include <sys/stat.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "platform/os/account.hpp"

namespace velmora::os {
namespace {

constexpr std::string_view kBlanks = " \t\r\f\v";

// A number as the account tools read one: hexadecimal after "0x", octal after
// a leading 0, else decimal; nothing may follow it.
std::optional<std::uint32_t> parse_number(std::string_view text) {
    unsigned base = 10;
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        text.remove_prefix(2);
    } else if (text.size() > 1 && text[0] == '0') {
        base = 8;
        text.remove_prefix(1);
    }
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : text) {
        unsigned digit = base;
        if (c >= '0' && c <= '9') digit = static_cast<unsigned>(c - '0');
        else if (c >= 'a' && c <= 'f') digit = static_cast<unsigned>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') digit = static_cast<unsigned>(c - 'A' + 10);
        if (digit >= base) return std::nullopt;
        value = value * base + digit;
        if (value > UINT32_MAX) return std::nullopt;
    }
    return static_cast<std::uint32_t>(value);
}

// getpwent's cursor is one per process: two tool runs listing profiles at
// once would otherwise each see part of the list.
std::mutex& account_walk_lock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

UidRange login_uid_range(std::string_view login_defs) {
    UidRange range;
    std::size_t at = 0;
    while (at < login_defs.size()) {
        std::size_t end = login_defs.find('\n', at);
        if (end == std::string_view::npos) end = login_defs.size();
        std::string_view line = login_defs.substr(at, end - at);
        at = end + 1;
        const std::size_t first = line.find_first_not_of(kBlanks);
        if (first == std::string_view::npos || line[first] == '#') continue;
        line.remove_prefix(first);
        line = line.substr(0, line.find_last_not_of(kBlanks) + 1);
        const std::size_t name_end = line.find_first_of(kBlanks);
        if (name_end == std::string_view::npos) continue;
        const std::string_view name = line.substr(0, name_end);
        std::string_view value = line.substr(name_end);
        const std::size_t value_start = value.find_first_not_of(" \t\"");
        if (value_start == std::string_view::npos) continue;
        value.remove_prefix(value_start);
        value = value.substr(0, value.find('"'));
        // A later line overrides an earlier one; a bad value leaves the default.
        if (name == "UID_MIN") range.min = parse_number(value).value_or(UidRange{}.min);
        if (name == "UID_MAX") range.max = parse_number(value).value_or(UidRange{}.max);
    }
    return range;
}

std::vector<ProfileEntry> profile_list(const UidRange& range) {
    std::vector<std::pair<std::uint32_t, std::string>> accounts;
    {
        std::lock_guard lock(account_walk_lock());
        ::setpwent();
        while (const passwd* pw = ::getpwent()) {
            if (pw->pw_uid < range.min || pw->pw_uid > range.max || pw->pw_dir == nullptr) continue;
            accounts.emplace_back(pw->pw_uid, pw->pw_dir);
        }
        ::endpwent();
    }
    std::vector<ProfileEntry> out;
    for (auto& [uid, home] : accounts) {
        // As Windows keeps a subkey only for a profile that was made, an account
        // whose home was never created has none.
        struct stat status {};
        if (home.empty() || ::stat(home.c_str(), &status) != 0) continue;
        out.push_back(ProfileEntry{account_sid(uid), std::move(home)});
    }
    return out;
}

Result<std::vector<ProfileEntry>> profile_list() {
    std::ostringstream text;
    if (std::ifstream defs("/etc/login.defs"); defs) text << defs.rdbuf();
    return profile_list(login_uid_range(text.str()));
}

}  // namespace velmora::os
