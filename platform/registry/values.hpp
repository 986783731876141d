#pragma once
// RegGetValueW over the store: one value of a key below an open key, of the
// type asked for, into a buffer of the caller's size.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/registry/store.hpp"

namespace velmora::registry {

inline constexpr std::uint32_t kUnsupportedType = 1630;

// RRF_RT_REG_SZ: the text up to its first 0 unit. kMoreData when the data is
// larger than `capacity_bytes`, kUnsupportedType for another type, kFileNotFound
// for a missing key or value.
std::uint32_t get_string_value(const Store& store, const Key& parent, std::string_view subkey,
                               std::string_view name, std::uint32_t view, std::size_t capacity_bytes,
                               std::u16string& out);
// RRF_RT_REG_DWORD.
std::uint32_t get_dword_value(const Store& store, const Key& parent, std::string_view subkey, std::string_view name,
                              std::uint32_t view, std::uint32_t& out);

// UTF-16LE bytes of `units` and one 0 unit, as a REG_SZ stores them.
std::string reg_sz_bytes(std::u16string_view units);

// The HKCU hive of volatile keys (REG_OPTION_VOLATILE): below the account's
// runtime folder ($XDG_RUNTIME_DIR/velmora/registry), so it goes at sign-out.
Locations volatile_user_locations();

}  // namespace velmora::registry
