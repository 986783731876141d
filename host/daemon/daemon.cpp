#include "host/daemon/daemon.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>

namespace velmora::daemon {


TaskHandle::TaskHandle() : state_(std::make_shared<State>()) { state_->done = true; }

TaskHandle TaskHandle::spawn(const asio::any_io_executor& ex, asio::awaitable<void> work) {
    TaskHandle handle;
    handle.state_->done = false;
    asio::co_spawn(
        ex,
        [](std::shared_ptr<State> state, asio::awaitable<void> body) -> asio::awaitable<void> {
            // A task that throws has ended all the same; what it threw is its own affair.
            try {
                co_await std::move(body);
            } catch (...) {
            }
            state->done = true;
            state->ended.notify_one();
        }(handle.state_, std::move(work)),
        // The completion keeps the abort signal alive: the slot bound to it is cleared only after
        // the task's own frame (and with it a handle's last other owner) may be gone.
        asio::bind_cancellation_slot(handle.state_->abort.slot(), [keep = handle.state_](std::exception_ptr) {}));
    return handle;
}

bool TaskHandle::finished() const { return state_->done.load(); }

void TaskHandle::abort() const {
    if (!finished()) state_->abort.emit(asio::cancellation_type::terminal);
}

asio::awaitable<void> TaskHandle::join() const {
    while (!state_->done.load()) co_await state_->ended.notified();
    // Leave the notification for the next joiner.
    state_->ended.notify_one();
}

void stop_session_by_host(LiveSession& session) {
    session.control->stopped_by_host = true;
    session.control->cancel.cancel();
}

PromptPlace prompt_place(const Daemon& daemon, const LiveSession& live, std::shared_ptr<os::PromptBroker> prompts) {
    PromptPlace place;
    place.control = live.control;
    place.hold = live.input_hold;
    if (place.hold && prompts) place.desktop = current_desktop(*live.desktop);
    place.windows_session = live.facts.windows_session;
    place.pool = daemon.pool;
    place.prompts = std::move(prompts);
    return place;
}

LiveSessionFacts session_facts(const LiveSession& session) {
    LiveSessionFacts facts = session.facts;
    facts.participants.clear();
    for (const Participant& p : *session.control->participants.lock())
        facts.participants.push_back({p.name, p.primary, p.controlling});
    facts.running = session.desktop->lock()->get() != nullptr && !session.control->over.load();
    return facts;
}

IdentityFields identity_fields(const identity::Config& config) {
    return IdentityFields{config.tenant_id, config.client_id, config.host_id, config.public_key,
                          config.issuer,    config.revision,  config.pending};
}

bool is_consumed_key(const identity::Config& config, std::string_view key) {
    return std::any_of(config.consumed.begin(), config.consumed.end(),
                       [&](const identity::Consumed& c) { return c.key == key; });
}

Status consume_key(Daemon& daemon, std::string key, std::uint64_t until) {
    daemon.config.consumed.push_back({std::move(key), until});
    if (!daemon.steps.save_identity) return fail("No identity store to save to");
    return daemon.steps.save_identity(daemon);
}

}  // namespace velmora::daemon
