#include "engine/session/host/sound_switch.hpp"

#include <string>

#include "engine/audit/event_names.hpp"
#include "engine/session/permissions.hpp"

namespace velmora::session::host {

asio::awaitable<Status> set_audio(std::string_view name, Signal<bool>& sound_switch, const SessionAccess& access,
                                  AuditSink& audit_sink, HostSession& s, bool on) {
    if (auto allowed = access.check(kPermissionView, *s.clock); !allowed) co_return fail(std::move(allowed.error()));
    if (sound_switch.get() == on) co_return Status{};
    if (on) {
        auto recorded = co_await audit(std::string(audit::kSessionAudioOn),
                                       "The PC's sound is shared with " + std::string(name), audit_sink,
                                       s.timeouts.audit_reply);
        if (!recorded) co_return recorded;
        sound_switch.publish(true);
        s.audio.listeners_on->fetch_add(1, std::memory_order_acq_rel);
        update_audio_demand(s.audio);
        co_return Status{};
    }
    sound_switch.publish(false);
    s.audio.listeners_on->fetch_sub(1, std::memory_order_acq_rel);
    // The demand follows the switch even when the record then fails, so that
    // nobody's leaving keeps the PC's sound captured.
    update_audio_demand(s.audio);
    auto recorded = co_await audit(std::string(audit::kSessionAudioOff),
                                   "The PC's sound is no longer shared with " + std::string(name), audit_sink,
                                   s.timeouts.audit_reply);
    co_return recorded;
}

}  // namespace velmora::session::host
