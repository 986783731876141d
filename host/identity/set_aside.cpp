#include "host/identity/set_aside.hpp"

#include <sys/stat.h>

#include <chrono>

#include "engine/core/utf8.hpp"
#include "host/state/storage.hpp"

namespace velmora::identity {
namespace {

constexpr std::size_t kMaxHostIdBytes = 128;

bool names_a_host(const std::string* id) {
    if (id == nullptr || id->empty() || id->size() > kMaxHostIdBytes) return false;
    for (std::size_t at = 0; at < id->size();) {
        const char32_t c = utf8::next(*id, at);
        if (c == utf8::kIllFormed || utf8::is_control(c)) return false;
    }
    return true;
}

}  // namespace

Result<Replaced> set_aside_identity(const HostStorage& storage, ProtectorStore& store) {
    const auto now = storage.services.time().system_now();
    const std::uint64_t at =
        now < std::chrono::system_clock::time_point{}
            ? 0
            : static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
    if (auto r = state::verify_storage_security(storage.dir, true, false); !r) return std::unexpected(r.error());
    const auto path = storage.dir / state::kIdentityFile;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail("There is no Host identity to set aside");
    auto plain = state::read_sealed_file(storage.services, path);
    if (!plain) return std::unexpected(std::move(plain.error()));
    if (!*plain) return fail("There is no Host identity to set aside");
    // Read as any JSON: a record the identity reader no longer takes can still be set aside.
    auto value = json::read<json::Value>((*plain)->view());
    if (!value) return std::unexpected(std::move(value.error()));
    const json::Value* host = value->is_object() ? value->find("hostId") : nullptr;
    const std::string* host_id = host ? host->as_string() : nullptr;
    if (!names_a_host(host_id)) return fail("The Host identity names no Host");

    Replaced replaced{*host_id, "tpm", at};
    if (auto r = state::write_codec_record(storage, state::kIdentityReplacedFile, replaced, false); !r)
        return std::unexpected(r.error());
    const std::string stamp = "identity-lost-" + std::to_string(at);
    const std::pair<std::string_view, std::string> moves[] = {{state::kIdentityNextFile, stamp + "-next.dpapi"},
                                                              {state::kIdentityLegacyFile, stamp + "-legacy.dpapi"},
                                                              {state::kIdentityFile, stamp + ".dpapi"}};
    for (const auto& [from, to] : moves) {
        if (auto r = state::move_state_file(storage, from, to); !r) return std::unexpected(r.error());
    }
    const json::Value* sealed = value->find("sealed");
    const json::Value* key = sealed && sealed->is_object() ? sealed->find("key") : nullptr;
    if (key != nullptr && key->as_string() != nullptr) {
        if (auto r = store.remove(*key->as_string()); !r)
            storage.services.notice("host=" + replaced.replaces + " The TPM key of the identity set aside was not removed: " +
                                    state::error_text(r.error()));
    }
    return replaced;
}

}  // namespace velmora::identity

namespace velmora::state {

Result<identity::Replaced> deserialize_replaced(std::string_view text) { return json::read<identity::Replaced>(text); }

Result<std::optional<identity::Replaced>> read_replaced_identity(const HostStorage& storage) {
    return read_codec_record<identity::Replaced>(storage, kIdentityReplacedFile);
}

}  // namespace velmora::state
