#include "desktop/transfers/registry.hpp"

#include <map>
#include <memory>

#include "desktop/transfers/file_requests.hpp"
#include "engine/core/guarded.hpp"

namespace velmora::desktop::transfers {
namespace {

struct Entry {
    std::string session_id;
    files::client::CancelToken cancel;
};

Guarded<std::map<std::string, Entry>>& registry() {
    static Guarded<std::map<std::string, Entry>> transfers;
    return transfers;
}

constexpr std::size_t kTransferIdDigits = 24;

}  // namespace

TransferRegistration::~TransferRegistration() {
    if (!id_.empty()) release_transfer(id_);
}

Result<TransferRegistration> register_transfer(const std::string& session_id) {
    auto digits = fresh_key_id();
    if (!digits) return fail(std::move(digits.error()));
    std::string id = digits->substr(0, kTransferIdDigits);
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    registry().lock()->insert_or_assign(id, Entry{session_id, cancel});
    return TransferRegistration(std::move(id), std::move(cancel));
}

void release_transfer(const std::string& transfer_id) { registry().lock()->erase(transfer_id); }

bool is_registered(const std::string& transfer_id) { return registry().lock()->contains(transfer_id); }

Status cancel_transfer(const std::string& session_id, const std::string& transfer_id) {
    auto transfers = registry().lock();
    auto it = transfers->find(transfer_id);
    if (it == transfers->end() || it->second.session_id != session_id) return fail(std::string(kAlreadyFinished));
    it->second.cancel->store(true);
    return {};
}

json::Value file_progress(std::string_view session_id, std::string_view transfer_id, std::string_view name,
                          std::string_view direction, const files::client::TransferProgress& progress) {
    return json::object({{"sessionId", std::string(session_id)},
                         {"transfer", std::string(transfer_id)},
                         {"name", std::string(name)},
                         {"offset", progress.done},
                         {"total", progress.total},
                         {"direction", std::string(direction)},
                         {"verifying", progress.verifying}});
}

files::client::ProgressSink progress_reporter(EmitAll emit_all, std::string session_id, std::string transfer_id,
                                              std::string name, std::string direction) {
    return [emit_all = std::move(emit_all), session_id = std::move(session_id), transfer_id = std::move(transfer_id),
            name = std::move(name), direction = std::move(direction)](const files::client::TransferProgress& p) {
        if (emit_all) emit_all(std::string(kFileProgress), file_progress(session_id, transfer_id, name, direction, p));
    };
}

}  // namespace velmora::desktop::transfers
