#pragma once
// The machine-wide settings the programs read from HKEY_LOCAL_MACHINE, through
// a narrow interface that platform/registry answers (the registry store) and
// tests answer with their own values.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::config {

class MachineSettings {
public:
    virtual ~MachineSettings() = default;
    // The REG_SZ value `name` of HKEY_LOCAL_MACHINE\<key> (64-bit view) up to its first 0 unit;
    // nothing when it is missing, of another type, over `capacity_bytes` or unreadable.
    virtual std::optional<std::u16string> read_text(std::string_view key, std::string_view name,
                                                    std::size_t capacity_bytes) const = 0;
    // The REG_DWORD value; nothing when it is missing, of another type or unreadable.
    virtual std::optional<std::uint32_t> read_dword(std::string_view key, std::string_view name) const = 0;
};

}  // namespace velmora::config
