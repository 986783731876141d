/*
 * Admits colleagues into a running Host session and undoes what each one held when it goes. The
 * admission loop takes watcher grants, server ends and finished tasks in a rotating order, and
 * starts one coroutine per grant on the session's executor. That coroutine checks the grant,
 * records the join, and races the watcher's connection against a cancel token that an end from the
 * server triggers. When either wins, leave_session gives back input, privacy screen, sound and the
 * place among the participants, in that order. The tasks borrow the session record, so the
 * admission waits for them before it returns.
 */
#include "engine/session/host/watcher_admission.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <exception>
#include <list>
#include <map>

#include "engine/audit/event_names.hpp"
#include "engine/core/random.hpp"
#include "engine/core/utf8.hpp"
#include "engine/session/audit_text.hpp"
#include "engine/session/clock.hpp"
#include "engine/session/host/announce.hpp"
#include "engine/session/host/control.hpp"
#include "engine/session/host/gate.hpp"
#include "engine/session/host/main_loop.hpp"
#include "engine/session/host/release.hpp"
#include "engine/session/host/sound_switch.hpp"
#include "engine/session/host/watcher_connection.hpp"
#include "engine/session/host_messages.hpp"
#include "engine/session/permissions.hpp"
#include "engine/tools/tool_name.hpp"

namespace velmora::session::host {

namespace {

using namespace asio::experimental::awaitable_operators;

// All three bits together. A ceiling of View and Elevated without Input does not match, so it
// yields none of the elevated features below.
constexpr std::uint32_t kElevatedCeiling = kPermissionView | kPermissionInput | kPermissionElevated;

Status invalid_grant() { return fail(std::string(kInvalidWatcherGrant)); }

// The watchers' tasks, each a coroutine on the session's executor that the
// admission can cancel; a task that ends wakes the admission.
struct WatcherTasks {
    explicit WatcherTasks(const asio::any_io_executor& ex) : executor(ex), finished(ex) {}
    struct Running {
        asio::cancellation_signal signal;
        bool counts = true;  // a watcher, not a refusal being reported
        // Set by the completion handler and read by the admission; the entry itself stays in the
        // list until sweep, because the handler still reaches it through an iterator.
        bool ended = false;
    };
    asio::any_io_executor executor;
    direct::Readable finished;
    std::list<Running> running;

