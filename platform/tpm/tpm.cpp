/*
 * Keeps RSA decryption keys inside a TPM and uses them to wrap and unwrap small data keys. A Key
 * shares ownership of the Connection it was opened on, so the link to the TPM outlives it. Work
 * runs from open_provider, which checks the version, to open_key or create_key, which meet at the
 * handle persistent_handle derives from the name, and then to TpmProtector, which encrypts and
 * decrypts with that Key. TpmStore keeps just the configuration and connects anew for each call.
 * TSS2 return codes pass through hresult_of, so that callers judge failures by one set of numbers.
 */
#include "platform/tpm/tpm.hpp"

#include <tss2/tss2_esys.h>
#include <tss2/tss2_tctildr.h>

#include <cstdlib>
#include <cstring>

#include "engine/crypto/sha256.hpp"

namespace velmora::tpm {
namespace {

constexpr std::uint32_t kOwnerPersistentBase = 0x81000000;
// OAEP with SHA-256 under a 2048-bit key takes up to 256 - 2*32 - 2 = 190 bytes, so 64 fits.
constexpr std::size_t kMaxWrapInput = 64;
constexpr std::size_t kMaxUnwrapInput = 1024;
// Used both to create a key and to recognise it in open_key, which compares for equality: after a
// change here, keys made before count as foreign. TPMA_OBJECT_RESTRICTED is absent because a
// restricted key cannot decrypt arbitrary data.
constexpr TPMA_OBJECT kKeyAttributes = TPMA_OBJECT_DECRYPT | TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                                       TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH |
                                       TPMA_OBJECT_NODA;

// Frees memory that ESYS allocated on every way out of a scope. It must not be copied, as both
// copies would free the same pointer.
template <class T>
struct EsysFree {
    T* p = nullptr;
    ~EsysFree() { Esys_Free(p); }
};

std::string hex32(std::uint32_t v) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string s = "0x";
    for (int shift = 28; shift >= 0; shift -= 4) s += digits[(v >> shift) & 0xF];
    return s;
}

// The key templates carry no scheme, so it is given with each call. wrap and unwrap must agree on
// it, or decryption fails.
TPMT_RSA_DECRYPT oaep_sha256() {
    TPMT_RSA_DECRYPT scheme{};
    scheme.scheme = TPM2_ALG_OAEP;
    scheme.details.oaep.hashAlg = TPM2_ALG_SHA256;
    return scheme;
}

// A storage parent needs a symmetric cipher to protect its children, here AES-128 in CFB mode; a
// key that is no parent must name none.
TPM2B_PUBLIC rsa_template(TPMA_OBJECT attributes, bool storage) {
    TPM2B_PUBLIC pub{};
    pub.publicArea.type = TPM2_ALG_RSA;
    pub.publicArea.nameAlg = TPM2_ALG_SHA256;
    pub.publicArea.objectAttributes = attributes;
    auto& rsa = pub.publicArea.parameters.rsaDetail;
    if (storage) {
        rsa.symmetric.algorithm = TPM2_ALG_AES;
        rsa.symmetric.keyBits.aes = 128;
        rsa.symmetric.mode.aes = TPM2_ALG_CFB;
    } else {
        rsa.symmetric.algorithm = TPM2_ALG_NULL;
    }
    rsa.scheme.scheme = TPM2_ALG_NULL;
    rsa.keyBits = 2048;
    rsa.exponent = 0;
    return pub;
}

}  // namespace

void quiet_library_log() { (void)::setenv("TSS2_LOG", "all+NONE", 0); }

