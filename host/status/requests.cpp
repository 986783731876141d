/*
 * Decides who is asking, what they may see and whether their request is carried out.
 * handle_request ties a connection to a Windows target and an account, reads the request between
 * the two, and passes all of it to carry_out. Chat requests are answered on the spot under the
 * status lock; the other changes are checked, queued for the main loop and answered with a status
 * reply. That reply is built for the one requester, so two users can get different fields from the
 * same record. The status lock is released before a change is queued and before status_reply,
 * which takes it again.
 */
#include "host/status/requests.hpp"

#include <system_error>

#include "engine/chat/hub.hpp"
#include "engine/pc_password/verifier.hpp"
#include "host/daemon/local_rights.hpp"
#include "host/os/windows_target.hpp"

namespace velmora::status {

namespace asio = boost::asio;
using daemon::Requester;
using security::WindowsTarget;

Error host_busy_error() { return Error(std::string(kHostBusy)); }

// Goes from the peer's process to its session name, then to the id listed under that name. A
// process without a session name and a name that is no longer listed both give 0, which is a
// result and not an error.
Result<std::uint32_t> SessionPeers::client_session(int fd) {
    auto cred = peer_credentials(fd);
    if (!cred) return fail(std::move(cred.error()));
    auto name = session_of_(cred->pid);
    if (!name) return fail(std::move(name.error()));
    if (!*name) return 0u;
    auto listed = sessions_.sessions();
    if (!listed) return fail(std::move(listed.error()));
    for (const os::SessionRecord& r : *listed)
        if (r.name == **name) return r.id;
    return 0u;
}

// Builds the target that later checks compare with. Session 0 and an inactive session are refused
// with the same text, so a caller can't tell them apart.
Result<WindowsTarget> SessionPeers::client_target(int fd) {
    auto session = client_session(fd);
    if (!session) return fail(std::move(session.error()));
    if (*session == 0) return fail(std::string(kInactiveSession));
    auto active = os::session_is_active(sessions_, *session);
    if (!active) return fail(std::move(active.error()));
    if (!*active) return fail(std::string(kInactiveSession));
    auto cred = peer_credentials(fd);
    if (!cred) return fail(std::move(cred.error()));
    // The session's logon, with the peer's own account (root for a window run as administrator).
    auto token = os::session_user_token(sessions_, *session);
    if (!token) return fail(std::move(token.error()));
    // The peer's ids must be in the token before sign_in_epoch, which is given the token as it
    // stands here.
    token->uid = cred->uid;
    token->gid = cred->gid;
    auto epoch = os::sign_in_epoch(*token);
    if (!epoch) return fail(std::move(epoch.error()));
    return WindowsTarget{*session, std::move(*epoch)};
}

// Reads the credentials from the socket again and needs no session. Uid 0 alone makes the account
// an administrator.
Result<Account> SessionPeers::client_account(int fd) {
    auto cred = peer_credentials(fd);
    if (!cred) return fail(std::move(cred.error()));
    os::SessionToken token;
    token.uid = cred->uid;
    token.gid = cred->gid;
    auto sid = os::token_user_sid(token);
    if (!sid) return fail(std::move(sid.error()));
    return Account{std::move(*sid), cred->uid == 0};
}

bool requester_is_target(os::SessionProvider& sessions, const std::optional<WindowsTarget>& target,
                         const Requester& requester) {
    // A missing or different target ends the check here, before the session provider is asked.
    if (!target || *target != requester.target) return false;
    // The sign-in now in that session, not the service's own.
    return os::check_windows_target(sessions, os::TargetGuard(*target, true, system_clock()), true).has_value();
}

Status check_pause_allowed(const std::optional<WindowsTarget>& target, const Requester& requester) {
    // Without a target nobody's session is at stake, so the pause is allowed to everyone.
    // Otherwise it takes an administrator or the session's own sign-in.
    if (!target || requester.administrator || *target == requester.target) return {};
    return fail(std::string(kPauseRefused));
}

json::Value activity_json(const std::vector<daemon::ActivityEntry>& entries) {
    json::Array out;
    out.reserve(entries.size());
    for (const daemon::ActivityEntry& e : entries)
        out.push_back(json::object({{"kind", e.kind}, {"detail", e.detail}, {"at", e.at}}));
    return out;
}

namespace {

// All three parts must be there: an id or target still in the record while session_held is false
// does not count as a current session.
std::optional<daemon::CurrentSession> current_session(const daemon::HostStatus& s) {
    if (!s.session_held || !s.session_id || !s.session_target) return std::nullopt;
    return daemon::CurrentSession{*s.session_id, *s.session_target};
}

json::Value optional_text(const std::optional<std::string>& text) {
    return text ? json::Value(*text) : json::Value(nullptr);
}

json::Value participants_json(const std::vector<daemon::StatusParticipant>& participants) {
    json::Array out;
    for (const daemon::StatusParticipant& p : participants)
        out.push_back(json::object({{"name", p.name}, {"primary", p.primary}, {"controlling", p.controlling}}));
    return out;
}

json::Value status_object(const daemon::HostStatus& s, os::SessionProvider& sessions, const Requester& r) {
    json::Object o;
    o["chatSession"] = optional_text(s.session_id);
    o["version"] = s.version;
    o["hostId"] = s.host_id;
    o["enrolled"] = s.enrolled;
    o["online"] = s.online;
    o["active"] = s.session_held;
    o["paused"] = s.paused;
    o["message"] = s.problem;
    // Carries when the password was set, or null when there is none; the password itself is not
    // part of the status.
    o["pcPassword"] = s.pc_password_set_at ? json::Value(*s.pc_password_set_at) : json::Value(nullptr);
    // The code only for the sign-in it was issued for, while that sign-in holds.
    if (requester_is_target(sessions, s.code_target, r)) {
        o["code"] = optional_text(s.code);
        o["expiresAt"] = s.code_expires;
    } else {
        // Both keys are written here as well, so the reply keeps its shape whether or not the code
        // may be shown.
        o["code"] = nullptr;
        o["expiresAt"] = 0u;
    }
    // For another requester the "chat" key is left out altogether. For the session's own one it is
    // there, and a missing hub or a failed snapshot leaves the optional empty.
    if (s.session_id && requester_is_target(sessions, s.session_target, r)) {
        std::optional<chat::Snapshot> snapshot;
        if (s.chat)
            if (auto got = s.chat->snapshot(*s.session_id)) snapshot = std::move(*got);
        o["chat"] = chat::snapshot_value_or_null(std::move(snapshot));
    }
    write_session_fields(s, r, o);
    return o;
}

// Hands a change to the main loop without waiting for room.
Status hand_over(const StatusContext& context, daemon::LocalRequest request) {
    // Any outcome but queued is reported as a busy Host, and the change is then not under way.
    if (context.commands.try_send(std::move(request)) != async::Offer::queued) return fail(host_busy_error());
    return {};
}

// `set` stays the caller's, which outlives this wait.
asio::awaitable<Result<json::Value>> set_pc_password(SetPcPassword& set, const Requester& r,
                                                     const StatusContext& context) {
    // From here on only the wiping copy holds the password.
    std::optional<SecretBytes> password;
    if (set.password) password.emplace(std::string_view(*set.password));
    // Stands before the rights check, so the request's text is overwritten for a refused requester
    // too.
    wipe_password(set);
    if (!r.administrator) co_return fail(std::string(daemon::kAdministratorNeeded));
    // No password means removal, which has nothing to validate.
    if (password) {
        Status valid = pc_password::validate_password(password->view());
        if (!valid) co_return fail(std::move(valid.error()));
    }
    // One place is enough, as a command gets a single answer. The answer has two layers: an empty
    // outer optional means the sender went away without answering, an inner text is the reason for
    // a refusal, and an empty inner one means success.
    auto answer_channel = async::channel<std::optional<std::string>>(1);
    async::Receiver<std::optional<std::string>> answer = std::move(answer_channel.second);
    daemon::SetPcPassword command;
    command.password = std::move(password);
    command.user = r.sid;
    command.administrator = r.administrator;
    command.reply = std::move(answer_channel.first);
    if (auto handed = hand_over(context, std::move(command)); !handed) co_return fail(std::move(handed.error()));
    // Dropping `answer` (the connection's time limit) tells the main loop not to apply it.
    std::optional<std::optional<std::string>> got = co_await answer.receive();
    if (!got) co_return fail(std::string(kNoAnswer));
    if (*got) co_return fail(std::move(**got));
    // Read after the main loop has answered, unlike the other changes, whose reply follows the
    // queueing directly.
    co_return status_reply(context, r);
}

}  // namespace

// Three views of the session: null when there is none to show, the details for an administrator or
// the session's own sign-in, and a bare notice that another user has one. The caller keeps the
// record locked while this reads it.
void write_session_fields(const daemon::HostStatus& s, const Requester& r, json::Object& out) {
    const std::optional<daemon::CurrentSession> current = current_session(s);
    const bool shown = s.session.has_value() && current.has_value();
    const bool same = shown && current->target == r.target;
    if (!shown) {
        out["session"] = nullptr;
    } else if (r.administrator || same) {
        const daemon::StatusSession& session = *s.session;
        json::Object o;
        o["id"] = current->id;
        o["technician"] = session.technician;
        o["reason"] = session.reason;
        json::Array permissions(session.permission_texts.begin(), session.permission_texts.end());
        o["permissions"] = std::move(permissions);
        o["permissionBits"] = session.permissions;
        o["startedAt"] = session.started_at;
        o["live"] = session.running;
        o["participants"] = participants_json(session.participants);
        // The same check that carry_out makes for EndSession, so the flag and the later decision
        // follow one rule.
        o["canEnd"] = daemon::check_end_session_right(current, r, current->id).has_value();
        // Narrower than the block around it: an administrator from another sign-in gets the
        // session's details without the activity. The activity has its own lock, taken here while
        // the caller holds the status lock.
        if (same && s.activity) {
            const auto entries = s.activity->lock();
            o["activity"] = activity_json(*entries);
        }
        out["session"] = std::move(o);
    } else {
        out["session"] = json::object({{"otherUser", true}, {"canEnd", false}});
    }
    out["canPause"] = !shown || r.administrator || same;
    out["canResume"] = s.paused && daemon::check_resume_allowed(s.paused_by, r).has_value();
}

// Takes the status lock itself, so call it without holding that lock.
json::Value status_reply(const StatusContext& context, const Requester& requester) {
    const auto s = context.status->lock();
    return json::object({{"status", status_object(*s, *context.sessions, requester)}});
}

// Owns the action for the whole run; set_pc_password works on it by reference across its wait. The
// requester and context are references and must outlive the coroutine.
asio::awaitable<Result<json::Value>> carry_out(Action action, const Requester& r, const StatusContext& context) {
    os::SessionProvider& sessions = *context.sessions;
    if (auto* a = std::get_if<ChatSnapshot>(&action)) {
        const auto s = context.status->lock();
        // The target is checked before the id, so a requester from another sign-in gets the same
        // answer whether or not the id is right.
        if (!requester_is_target(sessions, s->session_target, r)) co_return fail(std::string(kWindowsSessionChanged));
        if (!s->session_id || *s->session_id != a->session_id) co_return fail(std::string(kSessionEnded));
        if (!s->chat) co_return fail(std::string(kSessionEnded));
        auto snapshot = s->chat->snapshot(a->session_id);
        if (!snapshot) co_return fail(std::move(snapshot.error()));
        co_return json::object({{"chat", snapshot->to_value()}});
    }
    if (auto* a = std::get_if<ChatSend>(&action)) {
        const auto s = context.status->lock();
        if (!requester_is_target(sessions, s->session_target, r)) co_return fail(std::string(kWindowsSessionChanged));
        // Sending needs a held session that is not paused. Reading a snapshot above asks for
        // neither, so the chat stays readable as long as its id and hub remain in the record.
        if (!s->session_held || s->paused || !s->session_id || *s->session_id != a->session_id || !s->chat)
            co_return fail(std::string(kSessionEndedOrPaused));
        if (auto sent = s->chat->send(a->session_id, a->text); !sent) co_return fail(std::move(sent.error()));
        co_return json::object({{"sent", true}});
    }
    if (std::holds_alternative<RefreshCode>(action)) {
        if (auto h = hand_over(context, daemon::RefreshCode{r.target}); !h) co_return fail(std::move(h.error()));
    } else if (std::holds_alternative<Pause>(action)) {
        {
            const auto s = context.status->lock();
            // The target counts only while the session is held; otherwise the check sees none and
            // lets the pause through.
            const std::optional<WindowsTarget> target = s->session_held ? s->session_target : std::nullopt;
            if (auto allowed = check_pause_allowed(target, r); !allowed) co_return fail(std::move(allowed.error()));
        }
        if (auto h = hand_over(context, daemon::Pause{r}); !h) co_return fail(std::move(h.error()));
    } else if (std::holds_alternative<Resume>(action)) {
        {
            const auto s = context.status->lock();
            if (auto allowed = daemon::check_resume_allowed(s->paused_by, r); !allowed)
                co_return fail(std::move(allowed.error()));
        }
        if (auto h = hand_over(context, daemon::Resume{r}); !h) co_return fail(std::move(h.error()));
    } else if (auto* a = std::get_if<EndSession>(&action)) {
        {
            const auto s = context.status->lock();
            if (auto allowed = daemon::check_end_session_right(current_session(*s), r, a->session_id); !allowed)
                co_return fail(std::move(allowed.error()));
        }
        if (auto h = hand_over(context, daemon::EndSession{r, a->session_id}); !h) co_return fail(std::move(h.error()));
    } else if (auto* a = std::get_if<SetPcPassword>(&action)) {
        co_return co_await set_pc_password(*a, r, context);
    }
    // The change has only been queued at this point, so the status may still show the state before
    // it.
    co_return status_reply(context, r);
}

asio::awaitable<Result<json::Value>> handle_request(Socket& socket, const StatusContext& context) {
    // Comes before the read, so a peer outside the active session is refused without its packet
    // being read.
    auto target = context.peers->client_target(socket.native_handle());
    if (!target) co_return fail(std::move(target.error()));
    auto action = co_await read_request(socket);
    if (!action) co_return fail(std::move(action.error()));
    auto account = context.peers->client_account(socket.native_handle());
    if (!account) {
        // The request may carry a password, and carry_out, which would have wiped it, is not
        // reached on this path.
        wipe_action(*action);
        co_return fail(std::move(account.error()));
    }
    const Requester requester{std::move(*target), std::move(account->sid), account->administrator};
    // `requester` stays in this coroutine's frame until carry_out has finished, which keeps its
    // reference valid.
    co_return co_await carry_out(std::move(*action), requester, context);
}

}  // namespace velmora::status
