#pragma once
// Machine settings held in a map, for tests of what reads them, and the
// UTF-16LE form in which the registry keeps a text.

#include <map>
#include <string>
#include <utility>

#include "engine/config/machine_settings.hpp"

namespace velmora::testing {

struct MachineValues final : config::MachineSettings {
    std::map<std::pair<std::string, std::string>, config::MachineValue> values;
    std::optional<config::MachineValue> read(std::string_view key, std::string_view name,
                                             std::size_t limit) const override {
        auto it = values.find({std::string(key), std::string(name)});
        if (it == values.end() || it->second.data.size() > limit) return std::nullopt;
        return it->second;
    }
};

// An ASCII text as UTF-16LE, with its terminating NUL unless `nul` is false.
inline std::string utf16le(std::string_view ascii, bool nul = true) {
    std::string out;
    for (char c : ascii) out += std::string{c, '\0'};
    if (nul) out += std::string("\0\0", 2);
    return out;
}

}  // namespace velmora::testing
