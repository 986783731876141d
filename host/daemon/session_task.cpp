#include "host/daemon/session_task.hpp"

#include "engine/session/permissions.hpp"

namespace velmora::daemon {

EndEvents end_events(const security::Grant& grant, const Status& result, std::optional<std::string> stop_reason,
                     bool stopped_by_host, bool cancelled, const std::optional<std::string>& interactive_account) {
    EndEvents events;
    const bool explained = stop_reason.has_value() || !result;
    events.detail = stop_reason ? std::move(*stop_reason)
                    : !result   ? result.error().chain()
                                : std::string(kSessionClosed);
    const bool interrupted = !stopped_by_host && (!result || cancelled);
    events.name = interrupted ? "session.interrupted" : "session.ended";
    if ((grant.permissions & session::kPermissionSignInScreen) != 0) {
        if (interrupted)
            events.signin_screen_detail =
                interactive_account ? "Someone signed in as " + *interactive_account : events.detail;
        else
            events.signin_screen_detail = explained ? "Ended: " + events.detail : std::string(kEndedByTechnician);
    }
    return events;
}

boost::asio::awaitable<Status> session_task(SessionTaskArgs args) {
    Status result = fail("No session to run");
    if (args.run) result = co_await args.run();
    SessionControl& control = *args.control;
    if (control.chat) control.chat->close(args.grant.session_id);
    std::optional<std::string> reason;
    {
        auto slot = control.stop_reason.lock();
        if (!slot->empty()) reason = std::exchange(*slot, std::string());
    }
    const bool interrupted_now = !control.stopped_by_host.load() && (!result || control.cancel.is_cancelled());
    // The account is looked up only for a sign-in screen session that was cut off.
    std::optional<std::string> account;
    if (interrupted_now && (args.grant.permissions & session::kPermissionSignInScreen) != 0 &&
        args.interactive_account)
        account = args.interactive_account();
    EndEvents events = end_events(args.grant, result, std::move(reason), control.stopped_by_host.load(),
                                  control.cancel.is_cancelled(), account);
    (void)co_await args.post(events.name, events.detail);
    if (events.signin_screen_detail)
        (void)co_await args.post("session.signin_screen.end", *events.signin_screen_detail);
    co_return result;
}

}  // namespace velmora::daemon
