#pragma once
// Machine settings held in maps, for tests of what reads them.

#include <map>
#include <string>
#include <utility>

#include "engine/config/machine_settings.hpp"

namespace velmora::testing {

struct MachineValues final : config::MachineSettings {
    using Name = std::pair<std::string, std::string>;  // key, value name
    std::map<Name, std::u16string> texts;
    std::map<Name, std::uint32_t> dwords;
    std::optional<std::u16string> read_text(std::string_view key, std::string_view name,
                                            std::size_t capacity_bytes) const override {
        auto it = texts.find({std::string(key), std::string(name)});
        // As stored, with its terminating 0 unit.
        if (it == texts.end() || (it->second.size() + 1) * 2 > capacity_bytes) return std::nullopt;
        return it->second;
    }
    std::optional<std::uint32_t> read_dword(std::string_view key, std::string_view name) const override {
        auto it = dwords.find({std::string(key), std::string(name)});
        if (it == dwords.end()) return std::nullopt;
        return it->second;
    }
};

}  // namespace velmora::testing
