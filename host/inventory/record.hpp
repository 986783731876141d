#pragma once
// The PC's inventory record, `InventoryReport`, one definition for the
// service and the desktop program's in-process Host, and its two text forms:
// the upload form (a generic JSON object, so every object at every depth has
// its keys in byte order) and the fingerprint (compact JSON in declaration
// order, with the values that drift on every collection neutralised), which
// the report task compares to decide whether anything worth sending changed.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/json/value.hpp"

namespace velmora::inventory {

struct OsInfo {
    std::optional<std::string> edition;
    std::optional<std::string> version;
    std::optional<std::string> build;
    friend bool operator==(const OsInfo&, const OsInfo&) = default;
};

struct CpuInfo {
    std::optional<std::string> model;
    std::optional<std::uint32_t> cores;
    std::optional<std::uint32_t> logical_processors;
    friend bool operator==(const CpuInfo&, const CpuInfo&) = default;
};

struct MemoryInfo {
    std::uint64_t total_bytes = 0;
    std::uint64_t used_bytes = 0;
    friend bool operator==(const MemoryInfo&, const MemoryInfo&) = default;
};

struct DiskInfo {
    std::string drive;  // "C:"
    std::uint64_t total_bytes = 0;
    std::uint64_t free_bytes = 0;  // never above total_bytes
    std::optional<std::string> label;
    friend bool operator==(const DiskInfo&, const DiskInfo&) = default;
};

inline constexpr std::string_view kStatusOk = "ok";
inline constexpr std::string_view kStatusUnavailable = "unavailable";
inline constexpr std::string_view kStatusPending = "pending";

struct UpdateStatus {
    std::string_view status = kStatusPending;
    std::optional<std::uint64_t> checked_at;
    std::optional<std::uint32_t> missing;
    std::vector<std::string> titles;
    friend bool operator==(const UpdateStatus&, const UpdateStatus&) = default;
};

struct AntivirusProduct {
    std::string name;
    std::optional<bool> enabled;
    std::optional<bool> up_to_date;
    friend bool operator==(const AntivirusProduct&, const AntivirusProduct&) = default;
};

struct AntivirusStatus {
    std::string_view status = kStatusUnavailable;
    std::vector<AntivirusProduct> products;
    friend bool operator==(const AntivirusStatus&, const AntivirusStatus&) = default;
};

struct FirewallProfile {
    std::string_view name;  // "Domain", "Private" or "Public"
    bool enabled = false;
    friend bool operator==(const FirewallProfile&, const FirewallProfile&) = default;
};

struct FirewallStatus {
    std::string_view status = kStatusUnavailable;
    std::vector<FirewallProfile> profiles;
    friend bool operator==(const FirewallStatus&, const FirewallStatus&) = default;
};

struct WakeTarget {
    std::string mac;   // "AA-BB-CC-DD-EE-FF"
    std::string ipv4;  // dotted decimal
    std::uint8_t prefix = 0;
    friend bool operator==(const WakeTarget&, const WakeTarget&) = default;
};

struct TimeZoneInfo {
    std::string id;
    std::int32_t offset_minutes = 0;  // east of UTC positive
    friend bool operator==(const TimeZoneInfo&, const TimeZoneInfo&) = default;
};

struct InventoryReport {
    std::uint32_t version = 1;
    std::uint64_t collected_at = 0;
    std::optional<std::string> machine_name;
    std::optional<std::string> user;
    std::optional<std::string> user_display_name;
    std::optional<std::string> manufacturer;
    std::optional<std::string> model;
    std::optional<OsInfo> os;
    std::optional<CpuInfo> cpu;
    std::optional<MemoryInfo> memory;
    std::vector<DiskInfo> disks;
    std::optional<std::uint64_t> uptime_seconds;
    std::optional<std::uint64_t> booted_at;
    std::vector<std::string> private_ips;
    std::optional<std::string> default_printer;
    UpdateStatus updates;
    AntivirusStatus antivirus;
    FirewallStatus firewall;
    std::vector<WakeTarget> wake;
    bool safe_mode = false;
    bool reboot_pending = false;
    std::optional<std::string> serial_number;
    std::optional<std::string> identity_protection;  // "tpm" or "software"; the service only
    std::optional<std::uint64_t> key_rotated_at;     // Unix seconds; the service only
    std::optional<TimeZoneInfo> time_zone;
    friend bool operator==(const InventoryReport&, const InventoryReport&) = default;
};

// The upload form.
json::Value upload_object(const InventoryReport& report);
// The fingerprint: compact JSON of the normalised record, keys in declaration order.
std::string fingerprint(const InventoryReport& report);
// The fingerprint's low-space flag of a disk: 1 when less than a tenth is free.
std::uint64_t low_space_flag(std::uint64_t total_bytes, std::uint64_t free_bytes);

}  // namespace velmora::inventory
