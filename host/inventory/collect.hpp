#pragma once
// Inventory collection from Linux sources: DMI strings, os-release and the
// kernel release, /proc's cpuinfo and meminfo, the boot clock, the drive map,
// the adapter table, the kernel command line, /run/reboot-required, the zone
// of /etc/localtime, the signed-in person of the interactive session and
// CUPS's default printer. Every source is read independently; one that fails
// leaves its member empty and never fails the record. Blocking: run it on a
// thread of its own.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/clock.hpp"
#include "host/inventory/network.hpp"
#include "host/inventory/record.hpp"

namespace velmora::inventory {

// The signed-in person: the account ("domain\user" or the user alone) and its display name,
// both as read (not yet cleaned).
struct PersonFacts {
    std::optional<std::string> user;
    std::optional<std::string> display_name;
};

// The sources of one collection. The files are read below `root` (tests give a fixture folder);
// the rest are providers, which machine_sources() fills with the machine's own; one left empty
// gives nothing (its member stays empty).
struct Sources {
    std::filesystem::path root = "/";
    const Clock* clock = &system_clock();
    std::function<std::optional<std::uint64_t>()> uptime_seconds;
    std::function<std::optional<std::string>()> host_name;
    std::function<PersonFacts()> person;
    std::function<std::vector<DiskInfo>()> disks;
    std::function<std::optional<AdapterTable>()> adapters;
    // Empty: the kernel command line's velmora.safeboot= below `root`.
    std::function<bool()> safe_mode;
    std::function<std::optional<std::string>()> default_printer;
    // Linux has neither: left empty, both report "unavailable".
    std::function<AntivirusStatus()> antivirus;
    std::function<FirewallStatus()> firewall;
    // UTC minus local time in minutes at `now` (Windows' bias); the machine's from tm_gmtoff.
    std::function<std::optional<std::int64_t>(std::chrono::system_clock::time_point now)> zone_bias;
};

// The machine's own sources with every provider filled.
Sources machine_sources();

// One record; `updates` goes in unchanged; identityProtection and keyRotatedAt stay absent.
InventoryReport collect(const UpdateStatus& updates, const Sources& sources);
InventoryReport collect(const UpdateStatus& updates);

// The source readers, over their file's text.
struct OsRelease {
    std::optional<std::string> name;
    std::optional<std::string> version;
};
OsRelease parse_os_release(std::string_view text);

struct CpuPackage {
    std::optional<std::uint32_t> cores;
    std::optional<std::uint32_t> logical;
};
struct CpuFacts {
    std::optional<std::string> model;
    std::vector<CpuPackage> packages;  // in physical id order, at most 16
};
// Packages by "physical id" (one without); a package's cores from "cpu cores", its logical
// processors from its "processor" entries. Ill-formed UTF-8 leaves the model out.
CpuFacts parse_cpuinfo(std::string_view text);

// MemTotal and MemAvailable in bytes; none when either is missing or the total overflows.
std::optional<MemoryInfo> parse_meminfo(std::string_view text);

// One DMI string: its first line, none when it is not UTF-8 or leaves nothing.
std::optional<std::string> dmi_text(std::string_view text, std::size_t max_units);

// The zone name of a /etc/localtime link target ("../usr/share/zoneinfo/Europe/Berlin" gives
// "Europe/Berlin"); none without a "zoneinfo/" part.
std::optional<std::string> zone_name(std::string_view link_target);

}  // namespace velmora::inventory
