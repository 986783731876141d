#include "desktop/runtime/runtime.hpp"

namespace velmora::desktop::runtime {

void TryLock::Guard::release() noexcept {
    if (owner_ == nullptr) return;
    if (writer_) {
        owner_->state_.store(0, std::memory_order_release);
    } else {
        owner_->state_.fetch_sub(1, std::memory_order_acq_rel);
    }
    owner_ = nullptr;
}

std::optional<TryLock::Guard> TryLock::try_read() {
    int s = state_.load(std::memory_order_acquire);
    while (s >= 0) {
        if (state_.compare_exchange_weak(s, s + 1, std::memory_order_acq_rel)) return Guard(this, false);
    }
    return std::nullopt;
}

std::optional<TryLock::Guard> TryLock::try_write() {
    int expected = 0;
    if (state_.compare_exchange_strong(expected, -1, std::memory_order_acq_rel)) return Guard(this, true);
    return std::nullopt;
}

std::shared_ptr<SessionControl> SessionTable::insert(const std::string& id, std::shared_ptr<SessionControl> control) {
    auto& slot = sessions_[id];
    return std::exchange(slot, std::move(control));
}

std::shared_ptr<SessionControl> SessionTable::find(const std::string& id) const {
    const auto it = sessions_.find(id);
    return it == sessions_.end() ? nullptr : it->second;
}

std::shared_ptr<SessionControl> SessionTable::take(const std::string& id) {
    auto node = sessions_.extract(id);
    return node ? std::move(node.mapped()) : nullptr;
}

bool SessionTable::erase_if_same(const std::string& id, const SessionControl* instance) {
    const auto it = sessions_.find(id);
    if (it == sessions_.end() || it->second.get() != instance) return false;
    sessions_.erase(it);
    return true;
}

void SessionTable::clear() {
    auto gone = std::exchange(sessions_, {});
    for (auto& [id, control] : gone)
        if (control) control->cancel.cancel();
}

void end_all_sessions(Runtime& rt) {
    if (auto stop = std::exchange(*rt.host_cancel.lock(), std::nullopt)) stop->cancel();
    rt.session_controls.lock()->clear();
    rt.pending_consents.lock()->clear();
}

bool session_bar_shown(Runtime& rt) { return rt.session_bar_state.lock()->has_value(); }

bool no_sessions_open(Runtime& rt) {
    if (!rt.session_controls.lock()->empty()) return false;
    return !rt.host_cancel.lock()->has_value();
}

Runtime::Runtime() : server_url(std::string(kDefaultServer)) {}

Result<transport::StaticKeyPair> Runtime::viewer_key() {
    auto key = viewer_key_.lock();
    if (!*key) {
        auto made = transport::generate_static_keypair();
        if (!made) return fail(made.error());
        *key = std::move(*made);
    }
    return **key;
}

Result<std::string> Runtime::viewer_public_key() {
    auto key = viewer_key();
    if (!key) return fail(key.error());
    return key->public_key;
}

std::shared_ptr<ConsentSlot> Runtime::expect_consent(const std::string& session_id) {
    auto slot = std::make_shared<ConsentSlot>();
    (*pending_consents.lock())[session_id] = slot;
    return slot;
}

}  // namespace velmora::desktop::runtime
