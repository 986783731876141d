#pragma once
// The argument rules of management requests, checked once a request was read
// and again by the service before it runs one, and the readers of the
// registry paths and app ids the requests name. All are pure functions.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "engine/manage/request.hpp"

namespace velmora::manage {

enum class RegistryRoot : std::uint8_t { hklm, hku, hkcr, hkcu };

struct RegistryPath {
    RegistryRoot root = RegistryRoot::hklm;
    std::vector<std::string> subkeys;  // empty: the root itself
    friend bool operator==(const RegistryPath&, const RegistryPath&) = default;
};

enum class AppScope : std::uint8_t { m64, m32, u };

struct AppId {
    AppScope scope = AppScope::m64;
    std::string_view key;  // into the text that was read
    friend bool operator==(const AppId&, const AppId&) = default;
};

// Succeeds, or gives the message of the first rule the request breaks.
Status validate_request(const Request& request);

Result<RegistryPath> parse_registry_path(std::string_view text);
Status check_registry_value(const RegistryValue& value);
Status check_registry_value_name(std::string_view name);
Result<AppId> parse_app_id(std::string_view text);

// Not empty, at most `limit` characters and no control character.
bool is_plain_name(std::string_view text, std::size_t limit) noexcept;
// The length of the text's UTF-16 form: a character above U+FFFF counts two.
std::size_t utf16_length(std::string_view text) noexcept;

}  // namespace velmora::manage
