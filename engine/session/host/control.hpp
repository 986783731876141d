#pragma once
// The three things one viewer at a time holds and must give up cleanly:
// control of keyboard and mouse, the privacy screen, and pointing and drawing
// on the PC's screen. Taking something is audited first and not done when the
// audit fails; giving something up takes effect first and is audited after.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "engine/json/value.hpp"
#include "engine/session/host/session_record.hpp"

namespace velmora::session::host {

inline constexpr std::string_view kNotAnAnnotation = "Not an annotation";
inline constexpr double kAnnotationBurst = 60.0;  // commands; refilled at 60 a second

// The viewer whose control changes.
struct ControlTarget {
    std::string id;
    std::string name;  // display name
    std::uint32_t permissions = 0;
    const json::Value* extra = nullptr;  // members added to "controlState"
    std::shared_ptr<std::atomic<bool>> controlling;
    HeldInputRecord held;
};

// Takes or releases control and queues "controlState" on `reply`, waiting for room.
asio::awaitable<Status> switch_control(bool on, const ControlTarget& viewer, HostSession& s, AuditSink& audit_sink,
                                       async::Sender<Packet>& reply);

// Removes the privacy screen when `viewer_id` put it up; never fails.
asio::awaitable<void> end_privacy_screen(HostSession& s, const std::string& viewer_id, const std::string& reason);

// The desktop ended the privacy screen by itself (another Windows desktop came up).
asio::awaitable<Status> report_privacy_ended(HostSession& s, AuditSink& audit_sink, async::Sender<Packet>& reply);

// One annotate command; the caller holds the annotation lock.
asio::awaitable<Status> handle_annotation(const Command& command, bool may_draw, AnnotationState& state,
                                          HostSession& s, AuditSink& audit_sink, async::Sender<Packet>& reply);

// Ends an announced annotation; never fails. The caller holds the annotation lock.
asio::awaitable<void> end_annotation(AnnotationState& state, HostSession& s, const std::string& reason,
                                     AuditSink& audit_sink);

// {type "annotateResult", on false, error}
json::Value annotation_error_notice(std::string_view error);

}  // namespace velmora::session::host
