#pragma once
// Registry browsing and editing for management requests, and the registry
// routines the service's other operations share. Every key is opened in the
// 64-bit view; HKCU is the signed-in user's hive under HKU, never the
// service's own.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/json/json.hpp"
#include "engine/manage/checks.hpp"
#include "engine/manage/list.hpp"
#include "platform/registry/store.hpp"

namespace velmora::manage {

struct RawRegistryValue {
    std::uint32_t type = 0;
    std::string data;  // at most 1 MiB
};

struct ResolvedRegistryPath {
    registry::Predefined root = registry::Predefined::local_machine;
    std::string subkey;
};

inline constexpr std::size_t kRegistryValueLimit = 1048576;
inline constexpr std::size_t kListedSubkeys = 20000;
inline constexpr std::size_t kListedValues = 4000;

std::string registry_path_text(const RegistryPath& path);
std::string registry_type_name(std::uint32_t type);
// UTF-16LE bytes of the text and one NUL unit.
std::string registry_text_bytes(std::string_view text);

Result<ResolvedRegistryPath> resolve_registry_path(const RegistryPath& path, const std::optional<std::string>& sid);
Result<registry::Key> open_registry_key(const registry::Store& store, const registry::Key& root,
                                        std::string_view subkey, std::uint32_t access);
// "<path> cannot be opened", the Windows error behind it.
Result<registry::Key> open_registry_path(const registry::Store& store, const RegistryPath& path,
                                         const std::optional<std::string>& sid, std::uint32_t access);
// The value's type and bytes; asks again while the value grows between the
// size and the read, at most four reads.
Result<RawRegistryValue> read_registry_value(const registry::Store& store, const registry::Key& key,
                                             std::string_view name);
// A REG_SZ or REG_EXPAND_SZ value as text, without trailing NULs; nothing
// for any other type, an empty text or a failed read.
std::optional<std::string> read_registry_string(const registry::Store& store, const registry::Key& key,
                                                std::string_view name);
std::vector<std::string> registry_subkeys(const registry::Store& store, const registry::Key& key, std::size_t limit);
// The value as a row shows it, and whether something was left out.
std::pair<json::Value, bool> registry_value_display(std::uint32_t type, std::string_view data, std::size_t limit);

Result<json::Value> registry_list(const registry::Store& store, ManageState& state, std::string_view list_key,
                                  std::uint32_t offset, const RegistryPath& path, const std::optional<std::string>& sid);
Result<json::Value> registry_read(const registry::Store& store, const RegistryPath& path, std::string_view name,
                                  const std::optional<std::string>& sid);
Result<json::Value> registry_set(const registry::Store& store, const RegistryPath& path, std::string_view name,
                                 const RegistryValue& value, const std::optional<std::string>& sid);
Result<json::Value> registry_delete_value(const registry::Store& store, const RegistryPath& path,
                                          std::string_view name, const std::optional<std::string>& sid);
Result<json::Value> registry_create_key(const registry::Store& store, const RegistryPath& path,
                                        const std::optional<std::string>& sid);
Result<json::Value> registry_delete_key(const registry::Store& store, const RegistryPath& path,
                                        const std::optional<std::string>& sid);

}  // namespace velmora::manage

namespace velmora::os {

// Writes a REG_SZ value through a key its caller opened.
Status set_registry_string(const registry::Store& store, registry::Key& key, std::string_view name,
                           std::string_view text);

}  // namespace velmora::os