std::uint32_t hresult_of(std::uint32_t rc) noexcept {
    const std::uint32_t layer = rc & TSS2_RC_LAYER_MASK;
    if (layer == TSS2_TCTI_RC_LAYER) return kTbsServiceNotRunning;
    if (layer != TSS2_TPM_RC_LAYER) return kGeneralFailure;
    if ((rc & TPM2_RC_FMT1) != 0) {
        // Format-one codes also carry the number of the handle, parameter or session at fault,
        // which the mask drops. 0x18B, a bad first handle, gives 0x80 | 0x0B = 0x8B; that is
        // TPM2_RC_HANDLE and becomes kNteBadKeyset.
        const std::uint32_t code = TPM2_RC_FMT1 | (rc & 0x3F);
        // Only TPM2_RC_HANDLE leaves the 0x80280000 range; the other named cases equal what
        // default would compute, as 0x80280000 | 0x8E is kTpm20AuthFail.
        switch (code) {
            case TPM2_RC_HANDLE: return kNteBadKeyset;
            case TPM2_RC_HIERARCHY: return kTpm20Hierarchy;
            case TPM2_RC_AUTH_FAIL: return kTpm20AuthFail;
            case TPM2_RC_KEY: return kTpm20Key;
            case TPM2_RC_INTEGRITY: return kTpm20Integrity;
            case TPM2_RC_BAD_AUTH: return kTpm20BadAuth;
            default: return 0x80280000u | code;
        }
    }
    // Version-one errors and warnings (RETRY, YIELDED, TESTING, LOCKOUT, …)
    // keep their own number, which no caller takes for a lost key.
    return 0x80280000u | (rc & 0xFFF);
}

Error tss2_error(std::string_view call, std::uint32_t rc) {
    const std::uint32_t code = hresult_of(rc);
    return Error::platform(std::string(call) + " failed (TSS2 " + hex32(rc) + ", " + hex32(code) + ")",
                           static_cast<int>(code));
}

class Connection {
public:
    // ESYS talks over the TCTI context but does not own it, so ESYS is closed first. The null
    // tests cover an open that stopped halfway.
    ~Connection() {
        if (esys_ != nullptr) Esys_Finalize(&esys_);
        if (tcti_ != nullptr) Tss2_TctiLdr_Finalize(&tcti_);
    }
    static Result<ConnectionPtr> open(const Config& config) {
        auto c = std::make_shared<Connection>();
        if (auto rc = Tss2_TctiLdr_Initialize(config.tcti.c_str(), &c->tcti_); rc != TSS2_RC_SUCCESS)
            return fail(std::string(kNoProvider), tss2_error("Tss2_TctiLdr_Initialize", rc));
        if (auto rc = Esys_Initialize(&c->esys_, c->tcti_, nullptr); rc != TSS2_RC_SUCCESS)
            return fail(std::string(kNoProvider), tss2_error("Esys_Initialize", rc));
        return c;
    }
    ESYS_CONTEXT* esys() const noexcept { return esys_; }

private:
    TSS2_TCTI_CONTEXT* tcti_ = nullptr;
    ESYS_CONTEXT* esys_ = nullptr;
};

// Pairs the ESYS_TR, valid only within its ESYS context, with the TPM's own handle number, which
// evict needs. The destructor closes the ESYS_TR and leaves the key in the TPM; connection_ is
// released after that, so the context is still there.
class Key {
public:
    Key(ConnectionPtr connection, ESYS_TR handle, std::uint32_t tpm_handle)
        : connection_(std::move(connection)), handle_(handle), tpm_handle_(tpm_handle) {}
    ~Key() {
        if (handle_ != ESYS_TR_NONE) (void)Esys_TR_Close(connection_->esys(), &handle_);
    }
    ESYS_CONTEXT* esys() const noexcept { return connection_->esys(); }
    ESYS_TR handle() const noexcept { return handle_; }
    std::uint32_t tpm_handle() const noexcept { return tpm_handle_; }
    // After an eviction the handle is gone.
    void forget() noexcept { handle_ = ESYS_TR_NONE; }
    const ConnectionPtr& connection() const noexcept { return connection_; }

private:
    ConnectionPtr connection_;
    ESYS_TR handle_;
    std::uint32_t tpm_handle_;
};

void KeyDeleter::operator()(Key* key) const noexcept { delete key; }

