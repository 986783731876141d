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

// Value types, as the registry numbers them.
inline constexpr std::uint32_t kTextValue = 1;   // REG_SZ
inline constexpr std::uint32_t kDwordValue = 4;  // REG_DWORD

struct MachineValue {
    std::uint32_t type = 0;
    std::string data;  // as stored: UTF-16LE for text, little-endian for a DWORD
};

class MachineSettings {
public:
    virtual ~MachineSettings() = default;
    // The value `name` of the key HKEY_LOCAL_MACHINE\<key> (64-bit view), when it exists, can be
    // read and holds at most `limit` bytes; nothing otherwise.
    virtual std::optional<MachineValue> read(std::string_view key, std::string_view name, std::size_t limit) const = 0;
};

// The REG_DWORD value, when there is one that reads as four bytes.
std::optional<std::uint32_t> read_dword(const MachineSettings& settings, std::string_view key, std::string_view name);

}  // namespace velmora::config
