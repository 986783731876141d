#pragma once
// packagekitd with its dummy backend on a private bus at `address`, its state folder below
// `dir`, and polkitd beside it, which the install needs (root is authorised for every action);
// each ready once it owns its name on that bus.

#include <filesystem>
#include <string>

#include "platform/support/daemons.hpp"

namespace velmora::testing {

inline constexpr const char* kPackageKit = "/usr/libexec/packagekitd";

inline constexpr const char* kPolkit = "/usr/lib/polkit-1/polkitd";

inline Status wait_for_name(Daemon& daemon, const std::string& address, const char* name) {
    auto client = connect_bus(address);
    if (!client) return fail(client.error());
    return daemon.wait_until(
        [&] {
            sd_bus_error error = SD_BUS_ERROR_NULL;
            sd_bus_message* reply = nullptr;
            int owned = 0;
            if (sd_bus_call_method(client->get(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                   "org.freedesktop.DBus", "NameHasOwner", &error, &reply, "s", name) >= 0)
                sd_bus_message_read(reply, "b", &owned);
            sd_bus_message_unref(reply);
            sd_bus_error_free(&error);
            return owned != 0;
        },
        std::string(name) + " on the bus");
}

// polkitd drops to its own account before it connects: the bus's folder `dir` is opened to it.
// With `mounts`, it reads its actions and rules where they bind the test's folders.
inline Result<Daemon> start_polkit(const std::filesystem::path& dir, const std::string& address,
                                   const PrivateMounts* mounts = nullptr) {
    std::error_code ec;
    std::filesystem::permissions(dir, std::filesystem::perms::others_exec | std::filesystem::perms::group_exec,
                                 std::filesystem::perm_options::add, ec);
    if (ec) return fail(Error::platform("Could not open the bus folder to polkitd", ec.value()));
    auto daemon = Daemon::start({kPolkit, "--no-debug"},
                                {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DBUS_SYSTEM_BUS_ADDRESS=" + address},
                                dir / "polkit.log", mounts);
    if (!daemon) return daemon;
    if (auto ready = wait_for_name(*daemon, address, "org.freedesktop.PolicyKit1"); !ready) return fail(ready.error());
    return daemon;
}

inline Result<Daemon> start_packagekit(const std::filesystem::path& dir, const std::string& address) {
    std::filesystem::create_directories(dir / "state");
    const PrivateMounts mounts{.binds = {{(dir / "state").string(), "/var/lib/PackageKit"}}, .hidden = {}};
    auto daemon = Daemon::start({kPackageKit, "--backend=dummy", "--disable-timer", "--keep-environment"},
                                {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "DBUS_SYSTEM_BUS_ADDRESS=" + address},
                                dir / "packagekit.log", &mounts);
    if (!daemon) return daemon;
    if (auto ready = wait_for_name(*daemon, address, "org.freedesktop.PackageKit"); !ready) return fail(ready.error());
    return daemon;
}

}  // namespace velmora::testing