Result<ConnectionPtr> open_provider(const Config& config) {
    auto c = Connection::open(config);
    if (!c) return c;
    TPMI_YES_NO more = TPM2_NO;
    EsysFree<TPMS_CAPABILITY_DATA> data;
    if (auto rc = Esys_GetCapability((*c)->esys(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_TPM_PROPERTIES,
                                     TPM2_PT_FAMILY_INDICATOR, 1, &more, &data.p);
        rc != TSS2_RC_SUCCESS)
        return fail("The TPM did not say which version it is", tss2_error("Esys_GetCapability", rc));
    std::string family;
    const auto& props = data.p->data.tpmProperties;
    // A TPM answers with the first property at or after the one asked for, so the tag is checked
    // before the value is used.
    if (props.count >= 1 && props.tpmProperty[0].property == TPM2_PT_FAMILY_INDICATOR) {
        const std::uint32_t v = props.tpmProperty[0].value;
        // The value packs four characters, highest byte first: 0x322E3000 gives 2.0 and then a
        // zero byte that ends the text.
        for (int shift = 24; shift >= 0; shift -= 8) {
            const char ch = static_cast<char>((v >> shift) & 0xFF);
            if (ch == 0) break;
            family += ch;
        }
    }
    const std::string platform_type = family.empty() ? std::string() : "TPM-Version:" + family;
    if (platform_type.find("TPM-Version:2.0") == std::string::npos)
        return fail("This PC's TPM is not TPM 2.0 (" + platform_type + ")");
    return c;
}

// The first three digest bytes lose their top bit to stay in the owner's range: AB CD EF becomes
// 0x2BCDEF and the handle 0x812BCDEF. The handle is the sole link from a name to its key, so
// another hash or mask would lose sight of existing keys.
std::uint32_t persistent_handle(std::string_view key_name) noexcept {
    const auto d = crypto::sha256(key_name);
    const std::uint32_t low = (static_cast<std::uint32_t>(d[0]) << 16 | static_cast<std::uint32_t>(d[1]) << 8 | d[2]) &
                              0x7FFFFFu;
    return kOwnerPersistentBase | low;
}

Result<KeyPtr> open_key(const ConnectionPtr& provider, std::string_view key_name) {
    const std::string failed = "The TPM key " + std::string(key_name) + " could not be opened";
    ESYS_TR handle = ESYS_TR_NONE;
    if (auto rc = Esys_TR_FromTPMPublic(provider->esys(), persistent_handle(key_name), ESYS_TR_NONE, ESYS_TR_NONE,
                                        ESYS_TR_NONE, &handle);
        rc != TSS2_RC_SUCCESS)
        return fail(failed, tss2_error("Esys_TR_FromTPMPublic", rc));
    auto key = KeyPtr(new Key(provider, handle, persistent_handle(key_name)));
    EsysFree<TPM2B_PUBLIC> pub;
    EsysFree<TPM2B_NAME> name, qualified;
    if (auto rc = Esys_ReadPublic(provider->esys(), handle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &pub.p, &name.p,
                                  &qualified.p);
        rc != TSS2_RC_SUCCESS)
        return fail(failed, tss2_error("Esys_ReadPublic", rc));
    const auto& area = pub.p->publicArea;
    // Something else at that handle is not our key: as good as no key.
    if (area.type != TPM2_ALG_RSA || area.objectAttributes != kKeyAttributes ||
        area.parameters.rsaDetail.keyBits != 2048)
        return fail(failed, Error::platform("A different key holds its handle", static_cast<int>(kNteBadKeyset)));
    return key;
}

namespace {

// Makes a key under a storage parent, loads it and persists it at the name's handle. The same
// owner seed and template give the same parent again, so the parent is not kept. priv is freed
// without being saved: the persistent copy is the one that lasts.
Result<KeyPtr> create_key(const ConnectionPtr& c, std::string_view key_name) {
    const auto cannot = [](Error cause) { return fail("The TPM could not create a key", std::move(cause)); };
    ESYS_CONTEXT* esys = c->esys();
    // Left zero, so neither key has an authorization value and ESYS_TR_PASSWORD works without one
    // being set. The owner hierarchy must have none either, or Esys_CreatePrimary fails.
    TPM2B_SENSITIVE_CREATE sensitive{};
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION pcrs{};
    const TPM2B_PUBLIC srk_template =
        rsa_template(TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT | TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT |
                         TPMA_OBJECT_SENSITIVEDATAORIGIN | TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_NODA,
                     true);
    ESYS_TR parent = ESYS_TR_NONE;
    if (auto rc = Esys_CreatePrimary(esys, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive,
                                     &srk_template, &outside, &pcrs, &parent, nullptr, nullptr, nullptr, nullptr);
        rc != TSS2_RC_SUCCESS)
        return cannot(tss2_error("Esys_CreatePrimary", rc));
    // Transient objects take up scarce TPM memory, so parent and loaded key are flushed on success
    // and failure alike. handle is a reference, read when the scope ends.
    struct Flush {
        ESYS_CONTEXT* esys;
        ESYS_TR& handle;
        ~Flush() {
            if (handle != ESYS_TR_NONE) (void)Esys_FlushContext(esys, handle);
        }
    } flush_parent{esys, parent};
    const TPM2B_PUBLIC key_template = rsa_template(kKeyAttributes, false);
    EsysFree<TPM2B_PRIVATE> priv;
    EsysFree<TPM2B_PUBLIC> pub;
    if (auto rc = Esys_Create(esys, parent, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &key_template,
                              &outside, &pcrs, &priv.p, &pub.p, nullptr, nullptr, nullptr);
        rc != TSS2_RC_SUCCESS)
        return cannot(tss2_error("Esys_Create", rc));
    ESYS_TR loaded = ESYS_TR_NONE;
    if (auto rc = Esys_Load(esys, parent, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, priv.p, pub.p, &loaded);
        rc != TSS2_RC_SUCCESS)
        return cannot(tss2_error("Esys_Load", rc));
    Flush flush_loaded{esys, loaded};
    // Persisting makes a copy, so the loaded object can be flushed afterwards. The TPM refuses an
    // occupied handle, so nothing is overwritten here; remove_key has to clear it first.
    ESYS_TR persistent = ESYS_TR_NONE;
    if (auto rc = Esys_EvictControl(esys, ESYS_TR_RH_OWNER, loaded, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                    persistent_handle(key_name), &persistent);
        rc != TSS2_RC_SUCCESS)
        return cannot(tss2_error("Esys_EvictControl", rc));
    return KeyPtr(new Key(c, persistent, persistent_handle(key_name)));
}

// Given an object that is already persistent, Esys_EvictControl deletes it. On failure the key
// keeps its ESYS_TR and the destructor closes it.
Status evict(Key& key) {
    ESYS_TR gone = ESYS_TR_NONE;
    if (auto rc = Esys_EvictControl(key.esys(), ESYS_TR_RH_OWNER, key.handle(), ESYS_TR_PASSWORD, ESYS_TR_NONE,
                                    ESYS_TR_NONE, key.tpm_handle(), &gone);
        rc != TSS2_RC_SUCCESS)
        return std::unexpected(tss2_error("Esys_EvictControl", rc));
    key.forget();
    return {};
}

}  // namespace

// Any failure to open leads to an attempt to create, even a passing fault; if the key is still
// there, that attempt stops at the occupied handle and the key survives. The first connection is
// closed before the second opens.
Result<KeyPtr> open_or_create_key(const Config& config, std::string_view key_name) {
    if (auto provider = open_provider(config)) {
        if (auto key = open_key(*provider, key_name)) return key;
    }
    auto provider = open_provider(config);
    if (!provider) return std::unexpected(std::move(provider.error()));
    return create_key(*provider, key_name);
}

// Going through open_key means that a foreign object at the handle gives an error and is not
// evicted.
Status delete_key(const Config& config, std::string_view key_name) {
    auto provider = open_provider(config);
    if (!provider) return std::unexpected(std::move(provider.error()));
    auto key = open_key(*provider, key_name);
    if (!key) return std::unexpected(std::move(key.error()));
    return evict(**key);
}

// A failed delete_key may mean a missing key, a foreign object or a lost connection, so the handle
// is looked up again without the checks of open_key.
Status remove_key(const Config& config, std::string_view key_name) {
    if (delete_key(config, key_name)) return {};
    auto provider = open_provider(config);
    if (!provider) return std::unexpected(std::move(provider.error()));
    ESYS_TR handle = ESYS_TR_NONE;
    const auto rc = Esys_TR_FromTPMPublic((*provider)->esys(), persistent_handle(key_name), ESYS_TR_NONE,
                                          ESYS_TR_NONE, ESYS_TR_NONE, &handle);
    if (rc != TSS2_RC_SUCCESS) {
        if (hresult_of(rc) == kNteBadKeyset) return {};  // nothing left under that name
        return fail("The TPM could not replace the key", tss2_error("Esys_TR_FromTPMPublic", rc));
    }
    Key stale(*provider, handle, persistent_handle(key_name));
    if (auto r = evict(stale); !r) return fail("The TPM could not replace the key", r.error());
    return {};
}

TpmProtector::TpmProtector(KeyPtr key) : key_(std::move(key)) {}
TpmProtector::~TpmProtector() = default;

Result<std::vector<std::uint8_t>> TpmProtector::wrap(std::span<const std::uint8_t> data_key) {
    if (data_key.size() > kMaxWrapInput) return fail("Only a data key is wrapped");
    TPM2B_PUBLIC_KEY_RSA message{};
    message.size = static_cast<UINT16>(data_key.size());
    std::memcpy(message.buffer, data_key.data(), data_key.size());
    const TPMT_RSA_DECRYPT scheme = oaep_sha256();
    TPM2B_DATA label{};
    EsysFree<TPM2B_PUBLIC_KEY_RSA> out;
    const auto rc = Esys_RSA_Encrypt(key_->esys(), key_->handle(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &message,
                                     &scheme, &label, &out.p);
    // Wiped before rc is looked at, so that the plain data key does not stay on the stack after a
    // failure.
    secure_wipe(message.buffer, sizeof message.buffer);
    if (rc != TSS2_RC_SUCCESS) return std::unexpected(tss2_error("Esys_RSA_Encrypt", rc));
    return std::vector<std::uint8_t>(out.p->buffer, out.p->buffer + out.p->size);
}

Result<SecretBytes> TpmProtector::unwrap(std::span<const std::uint8_t> wrapped) {
    if (wrapped.size() > kMaxUnwrapInput) return fail("Wrapped key too large");
    TPM2B_PUBLIC_KEY_RSA cipher{};
    // A size above the library's buffer but within kMaxUnwrapInput gets the TPM's size code;
    // without this test memcpy would run past the buffer.
    if (wrapped.size() > sizeof cipher.buffer)
        return std::unexpected(Error::platform("The wrapped key does not fit the TPM key",
                                               static_cast<int>(0x80280000u | TPM2_RC_SIZE)));
    cipher.size = static_cast<UINT16>(wrapped.size());
    std::memcpy(cipher.buffer, wrapped.data(), wrapped.size());
    const TPMT_RSA_DECRYPT scheme = oaep_sha256();
    TPM2B_DATA label{};
    // A plain pointer and not EsysFree, because the plaintext must be wiped after the copy into
    // SecretBytes and before the free.
    TPM2B_PUBLIC_KEY_RSA* out = nullptr;
    const auto rc = Esys_RSA_Decrypt(key_->esys(), key_->handle(), ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE,
                                     &cipher, &scheme, &label, &out);
    if (rc != TSS2_RC_SUCCESS) return std::unexpected(tss2_error("Esys_RSA_Decrypt", rc));
    SecretBytes plain(std::span<const std::uint8_t>(out->buffer, out->size));
    secure_wipe(out, sizeof *out);
    Esys_Free(out);
    return plain;
}

// An existing key of that name is returned as it is, so a caller that needs a new one has to call
// remove first.
Result<std::unique_ptr<identity::KeyProtector>> TpmStore::create(std::string_view key_name) {
    auto key = open_or_create_key(config_, key_name);
    if (!key) return std::unexpected(std::move(key.error()));
    return std::unique_ptr<identity::KeyProtector>(std::make_unique<TpmProtector>(std::move(*key)));
}

// Does not create: a missing key comes back as an error whose cause carries kNteBadKeyset.
Result<std::unique_ptr<identity::KeyProtector>> TpmStore::open(std::string_view key_name) {
    auto provider = open_provider(config_);
    if (!provider) return std::unexpected(std::move(provider.error()));
    auto key = open_key(*provider, key_name);
    if (!key) return std::unexpected(std::move(key.error()));
    return std::unique_ptr<identity::KeyProtector>(std::make_unique<TpmProtector>(std::move(*key)));
}

Status TpmStore::remove(std::string_view key_name) { return remove_key(config_, key_name); }

}  // namespace velmora::tpm
