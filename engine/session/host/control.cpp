#include "engine/session/host/control.hpp"

#include <algorithm>

#include "engine/session/audit_text.hpp"
#include "engine/session/host/release.hpp"
#include "engine/session/host_messages.hpp"
#include "engine/session/session_errors.hpp"
#include "engine/transport/async.hpp"

namespace velmora::session::host {

namespace {

// Queues a packet on a reply queue, waiting for room.
asio::awaitable<Status> put(async::Sender<Packet>& reply, const json::Value& value) {
    auto packet = json_packet(value);
    if (!packet) co_return fail(std::move(packet.error()));
    auto sending = reply.send(std::move(*packet));
    const bool sent = co_await std::move(sending);
    if (!sent) co_return fail(viewer_disconnected_error());
    co_return Status{};
}

// A notice that is lost when the queue is closed.
asio::awaitable<void> put_or_lose(async::Sender<Packet>& reply, const json::Value& value) {
    auto sent = co_await put(reply, value);
    (void)sent;
}

}  // namespace

json::Value annotation_error_notice(std::string_view error) {
    json::Value v = host_message("annotateResult");
    v["on"] = false;
    v["error"] = error;
    return v;
}

asio::awaitable<Status> switch_control(bool on, const ControlTarget& viewer, HostSession& s, AuditSink& audit_sink,
                                       async::Sender<Packet>& reply) {
    if (on != viewer.controlling->load()) {
        if (on) {
            std::string detail = viewer.name + " took control";
            auto recorded_op = audit("session.control_taken", std::move(detail), audit_sink,
                                           s.timeouts.audit_reply);
            auto recorded = co_await std::move(recorded_op);
            if (!recorded) co_return recorded;
            viewer.controlling->store(true);
        } else {
            viewer.controlling->store(false);
            co_await release_viewer_input(*s.desktop, s.held_input, viewer.held);
            std::string detail = viewer.name + " is view only";
            auto recorded_op = audit("session.control_released", std::move(detail), audit_sink,
                                           s.timeouts.audit_reply);
            auto recorded = co_await std::move(recorded_op);
            if (!recorded) co_return recorded;
        }
        s.participants.join(viewer.id, viewer.name, false, on);
    }
    const json::Value notice = control_state_notice(on, viewer.permissions, viewer.extra);
    co_return co_await put(reply, notice);
}

asio::awaitable<void> end_privacy_screen(HostSession& s, const std::string& viewer_id, const std::string& reason) {
    {
        auto owner = s.privacy_owner.lock_sound();
        if (!owner || !**owner || ***owner != viewer_id) co_return;
        (*owner)->reset();
    }
    auto removing = s.desktop->request(Command{Command::Privacy{false, std::nullopt}}, 0);
    auto removed = co_await std::move(removing);
    co_await async::throw_if_cancelled();
    (void)removed;
    std::string detail = clean_audit_text("Privacy screen removed: " + reason);
    auto recorded_op = audit("session.privacy_off", std::move(detail), s.audit, s.timeouts.audit_reply);
    auto recorded = co_await std::move(recorded_op);
    (void)recorded;
    auto packet = json_packet(privacy_ended_notice(clean_audit_text(privacy_removed_text(reason))));
    if (!packet) co_return;
    s.watchers.broadcast(*packet);
    s.viewer_queue.try_send(std::move(*packet));
}

asio::awaitable<Status> report_privacy_ended(HostSession& s, AuditSink& audit_sink, async::Sender<Packet>& reply) {
    if (auto owner = s.privacy_owner.lock_sound()) (*owner)->reset();
    auto recorded_op = audit("session.privacy_off", "Privacy screen ended when Windows switched to another screen",
                                   audit_sink, s.timeouts.audit_reply);
    auto recorded = co_await std::move(recorded_op);
    if (!recorded) co_return recorded;
    auto packet = json_packet(privacy_ended_notice(kPrivacyEndedBySwitch));
    if (!packet) co_return fail(std::move(packet.error()));
    s.watchers.broadcast(*packet);
    auto sending = reply.send(std::move(*packet));
    const bool sent = co_await std::move(sending);
    if (!sent) co_return fail(viewer_disconnected_error());
    co_return Status{};
}

asio::awaitable<Status> handle_annotation(const Command& command, bool may_draw, AnnotationState& state,
                                          HostSession& s, AuditSink& audit_sink, async::Sender<Packet>& reply) {
    const auto* annotate = std::get_if<Command::Annotate>(&command);
    if (annotate == nullptr) co_return fail(std::string(kNotAnAnnotation));
    if (annotate->mode == AnnotationMode::Off) {
        const std::string no_reason;
        co_await end_annotation(state, s, no_reason, audit_sink);
        co_return Status{};
    }
    if (!may_draw) co_return Status{};
    const bool clear = annotate->mode == AnnotationMode::Clear;
    if (!state.announced && clear) co_return Status{};
    if (!(clear && state.announced)) {
        const auto now = s.clock->steady_now();
        if (state.last_refill) {
            const double elapsed = std::chrono::duration<double>(now - *state.last_refill).count();
            state.tokens = std::min(kAnnotationBurst, state.tokens + std::max(0.0, elapsed) * kAnnotationBurst);
        }
        state.last_refill = now;
        if (state.tokens < 1.0) co_return Status{};
        state.tokens -= 1.0;
    }
    if (!state.announced) {
        auto recorded_op = audit("session.annotation_on", "The technician is pointing and drawing on the PC's screen",
                                       audit_sink, s.timeouts.audit_reply);
        auto recorded = co_await std::move(recorded_op);
        if (!recorded) {
            const json::Value notice =
                annotation_error_notice("the session could not be recorded (" + recorded.error().message() + ")");
            co_await put_or_lose(reply, notice);
            co_return Status{};
        }
        state.announced = true;
        state.error_reported = false;
    }
    if (annotate->screen >= s.desktop->screens().size()) co_return Status{};
    auto drawing = s.desktop->request(command, annotate->screen);
    auto drawn = co_await std::move(drawing);
    co_await async::throw_if_cancelled();
    if (drawn) {
        state.error_reported = false;
        co_return Status{};
    }
    if (!state.error_reported) {
        state.error_reported = true;
        const json::Value notice = annotation_error_notice("it could not be shown (" + drawn.error().message() + ")");
        co_await put_or_lose(reply, notice);
    }
    co_return Status{};
}

asio::awaitable<void> end_annotation(AnnotationState& state, HostSession& s, const std::string& reason,
                                     AuditSink& audit_sink) {
    if (!state.announced) co_return;
    state.announced = false;
    Command::Annotate off;
    off.mode = AnnotationMode::Off;
    auto ending = s.desktop->request(Command{std::move(off)}, 0);
    auto ended = co_await std::move(ending);
    co_await async::throw_if_cancelled();
    (void)ended;
    std::string detail = reason.empty() ? std::string("The technician stopped pointing and drawing on the PC's screen")
                                        : "Pointing and drawing on the PC's screen ended: " + reason;
    auto recording = audit("session.annotation_off", std::move(detail), audit_sink, s.timeouts.audit_reply);
    auto recorded = co_await transport::with_timeout(std::move(recording), s.timeouts.annotation_off_audit);
    co_await async::throw_if_cancelled();
    (void)recorded;
}

}  // namespace velmora::session::host
