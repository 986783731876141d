#pragma once
// The registry: one hive file per root, answered with Windows' own calls and
// status codes so that the code above it reads keys as it would on Windows.
//
// HKLM is the machine hive below the system configuration root, readable by
// every account and written only by root. HKCU is the running account's hive
// in its data folder; HKU\<SID> is the HKCU of the account that SID names;
// HKCR is HKLM\SOFTWARE\Classes. The 32-bit view of HKLM\SOFTWARE\X is
// HKLM\SOFTWARE\WOW6432Node\X. A write replaces the hive file whole under a
// lock, so a reader sees the old hive or the new one, never a mix. Secrets do
// not belong here.
//
// Another account's hive is that account's file: root reads it only up to the
// size this program writes, waits only briefly for its lock, and a request
// that opens many of its keys reads it once (Store::snapshot).

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.hpp"
#include "platform/registry/hive.hpp"

namespace velmora::registry {

// Status codes, as the Win32 registry calls answer them.
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kBusy = 170;  // another account holds its hive's lock
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kMoreData = 234;
inline constexpr std::uint32_t kNoMoreItems = 259;
inline constexpr std::uint32_t kBadDatabase = 1009;  // a damaged hive file
inline constexpr std::uint32_t kCannotWrite = 1013;  // the hive file could not be replaced
inline constexpr std::uint32_t kChildMustBeVolatile = 1021;

// Creation options.
inline constexpr std::uint32_t kOptionVolatile = 0x1;  // REG_OPTION_VOLATILE: gone at sign-out

// Access rights and view flags.
inline constexpr std::uint32_t kQueryValue = 0x0001;
inline constexpr std::uint32_t kSetValue = 0x0002;
inline constexpr std::uint32_t kCreateSubKey = 0x0004;
inline constexpr std::uint32_t kEnumerateSubKeys = 0x0008;
inline constexpr std::uint32_t kRead = 0x20019;
inline constexpr std::uint32_t kWrite = 0x20006;
inline constexpr std::uint32_t kWow64_64Key = 0x0100;
inline constexpr std::uint32_t kWow64_32Key = 0x0200;

inline constexpr std::uint32_t kCreatedNewKey = 1;
inline constexpr std::uint32_t kOpenedExistingKey = 2;

// Value types.
inline constexpr std::uint32_t kRegNone = 0;
inline constexpr std::uint32_t kRegSz = 1;
inline constexpr std::uint32_t kRegExpandSz = 2;
inline constexpr std::uint32_t kRegBinary = 3;
inline constexpr std::uint32_t kRegDword = 4;
inline constexpr std::uint32_t kRegMultiSz = 7;
inline constexpr std::uint32_t kRegQword = 11;

// The largest hive file of another account than this one and root, read or
// written; this program's own hives and the machine's are read and written up
// to kTrustedHiveLimit.
inline constexpr std::size_t kHiveSizeLimit = 16u << 20;
inline constexpr std::size_t kTrustedHiveLimit = 256u << 20;
// How long an edit of another account's hive waits for the lock that account
// may hold, before it answers kBusy.
inline constexpr std::chrono::milliseconds kForeignLockWait{2000};

enum class Predefined : std::uint8_t { local_machine, users, classes_root, current_user };

// Where the hives are.
struct Locations {
    std::filesystem::path machine;  // the HKLM hive file
    // The HKCU hive file of an account (its uid).
    std::function<Result<std::filesystem::path>(std::uint32_t uid)> user;
    // The hive of an account's volatile HKCU keys, in its runtime folder,
    // which ends with the account's last session.
    std::function<Result<std::filesystem::path>(std::uint32_t uid)> user_volatile;
};
// The machine's: the system configuration root's "registry", each account's
// data folder's "registry" (the roots override moves the running account's),
// and "velmora-registry/registry" in each account's runtime folder (apart
// from the temporary folder there, which clearTemp empties).
Locations default_locations();

// An open key: the hive as it was when the key was opened (or last written
// through it), the path below the hive's root and the access asked for. A
// lasting HKCU key also holds the volatile hive as it was then, and the
// volatile subkeys it lists after its own.
class Key {
public:
    Key() = default;
    bool is_open() const noexcept { return kind_ != Kind::none; }

private:
    friend class Store;
    enum class Kind : std::uint8_t { none, machine, users, user, user_volatile };
    Kind kind_ = Kind::none;
    std::uint32_t uid_ = 0;                     // the account of a user hive
    std::vector<std::string> path_;             // below the hive's root
    std::uint32_t access_ = 0;
    std::shared_ptr<const Node> hive_;          // the whole hive
    std::shared_ptr<const Node> fleeting_;      // a lasting HKCU key's volatile hive
    std::vector<const Node*> fleeting_subkeys_;  // in it, below this key, not among the lasting ones
};

class Store {
public:
    explicit Store(Locations locations = default_locations());

