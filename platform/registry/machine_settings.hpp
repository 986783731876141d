#pragma once
// The machine settings of engine/config, answered from the registry store's HKLM.

#include "engine/config/machine_settings.hpp"
#include "platform/registry/store.hpp"

namespace velmora::registry {

class RegistryMachineSettings final : public config::MachineSettings {
public:
    explicit RegistryMachineSettings(const Store& store) : store_(store) {}
    std::optional<std::u16string> read_text(std::string_view key, std::string_view name,
                                            std::size_t capacity_bytes) const override;
    std::optional<std::uint32_t> read_dword(std::string_view key, std::string_view name) const override;

private:
    const Store& store_;
};

}  // namespace velmora::registry
