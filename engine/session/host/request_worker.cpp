#include "engine/session/host/main_loop.hpp"
#include "engine/session/host/requests.hpp"

namespace velmora::session::host {

namespace {

template <class... C>
bool is_one_of(const Command& command) {
    return (std::holds_alternative<C>(command.variant()) || ...);
}

bool audio_off(const Command& command) {
    const auto* audio = std::get_if<Command::Audio>(&command.variant());
    return audio != nullptr && !audio->on;
}

// The variants whose Viewer waits for an answer to a refusal.
bool answered_when_refused(const Command& command) {
    using C = Command;
    if (const auto* audio = std::get_if<C::Audio>(&command.variant())) return audio->on;
    return is_one_of<C::InstallHost, C::Chat, C::ClipboardRead, C::ClipboardFormats, C::ClipboardWrite,
                     C::ClipboardImage, C::ClipboardFiles, C::ClipboardBundle, C::FileList, C::FileOpen, C::FileClose,
                     C::FileCancel, C::FileMkdir, C::FileBegin, C::FileWrite, C::FileFinish, C::FileRead, C::RunTool,
                     C::Reboot, C::RebootSafeMode, C::UserRestart, C::Privacy, C::DisplayModes, C::Resolution>(
        command);
}

}  // namespace

bool allowed_without_control(const Command& command) {
    return is_one_of<Command::Chat, Command::Recording, Command::RecordingProgress, Command::Audio>(command);
}

bool never_refused(const Command& command) {
    return is_one_of<Command::Recording, Command::RecordingProgress>(command) || audio_off(command);
}

Result<std::optional<Packet>> gate_refusal(const Command& command, Refusal refusal) {
    if (!answered_when_refused(command)) return std::optional<Packet>();
    auto packet = refused_reply(command, refusal);
    if (!packet) return fail(std::move(packet.error()));
    return std::optional<Packet>(std::move(*packet));
}

asio::awaitable<Status> serve_requests(HostSession& s) {
    FileAuditMemories file_audit;
    for (;;) {
        std::optional<ViewerRequest> item = co_await s.requests_receiver.receive();
        co_await async::throw_if_cancelled();
        if (!item) co_return Status{};
        RequestContext& context = item->context;

        // A watcher who has gone hears nothing more, and his transfers are forgotten.
        if (context.from_watcher && context.reply.is_closed()) {
            file_audit.erase(context.id);
            continue;
        }

        bool paused = false;
        if (s.pause) {
            auto guard = co_await s.pause->mutex.lock();
            paused = s.pause->value;
        }
        const bool controlling = context.controlling && context.controlling->load();
        std::optional<Refusal> refusal;
        if (!controlling && !allowed_without_control(item->command))
            refusal = paused ? Refusal::paused : Refusal::view_only;
        else if (paused)
            refusal = Refusal::paused;

        if (refusal) {
            auto reply = gate_refusal(item->command, *refusal);
            if (!reply) co_return fail(std::move(reply.error()));
            if (*reply) {
                auto sending = send_to_viewer(context, **reply);
                Status sent = co_await std::move(sending);
                if (!sent) co_return sent;
            }
            if (!never_refused(item->command)) continue;
        }

        const bool from_watcher = context.from_watcher;
        auto dispatching = dispatch_request(std::move(item->command), context, s, file_audit);
        Status done = co_await std::move(dispatching);
        if (done) continue;
        if (!from_watcher) co_return done;
        auto reply = error_message(done.error().message());
        if (!reply) co_return fail(std::move(reply.error()));
        auto sending = send_to_viewer(context, *reply);
        Status sent = co_await std::move(sending);
        if (!sent) co_return sent;
    }
}

}  // namespace velmora::session::host
