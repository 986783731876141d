#pragma once
// Persisted, non-exportable, decrypt-only RSA-2048 keys in a TPM 2.0, reached
// through the TPM2 software stack (ESYS) over a TCTI: the real TPM's resource
// manager ("device:/dev/tpmrm0") or a simulator ("swtpm:host=…,port=…").
//
// A key is known by its name: the name picks a persistent handle in the
// owner's range (the first 23 bits of the name's SHA-256), and a key found
// there counts as the named key only when it is a decrypt-only, fixed RSA key.
// Each key is a child of a primary storage key made afresh from the standard
// template, so the key's private half never leaves the TPM and a cleared TPM
// has lost it.
//
// Failures keep an HRESULT-style code (negative as an int) so that callers can
// tell a key that is gone for good (key handle missing, hierarchy or integrity
// failures) from a passing fault (retry, yield, testing, lockout, a lost
// connection), which never maps to a "lost" code.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/core/error.hpp"
#include "engine/identity/key_protector.hpp"

namespace velmora::tpm {

// HRESULT-style codes the identity code judges by.
inline constexpr std::uint32_t kNteBadKeyset = 0x80090016;    // no key of that name
inline constexpr std::uint32_t kTpm20Hierarchy = 0x80280085;
inline constexpr std::uint32_t kTpm20AuthFail = 0x8028008E;
inline constexpr std::uint32_t kTpm20Key = 0x8028009C;
inline constexpr std::uint32_t kTpm20Integrity = 0x8028009F;
inline constexpr std::uint32_t kTpm20BadAuth = 0x802800A2;
inline constexpr std::uint32_t kTbsServiceNotRunning = 0x80284008;  // no connection to the TPM
inline constexpr std::uint32_t kGeneralFailure = 0x80004005;

// The HRESULT-style code of a TSS2 return code: TPM errors keep their number
// under 0x80280000 (those that mean a key or its hierarchy is gone become the
// codes above), warnings such as RETRY, YIELDED, TESTING and LOCKOUT keep
// theirs too, a TCTI failure becomes kTbsServiceNotRunning and any other
// layer kGeneralFailure.
std::uint32_t hresult_of(std::uint32_t tss2_rc) noexcept;
// An error carrying that code (as a negative int).
Error tss2_error(std::string_view call, std::uint32_t tss2_rc);

// The failure when no TPM is reachable: the TCTI cannot be opened, or the TPM does not answer.
inline constexpr std::string_view kNoProvider = "No TPM key storage provider";

// The TPM library writes its own errors to standard error as it meets them: a PC without a TPM
// would get lines of the library's at every attempt, in the terminal and the journal, where the
// Host says in its own words what it needs to. This turns the library's log off (unless TSS2_LOG
// already chooses it) through the environment, which the library reads when it first logs; call
// it before any thread starts.
void quiet_library_log();

struct Config {
    // The TCTI configuration text of Tss2_TctiLdr_Initialize.
    std::string tcti = "device:/dev/tpmrm0";
};

class Connection;
using ConnectionPtr = std::shared_ptr<Connection>;

// A provider: an open connection to a TPM that says it is a TPM 2.0.
// kNoProvider (the cause carries the code) when none is reachable; "This PC's TPM is not TPM 2.0 ({})" for another family.
Result<ConnectionPtr> open_provider(const Config& config);

// The TPM's handle for a named key.
std::uint32_t persistent_handle(std::string_view key_name) noexcept;

class Key;
struct KeyDeleter {
    void operator()(Key* key) const noexcept;
};
using KeyPtr = std::unique_ptr<Key, KeyDeleter>;

// "The TPM key {} could not be opened", the cause carrying the code.
Result<KeyPtr> open_key(const ConnectionPtr& provider, std::string_view key_name);
// An existing key unchanged, else a new one ("The TPM could not create a key").
Result<KeyPtr> open_or_create_key(const Config& config, std::string_view key_name);
// Evicts the named key; a missing key fails at the opening.
Status delete_key(const Config& config, std::string_view key_name);
// Evicts whatever sits at the key's handle; succeeds when nothing does, as
// long as the TPM is reachable ("The TPM could not replace the key").
Status remove_key(const Config& config, std::string_view key_name);

// The TPM key as a protector of data keys: RSA-OAEP with SHA-256, no label.
// wrap refuses more than 64 bytes ("Only a data key is wrapped"), unwrap more
// than 1024 ("Wrapped key too large"), before the TPM is asked.
class TpmProtector final : public identity::KeyProtector {
public:
    explicit TpmProtector(KeyPtr key);
    ~TpmProtector() override;
    std::string_view name() const override { return "tpm"; }
    Result<std::vector<std::uint8_t>> wrap(std::span<const std::uint8_t> data_key) override;
    Result<SecretBytes> unwrap(std::span<const std::uint8_t> wrapped) override;

private:
    KeyPtr key_;
};

// Protectors by key name, always on the TPM of `config`.
class TpmStore final : public identity::ProtectorStore {
public:
    explicit TpmStore(Config config = {}) : config_(std::move(config)) {}
    Result<std::unique_ptr<identity::KeyProtector>> create(std::string_view key_name) override;
    Result<std::unique_ptr<identity::KeyProtector>> open(std::string_view key_name) override;
    Status remove(std::string_view key_name) override;
    const Config& config() const noexcept { return config_; }

private:
    Config config_;
};

}  // namespace velmora::tpm