    // Only live watchers take a place. With two watchers running, one ended but not yet swept and
    // one refusal being reported, the result is 2.
    std::size_t watchers() const {
        std::size_t n = 0;
        for (const Running& r : running) n += r.counts && !r.ended ? 1 : 0;
        return n;
    }
    bool has_ended() const {
        for (const Running& r : running)
            if (r.ended) return true;
        return false;
    }
    bool any_running() const {
        for (const Running& r : running)
            if (!r.ended) return true;
        return false;
    }
    // Erases ended entries only. A running coroutine is bound to the cancellation signal inside
    // its entry, so erasing that entry early would leave it with a dangling slot.
    void sweep() {
        running.remove_if([](const Running& r) { return r.ended; });
    }
    // Only asks the tasks to stop; they are gone once any_running turns false. The completion
    // handlers mark entries and erase none, so this iteration stays valid.
    void cancel_all() {
        for (Running& r : running)
            if (!r.ended) r.signal.emit(asio::cancellation_type::terminal);
    }
    // Looks at the flags before it waits, so a task that ended earlier is seen at once. It keeps
    // returning at once until sweep has removed the ended entries.
    asio::awaitable<void> next_end() {
        while (!has_ended()) {
            co_await finished.wait();
            co_await async::throw_if_cancelled();
        }
    }
};

// The entry comes first, since its signal must exist before the coroutine is bound to it. The
// handler holds the shared pointer, which keeps the list alive until the task is over, and a
// std::list iterator survives the erasure of other entries. The body's exception or Status is
// discarded here, so a body must report its own outcome.
void spawn(const std::shared_ptr<WatcherTasks>& tasks, asio::awaitable<Status> body, bool counts) {
    WatcherTasks::Running& r = tasks->running.emplace_back();
    r.counts = counts;
    auto it = std::prev(tasks->running.end());
    asio::co_spawn(tasks->executor, std::move(body),
                   asio::bind_cancellation_slot(r.signal.slot(), [tasks, it](const std::exception_ptr&, const Status&) {
                       // Marked before the notification, so that whoever wakes finds has_ended
                       // true.
                       it->ended = true;
                       tasks->finished.notify();
                   }));
}

// The refusal on record and told to the caller; a failure of either is not
// the watcher's concern and ends nothing.
asio::awaitable<Status> report_refusal(HostSession& s, std::string session_id, std::string name, std::string reason) {
    std::string detail = clean_audit_text(name + " could not join this session: " + reason);
    auto recording = audit(std::string(audit::kSessionWatcherRefused), std::move(detail), s.audit,
                           s.timeouts.audit_reply);
    Status recorded = co_await std::move(recording);
    (void)recorded;
    json::Value event = host_message("watcherRefused");
    event["sessionId"] = session_id;
    event["error"] = reason;
    auto sending = s.events.send(std::move(event));
    const bool sent = co_await std::move(sending);
    (void)sent;
    co_return fail(std::move(reason));
}

// Turns wait_for_end into an awaitable without a value, so it can stand in for a source that is
// absent.
asio::awaitable<void> forever(HostSession& s) {
    auto waiting = wait_for_end(s);
    Status never = co_await std::move(waiting);
    (void)never;
}

// The optional is empty when the caller gave no channel or take_one has dropped a finished one;
// waiting on it then would dereference nothing.
asio::awaitable<void> end_ready(HostSession& s) {
    if (!s.watcher_ends) co_return co_await forever(s);
    co_await s.watcher_ends->ready();
}

// Takes its arguments by value, as the detached coroutine outlives the call that started it. A
// detail "x" from a watcher named "Ann" goes to the cleaning as "Ann: x".
asio::awaitable<void> forward_audits(std::string name, async::Receiver<AuditRequest> queue, AuditSink sink) {
    for (;;) {
        std::optional<AuditRequest> request = co_await queue.receive();
        if (!request) co_return;
        request->detail = clean_audit_text(name + ": " + request->detail);
        auto sending = sink.send(std::move(*request));
        const bool sent = co_await std::move(sending);
        if (!sent) co_return;
    }
}

// One pass of the admission loop over its three sources, starting at `first`;
// false when none had anything.
bool take_one(HostSession& s, const std::shared_ptr<WatcherTasks>& tasks, std::map<std::string, CancelToken>& ends,
              std::uint64_t& next_link, bool& stopped, std::size_t first) {
    // With `first` 2 the order is ended tasks, grants, ends. The pass stops at the first source
    // that had something, and the caller moves `first` on, so a busy source cannot starve the
    // others.
    for (std::size_t k = 0; k < 3; ++k) {
        switch ((first + k) % 3) {
            case 0: {
                if (std::optional<security::Grant> grant = s.watcher_grants->try_receive()) {
                    // A task counts from its start, even while its grant is still being checked.
                    // With kMaxWatchers at 3, a fourth grant is refused; the refusal runs as a
                    // task that takes no place, so the loop does not wait for the audit reply.
                    if (tasks->watchers() >= kMaxWatchers) {
                        spawn(tasks,
                              report_refusal(s, grant->session_id, watcher_display_name(grant->technician_name),
                                             std::string(kSessionFull)),
                              false);
                        return true;
                    }
                    CancelToken token(s.executor);
                    std::erase_if(ends, [](const auto& entry) { return entry.second.is_cancelled(); });
                    // The id is read here because the grant is moved into the task below. The map
                    // and the task hold the same token, which is how an end found by id reaches
                    // the running watcher.
                    ends.insert_or_assign(grant->session_id, token);
                    const LinkId link{next_link++};
                    spawn(tasks, run_watcher(std::move(*grant), s, token, link), true);
                    return true;
                }
                // Nothing was taken, yet the result is true: the caller must test `stopped` again
                // and not go on to wait.
                if (s.watcher_grants->finished()) {
                    stopped = true;
                    return true;
                }
                break;
            }
            case 1: {
                if (!s.watcher_ends) break;
                if (std::optional<std::string> id = s.watcher_ends->try_receive()) {
                    // An id without an entry is consumed with no effect. Otherwise the token is
                    // copied out first, because erasing the entry destroys the map's own.
                    if (auto it = ends.find(*id); it != ends.end()) {
                        CancelToken token = it->second;
                        ends.erase(it);
                        token.cancel();
                    }
                    return true;
                }
                if (s.watcher_ends->finished()) {
                    // From here on this case is skipped and end_ready waits on wait_for_end
                    // instead.
                    s.watcher_ends.reset();
                    return true;
                }
                break;
            }
            default:
                if (tasks->has_ended()) {
                    tasks->sweep();
                    return true;
                }
                break;
        }
    }
    return false;
}

asio::awaitable<void> admission_loop(HostSession& s, std::shared_ptr<WatcherTasks> tasks) {
    std::map<std::string, CancelToken> ends;
    std::uint64_t next_link = 1;  // 0 is the primary Viewer's
    // A random start for the rotation, or 0 when no random number could be had; each pass then
    // moves it on by one.
    std::uint64_t turn = random_u64().value_or(0);
    bool stopped = false;
    while (!stopped) {
        // Everything at hand is dealt with before the loop waits. The waits below only report
        // readiness and take no item, so the two that lose the race lose nothing.
        if (take_one(s, tasks, ends, next_link, stopped, static_cast<std::size_t>(turn++ % 3))) continue;
        auto granted = s.watcher_grants->ready();
        auto ended = end_ready(s);
        auto finished = tasks->next_end();
        co_await (std::move(granted) || std::move(ended) || std::move(finished));
    }
    // No further grants or ends; the watchers still running go on to their end.
    for (;;) {
        // This loop has no exit of its own; cancellation leaves it as an exception from next_end.
        // Without the sweep the next wait would return at once and the loop would spin.
        auto finished = tasks->next_end();
        co_await std::move(finished);
        tasks->sweep();
    }
}

}  // namespace

Status check_watcher_grant(const security::Grant& watcher, const security::Grant& session, std::uint64_t now) {
    if (!watcher.observer_of || *watcher.observer_of != session.session_id) return invalid_grant();
    if (watcher.permissions != kPermissionView) return invalid_grant();
    // The control asked for must be a subset of the session's grant. A session with View and Input
    // refuses a watcher asking for Input and Elevated, since Elevated is left over after the mask.
    if ((watcher.control & ~session.permissions) != 0) return invalid_grant();
    if (watcher.tenant_id != session.tenant_id) return invalid_grant();
    if (watcher.host_id != session.host_id) return invalid_grant();
    if (watcher.host_key != session.host_key) return invalid_grant();
    // The second of expiry itself is already too late.
    if (now >= watcher.expires_at) return invalid_grant();
    return Status{};
}

// The limit counts characters kept, not bytes, and removed ones do not use it up: "A", a tab and
// "B" give "AB" with two counted. A multi-byte character is passed on whole, as the slice from
// `start` to `at`.
std::string watcher_display_name(std::string_view name) {
    std::string out;
    std::size_t kept = 0;
    for (std::size_t at = 0; at < name.size() && kept < kWatcherNameLimit;) {
        const std::size_t start = at;
        const char32_t c = utf8::next(name, at);
        if (utf8::is_control(c)) continue;
        utf8::append(out, name.substr(start, at - start), c);
        ++kept;
    }
    return out;
}

// Session bits View and Input with control Input and Elevated leave Input; View is then added, so
// a watcher can watch even when the two share no bit.
std::uint32_t watcher_ceiling(std::uint32_t session_permissions, std::uint32_t control) {
    return (session_permissions & control) | kPermissionView;
}

// A ceiling beyond View opens the input features, but tools need the Input bit itself. View with
// Elevated therefore gives clipboard and text, no tools and no reboot. Tools, the elevated
// features and audio are also limited to what the session has.
HostCapabilities watcher_control_features(std::uint32_t p, const HostCapabilities& session, bool sound) {
    const bool input = p != kPermissionView;
    const bool elevated = (p & kElevatedCeiling) == kElevatedCeiling;
    HostCapabilities f;
    if (input && (p & kPermissionInput) != 0)
        f.tools = ((p & kPermissionElevated) != 0 ? tools::kAllTools : tools::kToolsWithoutElevation) & session.tools;
    f.video2 = f.cursor = f.layout_ack = true;
    f.key_scan = f.text = f.hwheel = f.xbutton = input;
    f.clipboard_files = f.clipboard_folders = f.clipboard_formats = f.control = input;
    f.reboot = elevated && session.reboot;
    f.manage = elevated && session.manage;
    f.privacy = elevated && session.privacy;
    f.safe_mode = elevated && session.safe_mode;
    f.audio = input && session.audio && sound;
    return f;
}

// Derived from the control record, so the two differ only in tools and the four elevated features;
// the input and clipboard flags stay as the ceiling gives them.
HostCapabilities watcher_watching_features(std::uint32_t p, const HostCapabilities& session, bool sound) {
    HostCapabilities f = watcher_control_features(p, session, sound);
    f.tools = 0;
    f.reboot = f.manage = f.privacy = f.safe_mode = false;
    return f;
}

WatcherRole watcher_role(const security::Grant& grant, HostSession& s) {
    WatcherRole role;
    role.id = grant.session_id;
    role.name = watcher_display_name(grant.technician_name);
    // Uses the session's current permissions, whereas check_watcher_grant compares with those of
    // its grant. The ceiling can thus come out lower than the grant asked for.
    role.ceiling = watcher_ceiling(s.access.permissions, grant.control);
    role.joined = role.ceiling != kPermissionView;
    const bool sound = s.desktop->sound_available();
    role.control = watcher_control_features(role.ceiling, s.capabilities, sound);
    role.watching = watcher_watching_features(role.ceiling, s.capabilities, sound);
    return role;
}

void start_watcher_audit_forwarder(const asio::any_io_executor& ex, std::string name,
                                   async::Receiver<AuditRequest> queue, AuditSink sink) {
    asio::co_spawn(ex, forward_audits(std::move(name), std::move(queue), std::move(sink)), asio::detached);
}

asio::awaitable<Status> forward_watcher_request(Command command, const RequestContext& context, HostSession& s) {
    // Built before the hand-off, as the command moves into the queue.
    auto busy = encode_reply(command);
    ViewerRequest request{std::move(command), context};
    // Only a full queue goes on to the busy reply; a failure to encode that reply matters in that
    // case alone.
    switch (s.requests.try_send(std::move(request))) {
        case async::Offer::queued: co_return Status{};
        case async::Offer::closed: co_return fail(std::string(kQueueClosed));
        case async::Offer::full: break;
    }
    if (!busy) co_return fail(std::move(busy.error()));
    async::Sender<Packet> reply = context.reply;
    auto sending = reply.send(std::move(*busy));
    const bool sent = co_await std::move(sending);
    if (!sent) co_return fail(std::string(kWatcherDisconnected));
    co_return Status{};
}

asio::awaitable<Status> run_watcher(security::Grant grant, HostSession& s, CancelToken end, LinkId link) {
    // A refused grant returns before anything is registered, so leave_session is not needed and no
    // join is recorded.
    if (Status valid = check_watcher_grant(grant, *s.grant, unix_now(*s.clock)); !valid) {
        auto reporting = report_refusal(s, grant.session_id, watcher_display_name(grant.technician_name),
                                        valid.error().message());
        co_return co_await std::move(reporting);
    }
    WatcherRole role = watcher_role(grant, s);
    {
        std::string detail = role.name + (role.joined ? " joined this session (view only until they take control)"
                                                      : " is watching this session (view only)");
        auto recording = audit(std::string(audit::kSessionWatcherJoined), std::move(detail), s.audit,
                               s.timeouts.audit_reply);
        Status recorded = co_await std::move(recording);
        // Without a recorded join there is no connection. Nothing has been set up yet, so there is
        // nothing to undo.
        if (!recorded) co_return recorded;
    }

    WatcherSetup setup;
    setup.role = role;
    setup.relay_session = grant.session_id;
    setup.viewer_key = grant.viewer_key;
    setup.link = link;
    // Starts false even when the ceiling allows control: a watcher begins by watching.
    setup.controlling = std::make_shared<std::atomic<bool>>(false);
    // Paired with the unregister in leave_session.
    setup.held = HeldInput::register_in(s.held_input);
    setup.sound = std::make_shared<Signal<bool>>(false);
    auto [audit_tx, audit_rx] = async::channel<AuditRequest>(kWatcherAuditQueue);
    setup.audit = std::move(audit_tx);
    start_watcher_audit_forwarder(s.executor, role.name, std::move(audit_rx), s.audit);

    Status outcome;
    {
        // The race returns only after the loser has been cancelled and has finished, so the
        // connection no longer uses `setup` when the leaving begins. Index 0 is the connection's
        // own result; the other means that the token was cancelled.
        auto connecting = run_watcher_connection(setup, s);
        auto ending = end.wait();
        auto first = co_await (std::move(connecting) || std::move(ending));
        outcome = first.index() == 0 ? std::move(std::get<0>(first)) : fail(std::string(kServerEndedWatcher));
    }

    auto leaving = leave_session(setup, s);
    co_await std::move(leaving);
    co_return outcome;
}

asio::awaitable<void> leave_session(const WatcherSetup& setup, HostSession& s) {
    // Control is read and cleared in one step, so the release runs only for a watcher who had it.
    const WatcherRole& role = setup.role;
    // Leaving: everything the watcher held is given up before the leave is recorded.
    if (setup.controlling->exchange(false)) co_await release_viewer_input(*s.desktop, s.held_input, setup.held);
    // Comes after the release, which still needs this record to know the held input.
    HeldInput::unregister(s.held_input, setup.held);
    co_await end_privacy_screen(s, role.id, role.name + " left the session");
    if (setup.sound->get()) {
        auto switching = set_audio(role.name, *setup.sound, s.access, s.audit, s, false);
        Status off = co_await std::move(switching);
        (void)off;
        // An expired session refuses the switch; a watcher who left must not keep the PC's sound captured.
        if (setup.sound->get()) {
            // Does by hand what the refused switch did not. The second look at the signal keeps
            // the listener count from being lowered again after a switch that worked, and the
            // demand is worked out from the lowered count.
            setup.sound->publish(false);
            s.audio.listeners_on->fetch_sub(1, std::memory_order_acq_rel);
            update_audio_demand(s.audio);
        }
    }
    {
        auto recording = audit(std::string(audit::kSessionWatcherLeft), role.name + " left this session", s.audit,
                               s.timeouts.audit_reply);
        Status recorded = co_await std::move(recording);
        (void)recorded;
    }
    if (std::optional<NewPrimary> successor = s.participants.leave(role.id)) {
        // The successor replaces the controller only if the leaver was the controller; anyone else
        // keeps control.
        if (auto controller = s.controller_id.lock_sound())
            if (**controller && ***controller == role.id) **controller = successor->id;
    }
    // Last, so the announced list no longer holds the leaver and any change of controller is in
    // place.
    co_await announce_participants(s);
}

asio::awaitable<Status> admit_watchers(HostSession& s) {
    if (!s.watcher_grants) co_return co_await wait_for_end(s);
    auto tasks = std::make_shared<WatcherTasks>(s.executor);
    // Kept for later because C++ allows no co_await inside a catch handler, and the tasks must be
    // awaited first.
    std::exception_ptr dropped;
    try {
        co_await admission_loop(s, tasks);
    } catch (...) {
        dropped = std::current_exception();
    }
    // The watchers use the session record: they are gone before the admission is.
    tasks->cancel_all();
    // After a cancellation the next co_await would throw again; clearing the state makes the wait
    // for the tasks possible. The stored exception is rethrown afterwards, so the cancellation
    // still reaches the caller.
    co_await asio::this_coro::reset_cancellation_state();
    while (tasks->any_running()) co_await tasks->finished.wait();
    if (dropped) std::rethrow_exception(dropped);
    co_return Status{};
}

}  // namespace velmora::session::host
