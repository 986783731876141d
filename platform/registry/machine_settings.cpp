#include "platform/registry/machine_settings.hpp"

#include "platform/registry/values.hpp"

namespace velmora::registry {

std::optional<std::u16string> RegistryMachineSettings::read_text(std::string_view key, std::string_view name,
                                                                 std::size_t capacity_bytes) const {
    std::u16string text;
    if (get_string_value(store_, Store::predefined(Predefined::local_machine), key, name, kWow64_64Key, capacity_bytes,
                         text) != kSuccess)
        return std::nullopt;
    return text;
}

std::optional<std::uint32_t> RegistryMachineSettings::read_dword(std::string_view key, std::string_view name) const {
    std::uint32_t value = 0;
    if (get_dword_value(store_, Store::predefined(Predefined::local_machine), key, name, kWow64_64Key, value) != kSuccess)
        return std::nullopt;
    return value;
}

}  // namespace velmora::registry
