#pragma once
// The PC's name and domain membership as Windows' NetGetJoinInformation and
// SetComputerNameExW give them, over their Linux counterparts: a PC is joined
// when SSSD names an Active Directory or IPA domain or realmd lists a
// configured realm, and its name is systemd-hostnamed's static host name.

#include <filesystem>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"

namespace velmora::os {

inline constexpr std::string_view kSssdConfig = "/etc/sssd/sssd.conf";

class ComputerNaming {
public:
    virtual ~ComputerNaming() = default;
    // Whether the PC belongs to a domain; an error (with the failure's code) when a configuration
    // that could say so exists but cannot be read.
    virtual Result<bool> domain_joined() = 0;
    // The new name for the PC, kept across restarts. Fails with the backend's error.
    virtual Status set_computer_name(std::string_view name) = 0;
};

// Whether an SSSD configuration names a domain whose identity, authentication or access
// provider is "ad" or "ipa".
bool sssd_names_domain(std::string_view config);

class RealmNaming final : public ComputerNaming {
public:
    // `system_bus_address` (a D-Bus address) is for tests; empty means the system bus.
    explicit RealmNaming(std::string system_bus_address = {},
                         std::filesystem::path sssd_config = std::filesystem::path(kSssdConfig))
        : address_(std::move(system_bus_address)), sssd_config_(std::move(sssd_config)) {}

    // The SSSD file first (absent: not joined by it), then realmd's realms and their
    // Configured property (realmd absent from the bus: not joined by it).
    Result<bool> domain_joined() override;
    // hostnamed's SetStaticHostname, without asking anyone interactively.
    Status set_computer_name(std::string_view name) override;

private:
    std::string address_;
    std::filesystem::path sssd_config_;
};

}  // namespace velmora::os
