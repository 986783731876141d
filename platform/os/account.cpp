#include "platform/os/account.hpp"

#include <unistd.h>

#include <fstream>

namespace velmora::os {

Status require_local_system() {
    if (::geteuid() != 0) return fail("This operation requires the installed LocalSystem service");
    return {};
}

Status require_elevation() {
    if (::geteuid() != 0) return fail("Administrator elevation is required by the Host installer");
    return {};
}

std::string account_sid(std::uint32_t uid) {
    if (uid == 0) return "S-1-5-18";
    std::string id;
    std::ifstream("/etc/machine-id") >> id;
    std::string sid = "S-1-5-21";
    for (int part = 0; part < 3; ++part) {
        std::uint32_t n = 0;
        for (int i = 0; i < 8; ++i) {
            const std::size_t at = static_cast<std::size_t>(part * 8 + i);
            const char c = at < id.size() ? id[at] : '0';
            const int v = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : 0;
            n = n * 16 + static_cast<std::uint32_t>(v);
        }
        sid += "-" + std::to_string(n);
    }
    return sid + "-" + std::to_string(uid);
}

std::optional<std::uint32_t> account_uid(std::string_view sid) {
    const std::size_t dash = sid.rfind('-');
    if (dash == std::string_view::npos || dash + 1 == sid.size() || sid.size() - dash - 1 > 10) return std::nullopt;
    std::uint64_t uid = 0;
    for (const char c : sid.substr(dash + 1)) {
        if (c < '0' || c > '9') return std::nullopt;
        uid = uid * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (sid == "S-1-5-18") return 0;
    if (uid == 0 || uid > UINT32_MAX || account_sid(static_cast<std::uint32_t>(uid)) != sid) return std::nullopt;
    return static_cast<std::uint32_t>(uid);
}

}  // namespace velmora::os