    // A store for one request: each hive is read once, at its first use, and every later open
    // through this store (or a copy of it) finds the hive as that read did, or as its own writes
    // left it. A walk over many keys costs one read of each hive it touches.
    Store snapshot() const;

    static Key predefined(Predefined root);

    // RegOpenKeyExW: `subkey` below `parent` (empty: the parent itself).
    std::uint32_t open_key(const Key& parent, std::string_view subkey, std::uint32_t access, Key& out) const;
    // RegCreateKeyExW; the key and every missing key above it. With
    // kOptionVolatile (HKCU and HKU only) the missing keys are volatile; below
    // a volatile key only volatile keys can be made (kChildMustBeVolatile).
    std::uint32_t create_key(const Key& parent, std::string_view subkey, std::uint32_t access, Key& out,
                             std::uint32_t& disposition, std::uint32_t options = 0) const;
    // RegDeleteKeyExW: a key without subkeys, with its values.
    std::uint32_t delete_key(const Key& parent, std::string_view subkey, std::uint32_t view) const;

    // RegQueryValueExW: with no buffer, the type and size; with a buffer too
    // small for the data, kMoreData and the size needed.
    std::uint32_t query_value(const Key& key, std::string_view name, std::uint32_t* type, std::uint8_t* data,
                              std::uint32_t* size) const;
    // RegSetValueExW.
    std::uint32_t set_value(Key& key, std::string_view name, std::uint32_t type, std::string_view data) const;
    // RegDeleteValueW.
    std::uint32_t delete_value(Key& key, std::string_view name) const;
    // RegEnumKeyExW and RegEnumValueW: the name at `index`, kNoMoreItems past
    // the last; kMoreData when it needs `capacity` UTF-16 units or more
    // (with its terminating zero it would not fit).
    std::uint32_t enum_key(const Key& key, std::uint32_t index, std::size_t capacity, std::string& name) const;
    std::uint32_t enum_value(const Key& key, std::uint32_t index, std::size_t capacity, std::string& name) const;
    // RegQueryInfoKeyW: the numbers of subkeys and values.
    std::uint32_t query_info(const Key& key, std::uint32_t& subkeys, std::uint32_t& values) const;

private:
    struct Target;
    std::uint32_t resolve(const Key& parent, std::string_view subkey, std::uint32_t access, Target& out) const;
    std::uint32_t load(const Target& t, std::shared_ptr<const Node>& hive) const;
    // The key, with the volatile keys below it when it is a lasting HKCU key.
    Key opened(Target&& t, std::uint32_t access, std::shared_ptr<const Node> hive) const;
    std::uint32_t change(const Target& t, const std::function<std::uint32_t(Node&)>& edit,
                         std::shared_ptr<const Node>& hive) const;
    std::uint32_t edit_values(Key& key, const std::function<std::uint32_t(Node&)>& edit) const;
    // The volatile counterpart of a lasting HKCU target, and its hive (empty when it cannot be read).
    Target volatile_of(const Target& t) const;
    std::shared_ptr<const Node> volatile_hive(const Target& t) const;
    std::size_t subkey_count(const Key& key) const;
    // Whether the account's HKCU hive file is there.
    bool hive_exists(std::uint32_t uid) const;

    Locations locations_;
    struct Snapshots;
    std::shared_ptr<Snapshots> snapshots_;  // none: every open reads its hive
};

// The text of a status code as a Windows error: the system's message, then
// the HRESULT in parentheses, "... (0x80070002)".
std::string status_text(std::uint32_t status);
Error status_error(std::uint32_t status);

// The uid whose SID text `sid` is (os::account_sid's mapping), if any.
std::optional<std::uint32_t> uid_of_sid(std::string_view sid);

}  // namespace velmora::registry
