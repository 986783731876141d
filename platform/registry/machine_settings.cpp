#include "platform/registry/machine_settings.hpp"

namespace velmora::registry {

static_assert(config::kTextValue == kRegSz && config::kDwordValue == kRegDword);

std::optional<config::MachineValue> RegistryMachineSettings::read(std::string_view key, std::string_view name,
                                                                  std::size_t limit) const {
    Key k;
    if (store_.open_key(Store::predefined(Predefined::local_machine), key, kQueryValue | kWow64_64Key, k) != kSuccess)
        return std::nullopt;
    std::uint32_t type = 0, size = 0;
    if (store_.query_value(k, name, &type, nullptr, &size) != kSuccess || size > limit) return std::nullopt;
    config::MachineValue value{type, std::string(size, '\0')};
    if (store_.query_value(k, name, &type, reinterpret_cast<std::uint8_t*>(value.data.data()), &size) != kSuccess)
        return std::nullopt;
    value.type = type;
    value.data.resize(size);
    return value;
}

}  // namespace velmora::registry
