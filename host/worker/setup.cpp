#include "host/worker/setup.hpp"

#include <string_view>

namespace velmora::worker {

bool capabilities_valid(std::uint32_t permissions) noexcept { return (permissions & ~0x1FEu) == 1; }

bool user_manage_allowed(std::uint32_t session_permissions) noexcept {
    return (session_permissions & 0x02) != 0 && (session_permissions & 0x40) != 0;
}

Result<Setup> derive_setup(const security::WindowsTarget& target, std::uint32_t permissions,
                           std::uint32_t session_permissions, bool elevated) {
    if (!capabilities_valid(permissions)) return fail("Invalid worker capabilities");
    if (elevated && (permissions & 0xC0) == 0) return fail("Elevated worker requires elevation permission");
    Setup s;
    s.elevated = elevated;
    s.target = target;
    if (elevated) {
        s.permissions = permissions & 0xC3;
        s.keep_awake = true;
        return s;
    }
    s.permissions = permissions & 0x13F;
    if ((session_permissions & 0x02) != 0) s.tools = (session_permissions & 0x40) != 0 ? kAllTools : kUserTools;
    s.keep_awake = (session_permissions & 0x40) == 0;
    s.user_manage = user_manage_allowed(session_permissions);
    s.plain_wallpaper = true;
    return s;
}

Result<Setup> read_setup(std::span<const std::uint8_t> packet) {
    return json::read<Setup>(std::string_view(reinterpret_cast<const char*>(packet.data()), packet.size()));
}

Status check_setup(const Setup& setup, bool system_worker) {
    if (setup.version != kSetupVersion || !capabilities_valid(setup.permissions)) return fail("Invalid worker setup");
    if (system_worker != setup.elevated) return fail("Worker privilege differs from approved setup");
    if (system_worker) {
        if ((setup.permissions & 0xC0) == 0 || (setup.permissions & 0x3C) != 0)
            return fail("SYSTEM worker cannot access user files or clipboard");
        if (setup.tools != 0) return fail("Only the user's worker starts tools");
        if (setup.user_manage) return fail("Only the user's worker runs the user's Manage operations");
        if (setup.plain_wallpaper) return fail("Only the user's worker changes the user's wallpaper");
        return {};
    }
    if ((setup.permissions & 0xC0) != 0) return fail("Ordinary worker cannot request secure desktop access");
    if ((setup.permissions & 0x02) != 0) {
        if (setup.tools > kAllTools) return fail("Invalid worker tools");
    } else if (setup.tools != 0) {
        return fail("Only the user's worker starts tools");
    }
    return {};
}

}  // namespace velmora::worker
