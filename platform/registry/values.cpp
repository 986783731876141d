/*
 * Reads typed values out of the registry store and builds the bytes for text values. Both getters
 * go through one helper that opens the key and fetches the raw bytes, then check the type and size
 * before decoding them as little-endian. Every failure comes back as a status code, and the
 * caller's output is written only after the checks pass.
 */
#include "platform/registry/values.hpp"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <vector>

namespace velmora::registry {
namespace {

// Asks for the size first, then for the data. An open key holds the hive as it was when opened, so
// both queries see the same value and the size still fits.
std::uint32_t read_raw(const Store& store, const Key& parent, std::string_view subkey, std::string_view name,
                       std::uint32_t view, std::uint32_t& type, std::string& data) {
    Key key;
    if (std::uint32_t s = store.open_key(parent, subkey, kQueryValue | view, key); s != kSuccess) return s;
    std::uint32_t size = 0;
    if (std::uint32_t s = store.query_value(key, name, &type, nullptr, &size); s != kSuccess) return s;
    data.assign(size, '\0');
    return store.query_value(key, name, &type, reinterpret_cast<std::uint8_t*>(data.data()), &size);
}

}  // namespace

std::uint32_t get_string_value(const Store& store, const Key& parent, std::string_view subkey,
                               std::string_view name, std::uint32_t view, std::size_t capacity_bytes,
                               std::u16string& out) {
    std::uint32_t type = 0;
    std::string data;
    if (std::uint32_t s = read_raw(store, parent, subkey, name, view, type, data); s != kSuccess) return s;
    if (type != kRegSz) return kUnsupportedType;
    // The stored size counts the terminating zero: "ab" takes 6 bytes, so a capacity of 4 gives
    // kMoreData.
    if (data.size() > capacity_bytes) return kMoreData;
    out.clear();
    // An odd last byte is ignored: 5 bytes give at most 2 units.
    for (std::size_t i = 0; i + 1 < data.size(); i += 2) {
        const char16_t unit = static_cast<char16_t>(static_cast<unsigned char>(data[i]) |
                                                    (static_cast<unsigned char>(data[i + 1]) << 8));
        if (unit == 0) break;
        out.push_back(unit);
    }
    return kSuccess;
}

std::uint32_t get_dword_value(const Store& store, const Key& parent, std::string_view subkey, std::string_view name,
                              std::uint32_t view, std::uint32_t& out) {
    std::uint32_t type = 0;
    std::string data;
    if (std::uint32_t s = read_raw(store, parent, subkey, name, view, type, data); s != kSuccess) return s;
    if (type != kRegDword) return kUnsupportedType;
    if (data.size() != 4) return kInvalidParameter;
    out = 0;
    // Starts from the highest byte: 78 56 34 12 gives 0x12345678.
    for (int i = 3; i >= 0; --i) out = (out << 8) | static_cast<unsigned char>(data[static_cast<std::size_t>(i)]);
    return kSuccess;
}

// "A" becomes 41 00 00 00.
std::string reg_sz_bytes(std::u16string_view units) {
    std::string bytes;
    bytes.reserve((units.size() + 1) * 2);
    for (const char16_t u : units) {
        bytes.push_back(static_cast<char>(u & 0xFF));
        bytes.push_back(static_cast<char>(u >> 8));
    }
    bytes.append(2, '\0');
    return bytes;
}

Locations volatile_user_locations() {
    Locations l;
    l.user = [](std::uint32_t uid) -> Result<std::filesystem::path> {
        const char* runtime = std::getenv("XDG_RUNTIME_DIR");
        // The environment describes only the running account, so another uid is refused, as is a
        // relative path.
        if (uid != ::geteuid() || runtime == nullptr || runtime[0] != '/')
            return std::unexpected(Error::platform("The account's runtime folder is unknown", ENOENT));
        return std::filesystem::path(runtime) / "velmora" / "registry";
    };
    return l;
}

}  // namespace velmora::registry
